#include "kelv/wal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "io/fault.h"
#include "kelv/format.h"
#include "test_dir.h"

namespace kelvara::kelv {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::read_bytes;
using testing::write_bytes;

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

WalEntry insert(std::string_view id, std::vector<float> v, std::string_view meta = "{}") {
  auto e = WalEntry::insert_node(id, v, text(meta));
  EXPECT_TRUE(e.ok());
  return std::move(e).value();
}
WalEntry remove(std::string_view id) { return WalEntry::delete_node(id).value(); }

// "I:id" / "D:id" / "C" for each entry.
std::vector<std::string> describe(const std::vector<WalEntry>& entries) {
  std::vector<std::string> out;
  for (const WalEntry& e : entries) {
    switch (e.header.entry_type) {
      case WalEntryType::InsertNode: out.push_back("I:" + parse_wal_insert(e.data).value().id); break;
      case WalEntryType::DeleteNode: out.push_back("D:" + parse_wal_delete(e.data).value().id); break;
      case WalEntryType::Checkpoint: out.push_back("C"); break;
      default: out.push_back("?"); break;
    }
  }
  return out;
}

TEST(WalBytes, PayloadsAndHeadersAreExact) {
  const WalEntry e = insert("a", {1.0f, 2.0f}, "{}");
  EXPECT_EQ(e.data, (Bytes{0x01, 0, 0, 0, 0x61, 0x00, 0x02, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0x02, 0, 0, 0,
                           0x7B, 0x7D}));
  EXPECT_EQ(e.header.data_len, 24u);
  EXPECT_EQ(e.header.checksum, crc32_of(e.data));
  EXPECT_EQ(remove("a").data, (Bytes{0x01, 0, 0, 0, 0x61}));

  WalEntryHeader h = WalEntry::checkpoint().header;
  h.timestamp = 0x0102;
  const auto hb = h.to_bytes();
  EXPECT_EQ(Bytes(hb.begin(), hb.end()), (Bytes{100, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  Bytes unknown(hb.begin(), hb.end());
  unknown[0] = 7;
  auto bad = WalEntryHeader::from_bytes(unknown);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Unknown WAL entry type: 7");

  WalEntry empty = WalEntry::checkpoint();
  EXPECT_TRUE(empty.verify());
  empty.header.checksum = 5;
  EXPECT_FALSE(empty.verify());
}

TEST(WalPayload, LimitsAtTheBoundaryAndOnePast) {
  struct Case {
    std::size_t id_len, vec_len, meta_len;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {65536, 1, 0, nullptr},
      {65537, 1, 0, "String ID length 65537 exceeds maximum 65536"},
      {1, 1048576, 0, nullptr},
      {1, 1048577, 0, "Vector dimension 1048577 exceeds maximum 1048576"},
      {1, 1, 16777216, nullptr},
      {1, 1, 16777217, "Metadata length 16777217 exceeds maximum 16777216"},
  };
  for (const Case& c : cases) {
    const std::string id(c.id_len, 'x');
    const std::vector<float> v(c.vec_len, 0.5f);
    const Bytes meta(c.meta_len, ' ');
    // Refused before writing...
    auto built = WalEntry::insert_node(id, v, meta);
    // ... and by the reader, from a payload built by hand.
    Bytes payload;
    coding::encode_fixed32(payload, static_cast<std::uint32_t>(id.size()));
    payload.insert(payload.end(), id.begin(), id.end());
    payload.push_back(0);
    coding::encode_fixed32(payload, static_cast<std::uint32_t>(v.size()));
    payload.resize(payload.size() + 4 * v.size());
    coding::encode_fixed32(payload, static_cast<std::uint32_t>(meta.size()));
    payload.insert(payload.end(), meta.begin(), meta.end());
    auto parsed = parse_wal_insert(payload);
    if (c.error == nullptr) {
      EXPECT_TRUE(built.ok()) << c.id_len << " " << c.vec_len << " " << c.meta_len;
      ASSERT_TRUE(parsed.ok()) << parsed.error().message();
      EXPECT_EQ(parsed->id.size(), c.id_len);
      EXPECT_EQ(parsed->vector.size(), c.vec_len);
      EXPECT_EQ(parsed->metadata.has_value(), c.meta_len > 0);
    } else {
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.error().message(), c.error);
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().message(), c.error);
      EXPECT_EQ(parsed.error().kind(), io::ErrorKind::InvalidData);
    }
  }
  auto long_delete = WalEntry::delete_node(std::string(65537, 'x'));
  ASSERT_FALSE(long_delete.ok());
  EXPECT_EQ(long_delete.error().message(), "String ID length 65537 exceeds maximum 65536");
}

TEST(WalPayload, ShortAndMalformedPayloads) {
  const Bytes full = insert("ab", {1.0f, 2.0f}, "{\"k\":1}").data;
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto r = parse_wal_insert(std::span(full.data(), n));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().message(), "failed to fill whole buffer") << n;
    EXPECT_EQ(r.error().kind(), io::ErrorKind::UnexpectedEof);
  }
  Bytes trailing = full;
  trailing.push_back(9);
  EXPECT_TRUE(parse_wal_insert(trailing).ok());

