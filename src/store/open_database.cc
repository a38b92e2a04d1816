// Opening a database by the path a program names: which store the path
// gives (in memory, an existing data file, a new one), the checks of the
// settings asked for, and the refusal of settings an existing database
// cannot take.
#include <limits>
#include <string>
#include <utility>

#include "storage/database_paths.h"
#include "store/vector_store.h"

namespace kelvara::store {

namespace {

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t MIN_M = 4;
constexpr std::size_t MAX_M = 64;

Error invalid(std::string message) { return Error(ErrorKind::InvalidValue, std::move(message)); }

// The settings as asked for, before anything on disk is touched.
StoreResult<void> check_settings(DatabaseOptions& o) {
  VectorStoreOptions& s = o.store;
  if (s.m && (*s.m < MIN_M || *s.m > MAX_M))
    return Err(invalid("m must be between 4 and 64, got " + std::to_string(*s.m)));
  if (s.ef_construction && s.m && *s.ef_construction < *s.m) {
    return Err(invalid("ef_construction (" + std::to_string(*s.ef_construction) + ") must be >= m (" +
                       std::to_string(*s.m) + ")"));
  }
  KELVARA_TRY(VectorStore::check_graph_settings(std::nullopt, s.ef_construction, s.ef_search));
  if (o.metric_name) {
    auto metric = Metric::parse(*o.metric_name);
    if (!metric) return Err(invalid(metric.error().message()));
    s.metric = *metric;
  }
  if (s.dimensions > U32_MAX)
    return Err(invalid("dimensions must be between 0 and 4294967295, got " + std::to_string(s.dimensions)));
  if (o.multi_vector && s.quantization) return Err(invalid("Multi-vector stores don't support quantization yet"));
  if (s.quantization && s.metric.value_or(Metric::L2) != Metric::L2) {
    return Err(invalid("Quantization only supports L2 distance, got metric='" + o.metric_name.value_or("l2") + "'"));
  }
  return {};
}

// An existing database keeps its dimension and metric: asking for other
// ones is refused rather than silently ignored. Multi-vector databases
// compare their token dimension; their metric is their own.
StoreResult<void> check_matches_stored(const DatabaseOptions& o, const VectorStore& store) {
  if (o.multi_vector && !store.is_multi_vector())
    return Err(invalid("Cannot open existing single-vector database with multi_vector=True"));
  const std::uint64_t asked = o.store.dimensions;
  const std::uint64_t stored = store.is_multi_vector() ? store.token_dimension() : store.dimensions();
  if (asked != 0 && stored != 0 && asked != stored) {
    return Err(invalid("dimensions=" + std::to_string(asked) + " conflicts with the existing database's dimensions=" +
                       std::to_string(stored)));
  }
  if (o.store.metric && !store.is_multi_vector() && *o.store.metric != store.metric()) {
    return Err(invalid("metric='" + o.metric_name.value_or("") + "' conflicts with the existing database's metric='" +
                       std::string(store.metric().option_name()) + "'"));
  }
  return {};
}

StoreResult<VectorStore> build_multi_vector(const DatabaseOptions& o) {
  auto built = VectorStore::multi_vector(o.dimensions_or_default(), *o.multi_vector);
  if (!built) return Err(invalid(built.error().message()));
  return built;
}

StoreResult<VectorStore> build_single_vector(VectorStoreOptions options) {
  auto built = options.build();
  if (!built) return Err(invalid("Failed to create store: " + built.error().message()));
  return built;
}

}  // namespace

std::uint64_t DatabaseOptions::dimensions_or_default() const {
  return store.dimensions == 0 ? DEFAULT_DIMENSIONS : store.dimensions;
}

StoreResult<VectorStore> VectorStore::open_database(const std::string& path, DatabaseOptions options) {
  KELVARA_TRY(check_settings(options));
  VectorStoreOptions settings = options.store;
  settings.dimensions = options.dimensions_or_default();

  if (path == IN_MEMORY_PATH) {
    if (options.multi_vector) return build_multi_vector(options);
    return build_single_vector(std::move(settings));
  }

  const storage::DatabasePaths paths = storage::DatabasePaths::of(path);
  const storage::PathState at_path = storage::inspect(paths);
  if (at_path == storage::PathState::DataFileIsDirectory) {
    return Err(invalid("Cannot open '" + path + "': its data file '" + paths.data_file +
                       "' is a directory, not a kelvara data file"));
  }
  if (at_path == storage::PathState::NotADatabase) {
    // Opening it in memory would silently lose everything written.
    return Err(invalid("Cannot open '" + path + "': it exists and is neither a directory nor a kelvara data file"));
  }
  if (at_path == storage::PathState::Database) {
    // An existing data file keeps everything it stores; the settings were
    // only checked.
    auto opened = open(path);
    if (!opened) return opened;
    KELVARA_TRY(check_matches_stored(options, *opened));
    return opened;
  }
  if (options.multi_vector) {
    // The encoder's settings are checked before the data file exists.
    auto built = build_multi_vector(options);
    if (!built) return built;
    KELVARA_TRY(built->persist(path));
    return built;
  }

  // A new data file takes the graph settings of the older configuration
  // form where the arguments give none; only it reads them.
  if (options.config_error) return Err(invalid(*options.config_error));
  KELVARA_TRY(check_graph_settings(options.config_m, options.config_ef_construction, options.config_ef_search));
  if (!settings.m) settings.m = options.config_m;
  if (!settings.ef_construction) settings.ef_construction = options.config_ef_construction;
  if (!settings.ef_search) settings.ef_search = options.config_ef_search;
  if (at_path == storage::PathState::Missing) return open_with_options(path, settings);

  // A directory without a data file: the new data file gets every setting,
  // as at a path that does not exist yet (a log, graph or text index left
  // there without its data file is refused by the storage module).
  auto built = build_single_vector(std::move(settings));
  if (!built) return built;
  VectorStore store = std::move(built).value();
  KELVARA_TRY(store.persist(path));
  return store;
}

}  // namespace kelvara::store
