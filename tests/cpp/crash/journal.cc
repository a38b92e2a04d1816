/*
 * Serializes file operations into a flat binary journal and later plays them over an in-memory
 * model of the file system. The appending and reading code must agree field by field on one
 * layout: an op byte, two length-prefixed strings, then offset, length and data size as 8-byte
 * integers, then the data. The replay holds two views, what the running process saw and what
 * reached the disk; sync events copy from the first to the second. Disk is touched after the whole
 * replay, and just from the second view.
 */
#include "crash/journal.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>

namespace kelvara::crash {

namespace fs = std::filesystem;

namespace {

void put(std::vector<std::uint8_t>& out, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// Host byte order: a journal must be read on a machine of the same endianness.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) { put(out, &v, sizeof v); }

void put_str(std::vector<std::uint8_t>& out, const std::string& s) {
  put_u64(out, s.size());
  put(out, s.data(), s.size());
}

// Gives each path one spelling, since the replay compares paths as plain strings. lexically_normal
// keeps a trailing slash, so "/r/./d/" becomes "/r/d/" and the loop makes it "/r/d"; a lone "/"
// stays.
std::string norm(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string parent_of(const std::string& p) { return fs::path(p).parent_path().string(); }

}  // namespace

void journal_append(int fd, const io::OpEvent& event) {
  std::vector<std::uint8_t> rec;
  rec.push_back(static_cast<std::uint8_t>(event.op));
  put_str(rec, event.path);
  put_str(rec, event.target);
  put_u64(rec, event.offset);
  put_u64(rec, event.length);
  // Other operations store a size of 0, so the reader can parse all records alike.
  const std::uint64_t n = event.op == io::Op::Write ? event.bytes.size() : 0;
  put_u64(rec, n);
  if (n > 0) put(rec, event.bytes.data(), n);
  const std::uint8_t* p = rec.data();
  std::size_t left = rec.size();
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    // A journal with a gap would replay to a wrong state, so a failed write ends the process at
    // once.
    if (w <= 0) ::_exit(121);
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

std::vector<JournalEvent> read_journal(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<JournalEvent> out;
  std::size_t pos = 0;
  auto u64 = [&](std::uint64_t& v) {
    // Compares with the bytes left instead of adding to pos, which a huge length from a damaged
    // record could overflow.
    if (bytes.size() - pos < 8) return false;
    std::memcpy(&v, bytes.data() + pos, 8);
    pos += 8;
    return true;
  };
  auto str = [&](std::string& s) {
    std::uint64_t n;
    if (!u64(n) || bytes.size() - pos < n) return false;
    s.assign(reinterpret_cast<const char*>(bytes.data() + pos), n);
    pos += n;
    return true;
  };
  while (pos < bytes.size()) {
    JournalEvent e;
    e.op = static_cast<io::Op>(bytes[pos++]);
    std::uint64_t n;
    if (!str(e.path) || !str(e.target) || !u64(e.offset) || !u64(e.length) || !u64(n) || bytes.size() - pos < n) break;
    e.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    e.path = norm(e.path);
    if (!e.target.empty()) e.target = norm(e.target);
    out.push_back(std::move(e));
  }
  return out;
}

void reconstruct(const std::vector<JournalEvent>& events, const fs::path& root_path) {
  const std::string root = norm(root_path.string());
  // `current` is what the process would read back, `durable` the copy taken at the last Sync.
  // Inodes are never removed, so the indexes held in the maps stay valid.
  struct Inode {
    std::vector<std::uint8_t> current, durable;
  };
  std::vector<Inode> inodes;
  // A name maps to an inode (files) or to -1 (directories).
  std::map<std::string, long> live, durable;
  std::map<std::string, long> last_bound;  // a handle keeps its inode after a rename
  // The live name wins, so a file newly created under a reused name gets its own writes. The
  // fallback serves handles whose name was renamed away or unlinked.
  auto inode_of = [&](const std::string& p) -> Inode* {
    if (auto it = live.find(p); it != live.end() && it->second >= 0) return &inodes[static_cast<std::size_t>(it->second)];
    if (auto it = last_bound.find(p); it != last_bound.end()) return &inodes[static_cast<std::size_t>(it->second)];
    return nullptr;
  };
  auto bind_new = [&](const std::string& p) {
    inodes.push_back({});
    live[p] = static_cast<long>(inodes.size() - 1);
    last_bound[p] = live[p];
  };
  auto under = [](const std::string& p, const std::string& dir) {
    // The slash test keeps "/r/db2" from counting as inside "/r/db".
    return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
  };
  for (const auto& e : events) {
    switch (e.op) {
      case io::Op::Create:
        if (!live.contains(e.path)) bind_new(e.path);
        break;
      case io::Op::Write: {
        Inode* n = inode_of(e.path);
        if (n == nullptr) {
          // Written through a handle opened before the journal began.
          bind_new(e.path);
          n = inode_of(e.path);
        }
        // Grows the file but never shrinks it, and fills a gap with zeros: 2 bytes at offset 5 of
        // a 3-byte file give 7 bytes.
        if (n->current.size() < e.offset + e.data.size()) n->current.resize(e.offset + e.data.size());
        std::memcpy(n->current.data() + e.offset, e.data.data(), e.data.size());
        break;
      }
      case io::Op::Sync:
        if (Inode* n = inode_of(e.path)) n->durable = n->current;
        break;
      case io::Op::Truncate:
        // For a truncation, `offset` carries the new size.
        if (Inode* n = inode_of(e.path)) n->current.resize(e.offset);
        break;
      case io::Op::Rename: {
        // Moved names are collected first, so old entries below the target can be cleared without
        // losing them. Renaming "/r/d" to "/r/e" turns "/r/d/f" into "/r/e" plus "/f".
        std::map<std::string, long> moved;
        for (auto it = live.begin(); it != live.end();) {
          if (it->first == e.path || under(it->first, e.path)) {
            moved[e.target + it->first.substr(e.path.size())] = it->second;
            it = live.erase(it);
          } else {
            ++it;
          }
        }
        for (auto it = live.begin(); it != live.end();) {
          it = under(it->first, e.target) ? live.erase(it) : std::next(it);
        }
        for (auto& [p, n] : moved) {
          live[p] = n;
          if (n >= 0) last_bound[p] = n;
        }
        break;
      }
      case io::Op::Unlink:
        live.erase(e.path);
        break;
      case io::Op::Link:
        if (auto it = live.find(e.path); it != live.end() && it->second >= 0) {
          // Both names share one inode, so a Sync through either covers both.
          live[e.target] = it->second;
          last_bound[e.target] = it->second;
        }
        break;
      case io::Op::Mkdir:
        live[e.path] = -1;
        break;
      case io::Op::SyncDir: {
        const std::string dir = e.path;
        // Direct children are dropped before the live ones are copied, which is how unlinks and
        // renames become durable. Deeper levels need a sync of their own directory.
        for (auto it = durable.begin(); it != durable.end();) {
          it = parent_of(it->first) == dir ? durable.erase(it) : std::next(it);
        }
        for (const auto& [p, n] : live)
          if (parent_of(p) == dir) durable[p] = n;
        break;
      }
    }
  }
  // A name survives only when every directory above it, up to the root,
  // survived too.
  auto reachable = [&](const std::string& p) {
    for (std::string d = parent_of(p); d != root; d = parent_of(d)) {
      // Also ends the walk for paths outside the root, which would otherwise circle at "/"
      // forever.
      if (!under(d, root)) return false;
      auto it = durable.find(d);
      if (it == durable.end() || it->second >= 0) return false;
    }
    return true;
  };
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) fs::remove_all(entry.path(), ec);
  // Directories come before files because ofstream creates none.
  for (const auto& [p, n] : durable)
    if (n < 0 && under(p, root) && reachable(p)) fs::create_directories(p, ec);
  for (const auto& [p, n] : durable) {
    if (n < 0 || !under(p, root) || !reachable(p)) continue;
    // A file whose name was synced but whose contents never were comes back empty.
    const auto& bytes = inodes[static_cast<std::size_t>(n)].durable;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace kelvara::crash