  Bytes no_meta = insert("a", {}, "").data;
  auto r = parse_wal_insert(no_meta);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->metadata.has_value());

  const Bytes bad_utf8 = {2, 0, 0, 0, 0xC3, 0x28};
  EXPECT_EQ(parse_wal_delete(bad_utf8).error().kind(), io::ErrorKind::InvalidData);
  EXPECT_FALSE(WalEntry::delete_node(std::string("\xC3\x28", 2)).ok());
  EXPECT_EQ(parse_wal_delete(Bytes{1, 0, 0, 0, 'a', 'b'}).value().id, "a");
}

class WalTest : public testing::TempDirTest {};

TEST_F(WalTest, ReplayStopsAtTheFirstDamagedEntryAndSetsTheRestAside) {
  const std::string p = path("db.wal");
  {
    auto wal = Wal::open(p);
    ASSERT_TRUE(wal.ok());
    EXPECT_EQ(wal->next_timestamp(), 0u);
    ASSERT_TRUE(wal->append(insert("a", {1})).ok());
    ASSERT_TRUE(wal->append(WalEntry::checkpoint()).ok());
    ASSERT_TRUE(wal->append(insert("b", {2})).ok());
    ASSERT_TRUE(wal->append(insert("c", {3})).ok());
    ASSERT_TRUE(wal->append(remove("a")).ok());
    ASSERT_TRUE(wal->sync().ok());
  }
  // Flip a data byte of Insert(c): neither it nor the delete after it is
  // replayed (the delete would land over the hole); both move aside.
  const Bytes original = read_bytes(p);
  Bytes bytes = original;
  const std::size_t insert_len = 20 + 4 + 1 + 1 + 4 + 4 + 4 + 2;
  const std::size_t c_at = insert_len + 20 + insert_len;
  bytes[c_at + 20 + 4] ^= 0xFF;
  write_bytes(p, bytes);

  auto wal = Wal::open(p);
  ASSERT_TRUE(wal.ok());
  EXPECT_EQ(describe(wal->pending_entries().value()), (std::vector<std::string>{"I:b"}));
  EXPECT_EQ(wal->entry_count(), 3u);
  EXPECT_EQ(wal->next_timestamp(), 3u);
  EXPECT_EQ(read_bytes(p), Bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(c_at)));
  const auto& aside = wal->open_report().set_aside;
  ASSERT_TRUE(aside.has_value());
  EXPECT_EQ(aside->path, p + ".damaged-1");
  EXPECT_EQ(aside->offset, c_at);
  EXPECT_EQ(aside->entries, 2u);
  EXPECT_EQ(read_bytes(aside->path), Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(c_at), bytes.end()));

  // Damage found again later never overwrites what was set aside before.
  ASSERT_TRUE(wal->append(remove("zz")).ok());
  ASSERT_TRUE(wal->sync().ok());
  wal = Wal::open(p);  // closes the first handle
  Bytes again = read_bytes(p);
  again.back() ^= 0x01;
  write_bytes(p, again);
  auto reopened = Wal::open(p);
  ASSERT_TRUE(reopened.ok());
  ASSERT_TRUE(reopened->open_report().set_aside.has_value());
  EXPECT_EQ(reopened->open_report().set_aside->path, p + ".damaged-2");
  EXPECT_EQ(reopened->open_report().set_aside->entries, 1u);
  EXPECT_EQ(read_bytes(p + ".damaged-1"), Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(c_at), bytes.end()));
}

