// What a power loss leaves on disk. The driver writes every durable
// operation the file layer performs to a journal (in order, writes with
// their bytes) before the operation runs; `reconstruct` replays it and keeps
// only what a sync made durable: file contents as of the last sync of that
// file, names (creations, renames, unlinks, directories) as of the last sync
// of their directory. Anything written, created or renamed and not synced
// afterwards is dropped, the worst a power loss may do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "io/fault.h"

namespace kelvara::crash {

// Appends one event to the journal at `fd` (plain write(2), no file layer).
void journal_append(int fd, const io::OpEvent& event);

struct JournalEvent {
  io::Op op;
  std::string path;
  std::string target;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::vector<std::uint8_t> data;
};
// The events of a journal file; a torn last record is dropped.
std::vector<JournalEvent> read_journal(const std::string& file);

// Replaces the contents of `root` (the directory the journalled process
// started with, empty) by the durable state after `events`. Paths outside
// `root` are ignored.
void reconstruct(const std::vector<JournalEvent>& events, const std::filesystem::path& root);

}  // namespace kelvara::crash
