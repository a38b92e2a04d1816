// Writes the seed corpora of the data-file, log and decoder fuzz targets
// from real files made by KelvFile and Wal:
//   kelv_fuzz_seeds CORPUS_ROOT   (writes CORPUS_ROOT/{kelv_file,wal,kelv_codec})
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kelv/kelv_file.h"
#include "kelv/wal.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvara::kelv;
using kelvara::Bitmap;
using Bytes = std::vector<std::uint8_t>;

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A tag of 0 or more is written as one byte ahead of the content, for targets whose first input
// byte selects a mode. The default of -1 writes the content alone, as the log seeds do.
void write_seed(const fs::path& path, const Bytes& bytes, int tag = -1) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (tag >= 0) out.put(static_cast<char>(tag));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Ends the run with status 1 at the first failed step. The scratch directory then stays behind,
// since its removal is the last step of main.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "seed step failed: %s\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_ROOT\n", argv[0]);
    return 2;
  }
  const fs::path root(argv[1]);
  for (const char* d : {"kelv_file", "wal", "kelv_codec"}) fs::create_directories(root / d);
  const fs::path scratch = fs::temp_directory_path() / "kelvara_kelv_seeds";
  // Clears what a stopped run left, so the data file and the log start from nothing.
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  const std::string base = (scratch / "db").string();

  KelvCreateOptions options;
  options.dimensions = 4;
  auto file = KelvFile::create(base + ".kelv", options);
  must(file.ok(), "create");
  auto wal = Wal::open(base + ".wal");
  must(wal.ok(), "log");
  // What a flush does to the log after its checkpoint.
  const auto reset_log = [&] {
    // The order matters: the checkpoint entry has to follow the truncation, which would otherwise
    // drop it, and the sync comes last to cover both.
    return wal->truncate().ok() && wal->append(WalEntry::checkpoint()).ok() && wal->sync().ok();
  };
  // Appends without syncing, so the caller decides which inserts share one sync.
  const auto log_insert = [&](std::string_view id, std::span<const float> v, std::span<const std::uint8_t> meta) {
    auto entry = WalEntry::insert_node(id, v, meta);
    return entry.ok() && wal->append(std::move(entry).value()).ok();
  };
  // Data-file seeds: a flag byte (1: the target recomputes the checksums)
  // before the file.
  write_seed(root / "kelv_file" / "created", read_all(base + ".kelv"), 1);

  // The && leaves the log alone unless the checkpoint succeeded.
  must(file->write_checkpoint(CheckpointData{}, {}).ok() && reset_log(), "empty checkpoint");
  write_seed(root / "kelv_file" / "empty_checkpoint", read_all(base + ".kelv"), 1);

  // Records with metadata, a tombstone, a slot without a record and a
  // multi-vector section.
  const std::vector<std::vector<float>> vectors = {{1, 2, 3, 4}, {5, 6, 7, 8}, {}, {0.5f, -1, 2, 9}};
  // The index is the slot number. The empty id marks slot 2 as having no record, a convention of
  // this program only: RecordStore accepts an empty id.
  const std::vector<std::string> ids = {"a", "b", "", "doc-3"};
  const std::vector<nlohmann::json> meta = {nlohmann::json{{"color", "red"}, {"n", 3}},
                                            nlohmann::json{{"flag", true}}, nullptr,
                                            nlohmann::json{{"tags", {"x", "y"}}, {"score", 0.25}}};
  Bitmap deleted;
  deleted.add(1);
  CheckpointData data;
  // Counts all four slots, including the tombstoned slot 1 and the recordless slot 2.
  data.slot_count = vectors.size();
  // A pointer to a local, and record_at captures by reference, so these locals must outlive the
  // write_checkpoint call.
  data.deleted = &deleted;
  data.record_at = [&](std::uint32_t slot) -> std::optional<SlotRecord> {
    if (ids[slot].empty()) return std::nullopt;
    // Metadata is passed by pointer into meta, with nullptr for a record that has none.
    return SlotRecord{ids[slot], vectors[slot], meta[slot].is_null() ? nullptr : &meta[slot]};
  };
  CheckpointOptions cp;
  cp.metadata_index_bytes = Bytes{1, 0, 0, 0};
  cp.multivec_bytes = Bytes(32, 0x3F);
  cp.multivec_offsets = Bytes(24, 0);
  cp.multivec_config = PersistedMuveraConfig{8, 4, 42, 4, 16, 2};
  file->put_quantization_mode();
  must(file->put_config("segments_generation", 3).ok(), "config");
  must(file->write_checkpoint(data, cp).ok() && reset_log(), "checkpoint");
  const Bytes full = read_all(base + ".kelv");
  write_seed(root / "kelv_file" / "records", full, 1);
  // The same file with flag 0, so the target opens it with the checksums as they were written.
  write_seed(root / "kelv_file" / "records_raw", full, 0);

  // The log: a checkpoint entry, then synced inserts and deletes.
  must(log_insert("a", vectors[0], Bytes{'{', '}'}), "insert a");
  must(log_insert("c", vectors[3], Bytes{}), "insert c");
  must(wal->sync().ok(), "sync");
  auto del = WalEntry::delete_node("a");
  must(del.ok() && wal->append(std::move(del).value()).ok() && wal->sync().ok(), "delete a");
  // An entry far larger than the others: a 300-byte id and 2100 floats, which is 8400 bytes of
  // vector data.
  must(log_insert(std::string(300, 'L'), std::vector<float>(2100, 1.5f), Bytes{'[', ']'}), "insert long");
  must(wal->sync().ok(), "sync long");
  // The file is read through a separate stream while the log is still open, so this has to follow
  // the last sync.
  const Bytes log = read_all(base + ".wal");
  write_seed(root / "wal" / "checkpoint_inserts_deletes", log);
  // Cutting 7 bytes damages only the long insert at the end; the entries before it stay whole.
  write_seed(root / "wal" / "torn_body", Bytes(log.begin(), log.end() - 7));
  Bytes zero_tail = log;
  // Appends 4096 zero bytes after the last complete entry.
  zero_tail.resize(log.size() + 4096, 0);
  write_seed(root / "wal" / "zero_tail", zero_tail);
  write_seed(root / "wal" / "empty", Bytes{});

  // Decoder inputs: payloads, the manifest, bitmaps.
  const auto insert = WalEntry::insert_node("id-1", vectors[0], Bytes{'{', '}'}).value();
  // From here the tag picks the decoder through the target's data[0] % 4, so it must match the
  // cases there: 0 insert, 1 delete, 2 manifest, 3 bitmap.
  write_seed(root / "kelv_codec" / "insert", insert.data, 0);
  write_seed(root / "kelv_codec" / "insert_no_meta", WalEntry::insert_node("x", {}, {}).value().data, 0);
  write_seed(root / "kelv_codec" / "delete", WalEntry::delete_node("id-1").value().data, 1);
  // The manifest the records' checkpoint wrote: between its header and the
  // footer.
  const KelvFooter footer = KelvFooter::from_bytes(std::span<const std::uint8_t>(full).last(FOOTER_SIZE));
  // Taking everything up to the footer is right only while the manifest is the last section before
  // it.
  write_seed(root / "kelv_codec" / "manifest",
             Bytes(full.begin() + static_cast<std::ptrdiff_t>(footer.manifest_offset + MANIFEST_HEADER_SIZE),
                   full.end() - static_cast<std::ptrdiff_t>(FOOTER_SIZE)),
             2);
  write_seed(root / "kelv_codec" / "manifest_empty", KelvManifest{}.encode(), 2);
  Bitmap arrays, runs, dense;
  // Roaring groups values by their high 16 bits: 1 and 7 share a container, while 70000 and
  // 4000000000 each get their own, all small enough to be arrays.
  for (std::uint32_t v : {1u, 7u, 70000u, 4000000000u}) arrays.add(v);
  // The end is exclusive, so this holds 10 to 69999 and crosses the container boundary at 65536.
  runs.addRange(10, 70000);
  runs.runOptimize();
  // 5000 even numbers in one container exceed the 4096 an array container may hold, and with no
  // neighbouring values runs would not be smaller, so it is a bitset.
  for (std::uint32_t v = 0; v < 10000; v += 2) dense.add(v);
  write_seed(root / "kelv_codec" / "roaring_arrays", kelvara::write_portable_bitmap(arrays), 3);
  write_seed(root / "kelv_codec" / "roaring_runs", kelvara::write_portable_bitmap(runs), 3);
  write_seed(root / "kelv_codec" / "roaring_bitset", kelvara::write_portable_bitmap(dense), 3);
  fs::remove_all(scratch);
  std::printf("wrote seeds under %s\n", root.c_str());
  return 0;
}