TEST_F(WalTest, OpenTakesTheHighestTimestampPlusOne) {
  Bytes log;
  for (std::uint64_t ts : {5, 2, 9, 3}) {
    WalEntry e = remove("x");
    e.header.timestamp = ts;
    const auto h = e.header.to_bytes();
    log.insert(log.end(), h.begin(), h.end());
    log.insert(log.end(), e.data.begin(), e.data.end());
  }
  write_bytes(path("t.wal"), log);
  auto wal = Wal::open(path("t.wal"));
  ASSERT_TRUE(wal.ok());
  EXPECT_EQ(wal->next_timestamp(), 10u);
  EXPECT_EQ(wal->entry_count(), 4u);
}

// A real log: checkpoint, then synced inserts and deletes.
Bytes real_log(const std::string& p, std::vector<std::size_t>* entry_ends) {
  auto wal = Wal::open(p);
  EXPECT_TRUE(wal.ok());
  std::vector<WalEntry> entries;
  entries.push_back(WalEntry::checkpoint());
  entries.push_back(insert("a", {1, 2, 3}, "{\"n\":1}"));
  entries.push_back(insert("b", {4, 5, 6}));
  entries.push_back(remove("a"));
  entries.push_back(insert("long", std::vector<float>(3000, 0.25f)));  // bigger than the buffer
  entries.push_back(remove("b"));
  std::size_t end = 0;
  for (WalEntry& e : entries) {
    end += 20 + e.data.size();
    entry_ends->push_back(end);
    EXPECT_TRUE(wal->append(std::move(e)).ok());
    EXPECT_TRUE(wal->sync().ok());
  }
  return read_bytes(p);
}

TEST_F(WalTest, EveryTornPrefixOpensWithExactlyItsWholeEntriesAndAcceptsMore) {
  std::vector<std::size_t> ends;
  const Bytes full = real_log(path("full.wal"), &ends);
  const std::vector<std::string> all = {"I:a", "I:b", "D:a", "I:long", "D:b"};
  ASSERT_EQ(full.size(), ends.back());

  // Every length through the small entries and around each boundary; a
  // stride through the long entry's body (its cuts all behave alike).
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= full.size(); ++n) {
    bool near_boundary = n <= ends[3] + 24;
    for (std::size_t e : ends) near_boundary = near_boundary || (n + 24 >= e && n <= e + 24);
    if (near_boundary || n % 61 == 0) lengths.push_back(n);
  }
  for (std::size_t n : lengths) {
    const std::string p = path("cut.wal");
    std::size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= n) ++whole;
    const std::size_t kept_len = whole == 0 ? 0 : ends[whole - 1];
    // The entry cut short was being written as its own group, whose head
    // stays pending until the commit: as a crash leaves it.
    Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < WAL_PENDING_GROUP.size() && kept_len + i < n; ++i)
      cut[kept_len + i] = WAL_PENDING_GROUP[i];
    write_bytes(p, cut);
    const std::vector<std::string> want(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(whole == 0 ? 0 : whole - 1));
    {
      auto wal = Wal::open(p);
      ASSERT_TRUE(wal.ok()) << n;
      EXPECT_EQ(wal->entry_count(), whole) << n;
      EXPECT_EQ(read_bytes(p).size(), kept_len) << n;  // the torn tail is gone, silently
      EXPECT_FALSE(wal->open_report().set_aside.has_value()) << n;
      auto pending = wal->pending_entries();
      ASSERT_TRUE(pending.ok()) << n << ": " << pending.error().message();
      ASSERT_EQ(describe(pending.value()), want) << n;
      ASSERT_TRUE(wal->append(insert("new", {7})).ok());
      ASSERT_TRUE(wal->sync().ok());
    }
    auto again = Wal::open(p);
    ASSERT_TRUE(again.ok());
    auto pending = again->pending_entries();
    ASSERT_TRUE(pending.ok()) << n;
    std::vector<std::string> with_new = want;
    with_new.push_back("I:new");
    ASSERT_EQ(describe(pending.value()), with_new) << n;
  }
}

