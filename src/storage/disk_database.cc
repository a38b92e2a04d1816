#include "storage/disk_database.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "io/file.h"
#include "kelv/format.h"
#include "storage/segment_directory.h"

namespace kelvara::storage {

namespace {

Error file_error(const io::IoError& e) { return kelv::to_store_error(e); }

// A new data file goes into an existing directory: a mistyped path is
// refused by name instead of failing with the bare system error.
StoreResult<void> check_directory_exists(const DatabasePaths& paths) {
  const std::filesystem::path dir = std::filesystem::path(paths.data_file).parent_path();
  if (!dir.empty() && !io::path_exists(dir.string())) {
    return Err(Error(ErrorKind::NotFound, "Directory '" + dir.string() + "' does not exist"));
  }
  return {};
}

}  // namespace

Error graph_error(const vector::hnsw::HNSWError& e) {
  using K = vector::hnsw::HNSWError::Kind;
  switch (e.kind()) {
    case K::VectorNotFound:
    case K::NodeNotFound: return Error(ErrorKind::NotFound, e.message());
    case K::Storage:
    case K::Serialization: return Error(ErrorKind::Corruption, e.message());
    case K::Io: return Error(ErrorKind::Io, e.message());
    case K::Internal: return Error(ErrorKind::Internal, e.message());
    default: return Error(ErrorKind::InvalidArgument, e.message());
  }
}

DiskDatabase::DiskDatabase(DatabasePaths paths, kelv::KelvFile file, kelv::Wal log)
    : paths_(std::move(paths)), file_(std::move(file)), log_(std::move(log)) {
  // Generations: past the data file's record and the directory's manifest,
  // whichever is larger (a save that died after its manifest went down
  // but before the checkpoint left a larger one in the directory).
  generation_floor_ = recorded_generation();
  if (auto g = saved_directory_generation(paths_.segments_dir)) generation_floor_ = std::max(generation_floor_, *g);
}

bool DiskDatabase::exists(std::string_view path) {
  return io::path_exists(DatabasePaths::of(path).data_file);
}

StoreResult<DiskDatabase> DiskDatabase::create(std::string_view path, const kelv::KelvCreateOptions& options) {
  DatabasePaths paths = DatabasePaths::of(path);
  KELVARA_TRY(check_directory_exists(paths));
  auto file = kelv::KelvFile::create(paths.data_file, options);
  if (!file.ok()) return Err(file_error(file.error()));
  auto log = kelv::Wal::open(paths.log_file);
  if (!log.ok()) return Err(file_error(log.error()));
  // The log's directory entry is durable too.
  if (auto synced = io::sync_parent_dir(paths.log_file); !synced.ok()) return Err(file_error(synced.error()));
  return DiskDatabase(std::move(paths), std::move(file).value(), std::move(log).value());
}

StoreResult<DiskDatabase> DiskDatabase::open(std::string_view path) {
  DatabasePaths paths = DatabasePaths::of(path);
  auto file = kelv::KelvFile::open(paths.data_file);
  if (!file.ok()) return Err(file_error(file.error()));
  // Only now, with the data file known good and locked, is the log opened
  // (and a torn tail cut).
  auto log = kelv::Wal::open(paths.log_file);
  if (!log.ok()) return Err(file_error(log.error()));
  return DiskDatabase(std::move(paths), std::move(file).value(), std::move(log).value());
}

StoreResult<DiskDatabase> DiskDatabase::open_or_create(std::string_view path,
                                                       const kelv::KelvCreateOptions& options) {
  return exists(path) ? open(path) : create(path, options);
}

// ---- recovery ----

StoreResult<void> DiskDatabase::replay_log(
    const std::function<StoreResult<void>(const kelv::WalEntry&)>& apply) const {
  auto pending = log_.pending_entries();
  if (!pending.ok()) return Err(file_error(pending.error()));
  for (const kelv::WalEntry& entry : pending.value()) KELVARA_TRY(apply(entry));
  return {};
}

// ---- graph ----

std::uint64_t DiskDatabase::recorded_generation() const {
  return file_.get_config(kelv::config_key::SEGMENTS_GENERATION).value_or(0);
}

StoreResult<std::uint64_t> DiskDatabase::save_graph(vector::hnsw::SegmentManager& graph) {
  if (graph.generation() < generation_floor_) graph.set_generation(generation_floor_);
  auto saved = save_segment_directory(graph, paths_.segments_dir);
  // The save advances the generation even when it fails part-way: the next
  // one goes past it too.
  generation_floor_ = std::max(generation_floor_, graph.generation());
  if (!saved.ok()) return Err(Error::context("Failed to save segments", graph_error(saved.error())));
  return graph.generation();
}

// ---- text index ----

bool DiskDatabase::has_text_index() const {
  return file_.get_config(kelv::config_key::TEXT_SEARCH) == std::optional<std::uint64_t>(1) ||
         io::path_exists(paths_.text_index_dir);
}

// ---- flush ----

StoreResult<void> DiskDatabase::flush(FlushPlan& plan) {
  // 1. Text.
  if (plan.commit_text) KELVARA_TRY(plan.commit_text());
  if (plan.unchanged && plan.unchanged() && !log_.needs_repair()) return {};

  auto options = plan.prepare ? plan.prepare(file_) : StoreResult<kelv::CheckpointOptions>(kelv::CheckpointOptions{});
  if (!options) return Err(std::move(options).error());

  // 2. The segment directory, saved and synced before the checkpoint that
  // records its generation (0: no graph to reuse).
  std::uint64_t generation = 0;
  if (plan.graph != nullptr) {
    auto saved = save_graph(*plan.graph);
    if (!saved) return Err(std::move(saved).error());
    generation = *saved;
  }
  if (auto put = file_.put_config(kelv::config_key::SEGMENTS_GENERATION, generation); !put.ok())
    return Err(file_error(put.error()));

  // 3. The data file.
  if (auto written = file_.write_checkpoint(plan.data, *options); !written.ok()) return Err(file_error(written.error()));
  // 4. The log: emptied, marked with a checkpoint entry, synced.
  auto reset = [&]() -> io::IoResult<void> {
    KELVARA_TRY(log_.truncate());
    KELVARA_TRY(log_.append(kelv::WalEntry::checkpoint()));
    return log_.sync();
  }();
  if (!reset.ok()) return Err(file_error(reset.error()));
  return {};
}

}  // namespace kelvara::storage
