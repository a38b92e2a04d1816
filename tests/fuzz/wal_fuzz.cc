// Fuzz entry point for the write-ahead log: the input is a whole log file,
// opened (every entry checked, the end cut at the first that fails and, when
// that end is damage rather than a torn tail, set aside in a file that must
// hold exactly the cut bytes), read back (pending entries) and its payloads
// decoded. Whatever the input, the log must then take a new entry that a
// reopen reads back last.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kelv/wal.h"
#include "kelv_fuzz_util.h"

namespace {

using namespace kelvara::kelv;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = kelvara::fuzz::scratch_dir();
  const std::string path = dir + "/db.wal";
  kelvara::fuzz::write_file(path, data, size);

  std::size_t pending_before = 0;
  {
    auto wal = Wal::open(path);
    check(wal.ok());
    const WalOpenReport& report = wal->open_report();
    check(report.kept_length <= size);
    if (report.set_aside) {
      std::ifstream in(report.set_aside->path, std::ios::binary);
      const std::vector<std::uint8_t> aside{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      check(aside == std::vector<std::uint8_t>(data + report.kept_length, data + size));
      std::remove(report.set_aside->path.c_str());
    }
    auto pending = wal->pending_entries();
    check(pending.ok());  // the cut leaves only whole entries
    pending_before = pending->size();
    for (const WalEntry& e : pending.value()) {
      check(e.verify());
      if (e.header.entry_type == WalEntryType::InsertNode) (void)parse_wal_insert(e.data);
      if (e.header.entry_type == WalEntryType::DeleteNode) (void)parse_wal_delete(e.data);
    }
    const std::vector<float> v = {1.0f, 2.0f};
    const std::vector<std::uint8_t> meta = {'{', '}'};
    check(wal->append(WalEntry::insert_node("fuzz", v, meta).value()).ok());
    check(wal->sync().ok());
  }
  auto wal = Wal::open(path);
  check(wal.ok());
  auto pending = wal->pending_entries();
  check(pending.ok());
  check(pending->size() == pending_before + 1);
  auto last = parse_wal_insert(pending->back().data);
  check(last.ok() && last->id == "fuzz");
  return 0;
}