// What a crash leaves (zeros, a group never committed) is cut silently;
// bytes no crash can leave are damage, set aside before the cut.
TEST_F(WalTest, TornTailsAreCutAndOtherTailsSetAside) {
  std::vector<std::size_t> ends;
  const Bytes full = real_log(path("full.wal"), &ends);
  const std::vector<std::string> all = {"I:a", "I:b", "D:a", "I:long", "D:b"};
  Bytes huge(20, 0);
  huge[0] = 1;
  coding::put_fixed32(huge.data() + 12, 104857601);
  Bytes unknown(40, 0);
  unknown[0] = 7;
  Bytes never_written(20, 0);  // type 3: accepted by the format, never written
  never_written[0] = 3;
  // A group of two deletes whose commit never came: the pending head, then
  // entries, the last cut short.
  Bytes pending;
  for (const char* id : {"g0", "g1"}) {
    const WalEntry e = remove(id);
    const auto h = e.header.to_bytes();
    pending.insert(pending.end(), h.begin(), h.end());
    pending.insert(pending.end(), e.data.begin(), e.data.end());
  }
  std::copy(WAL_PENDING_GROUP.begin(), WAL_PENDING_GROUP.end(), pending.begin());
  pending.pop_back();
  // A committed entry that lost its last byte: no crash leaves that.
  Bytes committed_short;
  {
    const WalEntry e = remove("g0");
    const auto h = e.header.to_bytes();
    committed_short.insert(committed_short.end(), h.begin(), h.end());
    committed_short.insert(committed_short.end(), e.data.begin(), e.data.end() - 1);
  }
  struct Case {
    const char* what;
    Bytes tail;
    bool set_aside;
  };
  const Case cases[] = {{"4096 zero bytes", Bytes(4096, 0), false},
                        {"uncommitted group", pending, false},
                        {"data_len over the limit", huge, true},
                        {"unknown type", unknown, true},
                        {"a type never written", never_written, true},
                        {"committed entry cut short", committed_short, true}};
  for (const Case& c : cases) {
    std::filesystem::remove(path("t.wal.damaged-1"));
    Bytes log = full;
    log.insert(log.end(), c.tail.begin(), c.tail.end());
    write_bytes(path("t.wal"), log);
    {
      auto wal = Wal::open(path("t.wal"));
      ASSERT_TRUE(wal.ok()) << c.what;
      EXPECT_EQ(wal->open_report().kept_length, full.size()) << c.what;
      EXPECT_EQ(read_bytes(path("t.wal")), full) << c.what;
      EXPECT_EQ(describe(wal->pending_entries().value()), all) << c.what;
      EXPECT_EQ(wal->open_report().set_aside.has_value(), c.set_aside) << c.what;
      if (c.set_aside) {
        EXPECT_EQ(read_bytes(path("t.wal.damaged-1")), c.tail) << c.what;
      }
      ASSERT_TRUE(wal->append(insert("new", {7})).ok());
      ASSERT_TRUE(wal->sync().ok());
    }
    auto again = Wal::open(path("t.wal"));
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->open_report().set_aside.has_value()) << c.what;
    EXPECT_EQ(describe(again->pending_entries().value()).back(), "I:new") << c.what;
  }
}

