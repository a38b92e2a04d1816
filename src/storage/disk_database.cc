#include "storage/disk_database.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "io/file.h"
#include "kelv/format.h"
#include "storage/segment_directory.h"
#include "vector/hnsw/node_storage.h"
#include "types/invariant.h"

namespace kelvara::storage {

namespace {

Error file_error(const io::IoError& e) { return kelv::to_store_error(e); }

// A new data file goes into an existing directory: a mistyped path is
// refused by name instead of failing with the bare system error.
StoreResult<void> check_directory_exists(const DatabasePaths& paths) {
  const std::filesystem::path dir = std::filesystem::path(paths.data_file).parent_path();
  if (!dir.empty() && !io::path_exists(dir.string())) {
    return Err(Error(ErrorKind::Io, "Directory '" + dir.string() + "' does not exist"));
  }
  return {};
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// A new database may not go where files of an earlier one remain: they
// would be cut or ignored. A log that holds no write (empty, or checkpoint
// entries only) has nothing to lose.
StoreResult<void> refuse_leftovers(const DatabasePaths& paths) {
  std::vector<std::string> left;
  auto log = kelv::inspect_wal(paths.log_file);
  if (!log.ok()) return Err(file_error(log.error()));
  if (log->exists && !log->holds_no_writes) left.push_back(quoted(paths.log_file));
  if (io::path_exists(paths.segments_dir)) left.push_back(quoted(paths.segments_dir));
  if (io::path_exists(paths.text_index_dir)) left.push_back(quoted(paths.text_index_dir));
  if (left.empty()) return {};
  std::string names = left.front();
  for (std::size_t i = 1; i < left.size(); ++i) names += (i + 1 == left.size() ? " and " : ", ") + left[i];
  return Err(Error(ErrorKind::Corruption,
                   "The data file " + quoted(paths.data_file) + " is missing, but " + names +
                       " of the database " + (left.size() == 1 ? "remains" : "remain") +
                       ": restore the data file, or remove " + (left.size() == 1 ? "it" : "them") +
                       " to create a new database"));
}

// `cut_short`: the data file ends in a checkpoint that is not whole, and
// `checkpoint` is its last whole one.
Error older_than(const DatabasePaths& paths, std::uint64_t checkpoint, const std::string& what,
                 const std::string& path, std::uint64_t their_checkpoint, bool cut_short) {
  const std::string file = cut_short ? "The data file " + quoted(paths.data_file) +
                                           " ends in a damaged or incomplete checkpoint, and its last whole one "
                                           "(checkpoint " + std::to_string(checkpoint) + ")"
                                     : "The data file " + quoted(paths.data_file) + " (checkpoint " +
                                           std::to_string(checkpoint) + ")";
  return Error(ErrorKind::Corruption,
               file + " is older than its " + what + " " + quoted(path) + " (checkpoint " +
                   std::to_string(their_checkpoint) +
                   "): restore the latest data file; opening this one would answer from stale data");
}

// The graph settings a data file may hold: those a graph can be built
// with (0 reads as the default). Anything else was not written by a
// checkpoint.
StoreResult<void> check_stored_graph_settings(const DatabasePaths& paths, const kelv::KelvHeader& h) {
  const auto refuse = [&](const std::string& what) -> StoreResult<void> {
    return Err(Error(ErrorKind::Corruption, "The data file " + quoted(paths.data_file) +
                                                " is damaged: its settings give " + what +
                                                ", which no database is created with"));
  };
  if (h.hnsw_m > vector::hnsw::MAX_M) return refuse("m " + std::to_string(h.hnsw_m));
  if (h.hnsw_ef_construction != 0 && h.hnsw_ef_construction < h.hnsw_m)
    return refuse("ef_construction " + std::to_string(h.hnsw_ef_construction) + " below m " +
                  std::to_string(h.hnsw_m));
  if (h.hnsw_ef_construction > kelv::MAX_HNSW_SETTING)
    return refuse("ef_construction " + std::to_string(h.hnsw_ef_construction));
  if (h.hnsw_ef_search > kelv::MAX_HNSW_SETTING) return refuse("ef_search " + std::to_string(h.hnsw_ef_search));
  return {};
}

// What the open found of the log before anything is written.
struct HistoryFindings {
  // Why the segment directory is to be set aside, if so.
  std::optional<std::string> segments_set_aside;
  // The log is missing, or holds no stamp (emptied, zeroed or cut inside
  // its first entry): what may be lost, said by the opener.
  std::optional<std::string> log_lost;
};

// The log and the segment directory against the data file's history, before
// anything is written.
StoreResult<HistoryFindings> check_history(const DatabasePaths& paths, const kelv::KelvFile& file) {
  HistoryFindings found;
  const std::optional<DatabaseId> id = file.database_id();
  if (!id) return found;  // a file made before ids were kept
  const std::uint64_t checkpoint = file.checkpoint_generation();
  auto log = kelv::inspect_wal(paths.log_file);
  if (!log.ok()) return Err(file_error(log.error()));
  // Creation and every checkpoint leave a log that begins with a stamp:
  // without one, writes made after the data file's checkpoint are gone.
  // A data file copied alone after a clean close opens the same way.
  const bool log_lost = !log->exists || !log->stamp;
  if (log_lost) {
    found.log_lost = "The write-ahead log " + quoted(paths.log_file) +
                     (log->exists ? " holds no checkpoint stamp (it was emptied, zeroed or cut short)"
                                  : " is missing") +
                     ": writes made after checkpoint " + std::to_string(checkpoint) + " of the data file " +
                     quoted(paths.data_file) + " may be lost";
  }
  if (log->stamp) {
    if (log->stamp->id != *id) {
      return Err(Error(ErrorKind::Corruption,
                       "The write-ahead log " + quoted(paths.log_file) + " belongs to another database (id " +
                           log->stamp->id.hex() + ") than the data file " + quoted(paths.data_file) + " (id " +
                           id->hex() + "): restore the database's own log, or remove it"));
    }
    if (log->stamp->generation > checkpoint)
      return Err(older_than(paths, checkpoint, "write-ahead log", paths.log_file, log->stamp->generation,
                            file.read_to_earlier_checkpoint()));
  } else if (file.read_to_earlier_checkpoint()) {
    // Only the log's stamp shows that a cut-short end is a crash inside an
    // append (the log then follows the last whole checkpoint or an earlier
    // one), not damage to a checkpoint the log was emptied after.
    return Err(Error(ErrorKind::Corruption,
                     "The data file " + quoted(paths.data_file) +
                         " ends in a damaged or incomplete checkpoint, and no write-ahead log at " +
                         quoted(paths.log_file) + " shows that its last whole one (checkpoint " +
                         std::to_string(checkpoint) +
                         ") is the latest: restore the database's files; opening it could answer from stale data"));
  }
  // A manifest that does not read whole (damaged) decides nothing: the
  // graph is rebuilt.
  const auto manifest = saved_directory_manifest(paths.segments_dir);
  if (!manifest || !manifest->stamp) return found;
  if (manifest->stamp->id != *id) {
    found.segments_set_aside = "it belongs to another database";
    return found;
  }
  // A flush saves the directory for the checkpoint it is about to write: a
  // crash leaves it at most one ahead, beside the log of the checkpoint
  // before (step 4 has not run). With no stamped log at all, a directory
  // ahead of the data file can only be beside an older copy of it.
  if (manifest->stamp->generation > checkpoint + 1 || (log_lost && manifest->stamp->generation > checkpoint)) {
    return Err(older_than(paths, checkpoint, "segment directory", paths.segments_dir, manifest->stamp->generation,
                          file.read_to_earlier_checkpoint()));
  }
  const std::uint64_t recorded = file.get_config(kelv::config_key::SEGMENTS_GENERATION).value_or(0);
  if (manifest->stamp->generation < checkpoint && recorded != 0 && manifest->generation != recorded) {
    found.segments_set_aside = "it is older than the data file (saved for checkpoint " +
                               std::to_string(manifest->stamp->generation) + ", the data file is at " +
                               std::to_string(checkpoint) + ")";
  }
  return found;
}

}  // namespace

DiskDatabase::DiskDatabase(DatabasePaths paths, kelv::KelvFile file, kelv::Wal log)
    : paths_(std::move(paths)), file_(std::move(file)), log_(std::move(log)) {
  // Generations: past the data file's record and the directory's manifest,
  // whichever is larger (a save that died after its manifest went down
  // but before the checkpoint left a larger one in the directory).
  generation_floor_ = recorded_generation();
  if (auto g = saved_directory_generation(paths_.segments_dir)) generation_floor_ = std::max(generation_floor_, *g);
  checkpoint_generation_ = file_.checkpoint_generation();
  if (!file_.database_id()) {
    // Recorded by the next checkpoint, which the next flush writes.
    file_.put_database_id(DatabaseId::random());
    id_recorded_ = false;
  }
}

bool DiskDatabase::exists(std::string_view path) {
  return io::path_exists(DatabasePaths::of(path).data_file);
}

StoreResult<DiskDatabase> DiskDatabase::create(std::string_view path, const kelv::KelvCreateOptions& options) {
  DatabasePaths paths = DatabasePaths::of(path);
  KELVARA_TRY(check_directory_exists(paths));
  KELVARA_TRY(refuse_leftovers(paths));
  kelv::KelvCreateOptions with_id = options;
  with_id.database_id = DatabaseId::random();
  auto file = kelv::KelvFile::create(paths.data_file, with_id);
  if (!file.ok()) return Err(file_error(file.error()));
  auto log = kelv::Wal::open(paths.log_file);
  if (!log.ok()) return Err(file_error(log.error()));
  // The log starts with the new database's stamp (a leftover that held no
  // write is emptied first), and its directory entry is durable too.
  auto stamped = [&]() -> io::IoResult<void> {
    KELVARA_TRY(log->truncate());
    KELVARA_TRY(log->append(kelv::WalEntry::checkpoint(HistoryStamp{*with_id.database_id, 0})));
    KELVARA_TRY(log->sync());
    return io::sync_parent_dir(paths.log_file);
  }();
  if (!stamped.ok()) return Err(file_error(stamped.error()));
  return DiskDatabase(std::move(paths), std::move(file).value(), std::move(log).value());
}

Error DiskDatabase::data_file_error(const std::string& data_file, const io::IoError& e) {
  if (e.kind() == io::ErrorKind::InvalidData || e.kind() == io::ErrorKind::UnexpectedEof) {
    const std::string fault = e.kind() == io::ErrorKind::UnexpectedEof
                                  ? std::string("it ends inside a value it announces")
                                  : e.message();
    return Error(ErrorKind::Corruption, "The data file " + quoted(data_file) + " is damaged: " + fault);
  }
  return file_error(e);
}

StoreResult<DiskDatabase> DiskDatabase::open_unlogged(std::string_view path) {
  DatabasePaths paths = DatabasePaths::of(path);
  auto file = kelv::KelvFile::open(paths.data_file);
  if (!file.ok()) return Err(data_file_error(paths.data_file, file.error()));
  KELVARA_TRY(check_stored_graph_settings(paths, file->header()));
  auto found = check_history(paths, file.value());
  if (!found) return Err(std::move(found).error());
  DiskDatabase disk(std::move(paths), std::move(file).value(), kelv::Wal());
  disk.segments_set_aside_ = std::move(found->segments_set_aside);
  disk.log_lost_ = std::move(found->log_lost);
  disk.log_open_ = false;
  return disk;
}

StoreResult<void> DiskDatabase::open_log() {
  if (log_open_) return {};
  // Only now, with the data file known good and locked, is the log opened
  // (and a torn tail cut).
  auto log = kelv::Wal::open(paths_.log_file);
  if (!log.ok()) return Err(file_error(log.error()));
  log_ = std::move(log).value();
  log_open_ = true;
  // A log damaged in its first entry had its damaged end set aside, which
  // the opener reports instead.
  const bool set_aside = log_.open_report().set_aside.has_value();
  if (log_lost_ && log_.length() == 0 && file_.database_id()) {
    // The loss is said once: the log is stamped again, as a checkpoint
    // leaves it.
    auto stamped = [&]() -> io::IoResult<void> {
      KELVARA_TRY(log_.append(kelv::WalEntry::checkpoint(stamp())));
      KELVARA_TRY(log_.sync());
      return io::sync_parent_dir(paths_.log_file);
    }();
    if (!stamped.ok()) return Err(file_error(stamped.error()));
  }
  if (set_aside) log_lost_.reset();
  return {};
}

StoreResult<DiskDatabase> DiskDatabase::open(std::string_view path) {
  auto disk = open_unlogged(path);
  if (!disk) return disk;
  KELVARA_TRY(disk->open_log());
  return disk;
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
  auto saved = save_segment_directory(graph, paths_.segments_dir, next_stamp());
  // The save advances the generation even when it fails part-way: the next
  // one goes past it too.
  generation_floor_ = std::max(generation_floor_, graph.generation());
  if (!saved.ok()) return Err(Error::context("Failed to save segments", vector::hnsw::to_store_error(saved.error())));
  return graph.generation();
}

// ---- history ----

HistoryStamp DiskDatabase::stamp() const {
  return HistoryStamp{file_.database_id().value_or(DatabaseId{}), checkpoint_generation_};
}

HistoryStamp DiskDatabase::next_stamp() const {
  HistoryStamp next = stamp();
  ++next.generation;
  return next;
}

std::optional<std::string> DiskDatabase::text_index_out_of_history(const std::optional<HistoryStamp>& stamp) const {
  // Neither side may be from before stamps were kept.
  if (!stamp || !id_recorded_) return std::nullopt;
  const HistoryStamp ours = this->stamp();
  if (stamp->id != ours.id) return "it belongs to another database";
  if (stamp->generation < ours.generation) {
    return "it is older than the data file (committed for checkpoint " + std::to_string(stamp->generation) +
           ", the data file is at " + std::to_string(ours.generation) + ")";
  }
  return std::nullopt;
}

// ---- text index ----

bool DiskDatabase::has_text_index() const {
  return file_.get_config(kelv::config_key::TEXT_SEARCH) == std::optional<std::uint64_t>(1) ||
         io::path_exists(paths_.text_index_dir);
}

// ---- flush ----

StoreResult<void> DiskDatabase::flush(FlushPlan& plan) {
  auto begun = begin_checkpoint(plan);
  if (!begun) return Err(std::move(begun).error());
  if (!*begun) return {};
  KELVARA_TRY(write_checkpoint(plan));
  return restart_log(log_.cut());
}

StoreResult<bool> DiskDatabase::begin_checkpoint(FlushPlan& plan) {
  // 1. Text.
  if (plan.commit_text) KELVARA_TRY(plan.commit_text());
  // A data file without its id gets it from a checkpoint.
  if (plan.unchanged && plan.unchanged() && !log_.needs_repair() && id_recorded_) return false;
  auto options = plan.prepare ? plan.prepare(file_) : StoreResult<kelv::CheckpointOptions>(kelv::CheckpointOptions{});
  if (!options) return Err(std::move(options).error());
  plan.options = std::move(options).value();
  return true;
}

StoreResult<void> DiskDatabase::write_checkpoint(FlushPlan& plan) {
  const HistoryStamp next = next_stamp();
  // The generation step 2 saves the directory under (0: no graph to reuse),
  // known before the save so that the data file can record it while the
  // directory is written.
  std::uint64_t generation = 0;
  if (plan.graph != nullptr) {
    if (plan.graph->generation() < generation_floor_) plan.graph->set_generation(generation_floor_);
    generation = plan.graph->generation() + 1;
  }
  if (auto put = file_.put_config(kelv::config_key::SEGMENTS_GENERATION, generation); !put.ok())
    return Err(file_error(put.error()));
  if (auto put = file_.put_config(kelv::config_key::CHECKPOINT_GENERATION, next.generation); !put.ok())
    return Err(file_error(put.error()));

  const auto save = [&]() -> StoreResult<void> {
    if (plan.graph == nullptr) return {};
    auto saved = save_graph(*plan.graph);
    if (!saved) return Err(std::move(saved).error());
    if (*saved != generation)
      invariant_failed("the segment directory saved under generation " + std::to_string(*saved) + ", not the " +
                       std::to_string(generation) + " the data file records");
    return {};
  };
  if (file_.appends(plan.data, plan.options)) {
    // 2, then 3 (appended).
    KELVARA_TRY(save());
    if (auto written = file_.write_checkpoint(plan.data, plan.options); !written.ok())
      return Err(file_error(written.error()));
  } else {
    // 2 beside the first part of 3 (whole): the directory is saved on a
    // thread of its own while this one writes and syncs the new data file
    // under its temporary name; only once both are done is it renamed into
    // place, so the directory is durable before the checkpoint that records
    // it stands. The save touches only the graph and the directory, the
    // staging only the temporary file and the records.
    StoreResult<void> saved;
    std::exception_ptr save_threw;
    std::thread saver([&] {
      try {
        saved = save();
      } catch (...) {
        save_threw = std::current_exception();
      }
    });
    io::IoResult<void> staged;
    std::exception_ptr stage_threw;
    try {
      staged = file_.stage_whole_checkpoint(plan.data, plan.options);
    } catch (...) {
      stage_threw = std::current_exception();
    }
    saver.join();
    if (save_threw || stage_threw || !saved || !staged.ok()) file_.discard_staged_checkpoint();
    if (save_threw) std::rethrow_exception(save_threw);
    if (stage_threw) std::rethrow_exception(stage_threw);
    if (!saved) return Err(std::move(saved).error());
    if (!staged.ok()) return Err(file_error(staged.error()));
    if (auto published = file_.publish_staged_checkpoint(); !published.ok())
      return Err(file_error(published.error()));
  }
  checkpoint_generation_ = next.generation;
  id_recorded_ = true;
  return {};
}

StoreResult<void> DiskDatabase::restart_log(const kelv::WalCut& cut) {
  // 4. The log: the checkpoint entry stamped with the checkpoint it now
  // follows, then the entries written after the cut.
  if (auto restarted = log_.restart_after(cut, kelv::WalEntry::checkpoint(stamp())); !restarted.ok())
    return Err(file_error(restarted.error()));
  return {};
}

}  // namespace kelvara::storage