// A group whose write or sync fails is rolled back: nothing of it becomes
// durable, and the log takes the next group. When the rollback fails too,
// the log refuses appends until a later group (or a truncate) repairs it.
TEST_F(WalTest, AFailedGroupIsRolledBackAndTheLogStaysUsable) {
  struct Case {
    io::Op failing;
    bool rollback_fails;
  };
  for (const Case c : {Case{io::Op::Write, false}, Case{io::Op::Sync, false}, Case{io::Op::Write, true},
                       Case{io::Op::Sync, true}}) {
    const std::string name = std::string(io::op_name(c.failing)) + (c.rollback_fails ? "_unrestored" : "");
    const std::string p = path(name + ".wal");
    auto wal = Wal::open(p);
    ASSERT_TRUE(wal.ok());
    ASSERT_TRUE(wal->begin_group().ok());
    ASSERT_TRUE(wal->append(insert("a", {1})).ok());
    ASSERT_TRUE(wal->commit_group().ok());
    const Bytes before = read_bytes(p);
    {
      io::FaultInjector faults;
      faults.only_paths_containing(p);
      // The commit's sync, or its first write; with the rollback failing,
      // every later sync fails too while the fault is installed.
      faults.fail_at(c.failing, c.failing == io::Op::Sync ? 1 : 2, EIO, /*sticky=*/c.rollback_fails);
      if (c.rollback_fails && c.failing == io::Op::Write) faults.fail_at(io::Op::Sync, 1, EIO, true);
      faults.install();
      ASSERT_TRUE(wal->begin_group().ok());
      ASSERT_TRUE(wal->append(insert("b", std::vector<float>(3000, 2))).ok());  // spills: write 1
      ASSERT_TRUE(wal->append(insert("c", {3})).ok());
      auto committed = wal->commit_group();
      ASSERT_FALSE(committed.ok()) << name;
      EXPECT_EQ(committed.error().os_errno(), EIO) << name;
      EXPECT_EQ(wal->needs_repair(), c.rollback_fails) << name;
      if (c.rollback_fails) {
        auto refused = wal->append(insert("x", {9}));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), Wal::MSG_NEEDS_REPAIR);
      } else {
        EXPECT_EQ(read_bytes(p), before) << name;
      }
    }
    // The disk is healthy again: the next group repairs and commits.
    ASSERT_TRUE(wal->begin_group().ok()) << name;
    EXPECT_FALSE(wal->needs_repair());
    ASSERT_TRUE(wal->append(insert("d", {4})).ok());
    ASSERT_TRUE(wal->commit_group().ok());
    auto reopened = Wal::open(p);
    ASSERT_TRUE(reopened.ok());
    EXPECT_FALSE(reopened->open_report().set_aside.has_value()) << name;
    EXPECT_EQ(describe(reopened->pending_entries().value()), (std::vector<std::string>{"I:a", "I:d"})) << name;
  }
}

// A group larger than the buffer reaches the file in pieces before its sync.
// Whatever of it reached the file when the process died (here: everything
// but the commit) is cut at the next open, entries before it stay; a synced
// group is read whole.
TEST_F(WalTest, AGroupIsReplayedWholeOrNotAtAll) {
  const std::string p = path("db.wal");
  const std::vector<float> big(1500, 0.5f);  // 6 KB per entry: every append spills
  std::vector<std::string> group_ids = {"g0", "g1", "g2"};
  for (const bool commit : {false, true}) {
    std::filesystem::remove(p);
    {
      auto wal = Wal::open(p);
      ASSERT_TRUE(wal.ok());
      ASSERT_TRUE(wal->append(insert("before", {1})).ok());
      ASSERT_TRUE(wal->sync().ok());
      ASSERT_TRUE(wal->begin_group().ok());
      for (const auto& id : group_ids) ASSERT_TRUE(wal->append(insert(id, big)).ok());
      if (commit) {
        ASSERT_TRUE(wal->commit_group().ok());
      }
      // Without the sync the handle is dropped as a killed process leaves
      // it: the buffered bytes written out, nothing synced.
    }
    EXPECT_GT(read_bytes(p).size(), 3 * big.size() * sizeof(float));
    auto wal = Wal::open(p);
    ASSERT_TRUE(wal.ok());
    auto pending = wal->pending_entries();
    ASSERT_TRUE(pending.ok());
    const std::vector<std::string> expected =
        commit ? std::vector<std::string>{"I:before", "I:g0", "I:g1", "I:g2"} : std::vector<std::string>{"I:before"};
    EXPECT_EQ(describe(pending.value()), expected) << "committed " << commit;
    // Appends after a cut group are read.
    ASSERT_TRUE(wal->append(insert("after", {2})).ok());
    ASSERT_TRUE(wal->sync().ok());
    auto again = Wal::open(p);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(describe(again->pending_entries().value()).back(), "I:after");
  }
}

// A committed group damaged anywhere comes back not at all: a page lost to
// a power loss during its sync (zeros) is cut silently, a flipped byte sets
// the whole group aside. The entries before it stay.
TEST_F(WalTest, ADamagedGroupIsCutWhole) {
  const std::string p = path("db.wal");
  std::size_t group_at = 0;
  std::size_t second_at = 0;
  {
    auto wal = Wal::open(p);
    ASSERT_TRUE(wal.ok());
    ASSERT_TRUE(wal->begin_group().ok());
    ASSERT_TRUE(wal->append(insert("before", {1})).ok());
    ASSERT_TRUE(wal->commit_group().ok());
    group_at = read_bytes(p).size();
    ASSERT_TRUE(wal->begin_group().ok());
    for (const char* id : {"g0", "g1", "g2"}) ASSERT_TRUE(wal->append(insert(id, {2, 3})).ok());
    ASSERT_TRUE(wal->commit_group().ok());
  }
  const Bytes full = read_bytes(p);
  second_at = group_at + (full.size() - group_at) / 3;
  EXPECT_EQ(full[group_at + 1], WAL_GROUP_CONTINUES);
  EXPECT_EQ(full[second_at + 1], WAL_GROUP_CONTINUES);
  EXPECT_EQ(full[full.size() - (full.size() - group_at) / 3 + 1], 0);  // the last entry ends the group
  {
    auto wal = Wal::open(p);
    ASSERT_TRUE(wal.ok());
    EXPECT_EQ(describe(wal->pending_entries().value()), (std::vector<std::string>{"I:before", "I:g0", "I:g1", "I:g2"}));
  }
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    bool set_aside;
  };
  const Case cases[] = {
      {"last entry lost",
       [&](Bytes& b) { std::fill(b.begin() + static_cast<std::ptrdiff_t>(2 * second_at - group_at), b.end(), 0); },
       false},
      {"middle entry flipped", [&](Bytes& b) { b[second_at + 25] ^= 0x10; }, true},
      {"end flag lost", [&](Bytes& b) { b[b.size() - (b.size() - group_at) / 3 + 1] = WAL_GROUP_CONTINUES; }, true},
  };
  for (const Case& c : cases) {
    Bytes damaged = full;
    c.damage(damaged);
    write_bytes(p, damaged);
    std::filesystem::remove(p + ".damaged-1");
    auto wal = Wal::open(p);
    ASSERT_TRUE(wal.ok()) << c.what;
    EXPECT_EQ(describe(wal->pending_entries().value()), std::vector<std::string>{"I:before"}) << c.what;
    EXPECT_EQ(wal->open_report().kept_length, group_at) << c.what;
    EXPECT_EQ(wal->open_report().set_aside.has_value(), c.set_aside) << c.what;
    if (c.set_aside) {
      const Bytes cut(damaged.begin() + static_cast<std::ptrdiff_t>(group_at), damaged.end());
      EXPECT_EQ(read_bytes(p + ".damaged-1"), cut);
      EXPECT_EQ(wal->open_report().set_aside->entries, 3u);
    }
  }
}

// An abandoned group (its batch failed) never becomes durable through a
// later sync, whether it still sat in the buffer or had spilled to the file.
TEST_F(WalTest, AnAbandonedGroupIsNeverCommittedByALaterSync) {
  const std::string p = path("db.wal");
  for (const std::size_t floats : {std::size_t{1}, std::size_t{1500}}) {  // buffered / spilled
    std::filesystem::remove(p);
    {
      auto wal = Wal::open(p);
      ASSERT_TRUE(wal.ok());
      ASSERT_TRUE(wal->append(insert("before", {1})).ok());
      ASSERT_TRUE(wal->begin_group().ok());
      for (const char* id : {"g0", "g1", "g2"}) ASSERT_TRUE(wal->append(insert(id, std::vector<float>(floats, 0.5f))).ok());
      ASSERT_TRUE(wal->abandon_group().ok());
      ASSERT_TRUE(wal->append(insert("after", {2})).ok());
      ASSERT_TRUE(wal->sync().ok());
      EXPECT_EQ(wal->entry_count(), 2u);
    }
    auto wal = Wal::open(p);
    ASSERT_TRUE(wal.ok());
    EXPECT_EQ(describe(wal->pending_entries().value()), (std::vector<std::string>{"I:before", "I:after"}))
        << floats;
  }
}

TEST_F(WalTest, TruncateLeavesExactlyTheCheckpointEntry) {
  auto wal = Wal::open(path("db.wal"));
  ASSERT_TRUE(wal.ok());
  ASSERT_TRUE(wal->append(insert("a", {1})).ok());
  ASSERT_TRUE(wal->sync().ok());
  ASSERT_TRUE(wal->append(insert("b", {1})).ok());  // buffered only
  ASSERT_TRUE(wal->truncate().ok());
  ASSERT_TRUE(wal->append(WalEntry::checkpoint()).ok());
  ASSERT_TRUE(wal->sync().ok());
  Bytes want(20, 0);
  want[0] = 100;
  EXPECT_EQ(read_bytes(path("db.wal")), want);
  EXPECT_EQ(wal->next_timestamp(), 1u);
}

// A restart keeps exactly the entries after its cut, byte for byte (a
// group spilled past the buffer stays one group), behind the checkpoint
// entry it is given; the log goes on in the new file, and one restarted with
// nothing after its cut is the emptied log a truncate leaves.
TEST_F(WalTest, ARestartKeepsTheEntriesAfterItsCut) {
  const std::string p = path("db.wal");
  const HistoryStamp stamp{DatabaseId{1, 2}, 3};
  const std::vector<float> big(1500, 0.5f);  // every append spills
  auto wal = Wal::open(p);
  ASSERT_TRUE(wal.ok());
  ASSERT_TRUE(wal->append(WalEntry::checkpoint(HistoryStamp{DatabaseId{1, 2}, 2})).ok());
  ASSERT_TRUE(wal->append(insert("a", {1})).ok());
  ASSERT_TRUE(wal->sync().ok());
  const WalCut cut = wal->cut();
  EXPECT_EQ(cut.entries, 2u);
  ASSERT_TRUE(wal->begin_group().ok());
  for (const char* id : {"g0", "g1"}) ASSERT_TRUE(wal->append(insert(id, big)).ok());
  ASSERT_TRUE(wal->commit_group().ok());
  ASSERT_TRUE(wal->append(remove("a")).ok());
  ASSERT_TRUE(wal->sync().ok());
  const Bytes before = read_bytes(p);

  ASSERT_TRUE(wal->restart_after(cut, WalEntry::checkpoint(stamp)).ok());
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
  const Bytes after = read_bytes(p);
  const WalEntry marker = WalEntry::checkpoint(stamp);
  const auto header = marker.header.to_bytes();
  Bytes want(header.begin(), header.end());
  want.insert(want.end(), marker.data.begin(), marker.data.end());
  want.insert(want.end(), before.begin() + static_cast<std::ptrdiff_t>(cut.length), before.end());
  EXPECT_EQ(after, want);
  EXPECT_EQ(wal->entry_count(), 4u);
  EXPECT_EQ(wal->length(), after.size());
  EXPECT_EQ(describe(wal->pending_entries().value()), (std::vector<std::string>{"I:g0", "I:g1", "D:a"}));
  ASSERT_TRUE(wal->append(insert("b", {2})).ok());
  ASSERT_TRUE(wal->sync().ok());
  auto reopened = Wal::open(p);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->entry_count(), 5u);
  EXPECT_EQ(describe(reopened->pending_entries().value()), (std::vector<std::string>{"I:g0", "I:g1", "D:a", "I:b"}));
  EXPECT_EQ(inspect_wal(p)->stamp, stamp);

  // Nothing after the cut: the checkpoint entry alone, timestamps anew.
  ASSERT_TRUE(reopened->restart_after(reopened->cut(), WalEntry::checkpoint()).ok());
  Bytes empty(20, 0);
  empty[0] = 100;
  EXPECT_EQ(read_bytes(p), empty);
  EXPECT_EQ(reopened->next_timestamp(), 1u);
  EXPECT_EQ(reopened->entry_count(), 1u);
}

// A restart that fails before its rename leaves the log as it was, in use.
TEST_F(WalTest, ARestartThatFailsBeforeItsRenameLeavesTheLog) {
  const std::string p = path("db.wal");
  for (const io::Op op : {io::Op::Create, io::Op::Write, io::Op::Sync, io::Op::Rename}) {
    SCOPED_TRACE(io::op_name(op));
    std::filesystem::remove(p);
    auto wal = Wal::open(p);
    ASSERT_TRUE(wal.ok());
    ASSERT_TRUE(wal->append(insert("a", {1})).ok());
    ASSERT_TRUE(wal->sync().ok());
    const WalCut cut = wal->cut();
    ASSERT_TRUE(wal->append(insert("b", {1})).ok());
    ASSERT_TRUE(wal->sync().ok());
    const Bytes before = read_bytes(p);
    {
      io::FaultInjector faults;
      faults.only_paths_containing(".tmp");
      faults.fail_at(op, 1, EIO);
      faults.install();
      EXPECT_FALSE(wal->restart_after(cut, WalEntry::checkpoint()).ok());
    }
    EXPECT_EQ(read_bytes(p), before);
    ASSERT_TRUE(wal->append(insert("c", {1})).ok());
    ASSERT_TRUE(wal->sync().ok());
    EXPECT_EQ(describe(Wal::open(p)->pending_entries().value()), (std::vector<std::string>{"I:a", "I:b", "I:c"}));
  }
}

TEST_F(WalTest, ACheckpointCarriesItsHistoryStampAndOnlyThatSize) {
  const HistoryStamp stamp{DatabaseId{0x0102030405060708ull, 0x1112131415161718ull}, 7};
  const WalEntry c = WalEntry::checkpoint(stamp);
  EXPECT_EQ(c.data, (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 7, 0, 0, 0, 0, 0, 0,
                           0}));
  EXPECT_EQ(parse_wal_checkpoint(c.data), stamp);
  EXPECT_EQ(parse_wal_checkpoint({}), std::nullopt);
  {
    auto wal = Wal::open(path("db.wal"));
    ASSERT_TRUE(wal.ok());
    ASSERT_TRUE(wal->append(c).ok());
    ASSERT_TRUE(wal->append(insert("a", {1})).ok());
    ASSERT_TRUE(wal->sync().ok());
  }
  const Bytes written = read_bytes(path("db.wal"));
  auto summary = inspect_wal(path("db.wal"));
  ASSERT_TRUE(summary.ok());
  EXPECT_TRUE(summary->exists);
  EXPECT_EQ(summary->stamp, stamp);
  EXPECT_FALSE(summary->holds_no_writes);
  auto wal = Wal::open(path("db.wal"));
  ASSERT_TRUE(wal.ok());
  EXPECT_EQ(wal->open_report().kept_length, written.size());
  EXPECT_EQ(describe(wal->pending_entries().value()), (std::vector<std::string>{"I:a"}));
  wal = Wal::open(path("other.wal"));  // closes the first handle
  EXPECT_EQ(read_bytes(path("db.wal")), written);  // inspecting changed nothing

  // A checkpoint's data is empty or a whole stamp: anything else is damage.
  WalEntry odd = WalEntry::checkpoint(stamp);
  odd.data.resize(8);
  odd.header.data_len = 8;
  odd.header.checksum = crc32_of(odd.data);
  const auto header = odd.header.to_bytes();
  Bytes bytes(header.begin(), header.end());
  bytes.insert(bytes.end(), odd.data.begin(), odd.data.end());
  write_bytes(path("odd.wal"), bytes);
  summary = inspect_wal(path("odd.wal"));
  ASSERT_TRUE(summary.ok());
  EXPECT_FALSE(summary->holds_no_writes);
  EXPECT_EQ(summary->stamp, std::nullopt);
  auto reopened = Wal::open(path("odd.wal"));
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->open_report().kept_length, 0u);
  ASSERT_TRUE(reopened->open_report().set_aside.has_value());

  summary = inspect_wal(path("missing.wal"));
  ASSERT_TRUE(summary.ok());
  EXPECT_FALSE(summary->exists);
  EXPECT_FALSE(std::filesystem::exists(path("missing.wal")));
}

}  // namespace
}  // namespace kelvara::kelv
