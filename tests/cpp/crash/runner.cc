// The crash harness's runner.
//
//   kelvara_crash_runner kill  TRIALS [SEED] [CALLS]   SIGKILL at a random instant
//   kelvara_crash_runner seam  TRIALS [SEED] [CALLS]   SIGKILL at the Nth durable operation
//   kelvara_crash_runner power TRIALS [SEED] [CALLS]   as seam, then drop all that was never synced
//   kelvara_crash_runner damage STRIDE [SEED] [RECORDS] the damaged-file campaign (damage.cc)
//
// Each trial runs the driver (next to this binary) on a fresh database,
// kills it, reopens the database and checks it against the model of the
// acknowledged calls (see check.h). Prints the figures and exits non-zero
// when any open failed, any acknowledged write was lost, anything phantom
// appeared or any other check failed. KELVARA_CRASH_KEEP=1 keeps the
// directory of a failing trial.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash/check.h"
#include "crash/damage.h"
#include "crash/journal.h"
#include "crash/workload.h"

extern char** environ;

namespace kelvara::crash {
namespace {

namespace fs = std::filesystem;

struct DriverRun {
  std::size_t acked = 0;  // calls acknowledged (always a prefix)
  bool in_flight = false;
  bool done = false;
  std::string error;  // "E" line
  std::uint64_t counts[io::OP_COUNT] = {};
  int status = 0;
};

fs::path driver_path() { return fs::read_symlink("/proc/self/exe").parent_path() / "kelvara_crash_driver"; }

// Runs the driver; with `kill_after` set, SIGKILLs it after that long.
DriverRun run_driver(const std::vector<std::string>& args, std::optional<std::chrono::microseconds> kill_after) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::string exe = driver_path().string();
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (kill_after) {
    std::this_thread::sleep_for(*kill_after);
    ::kill(pid, SIGKILL);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fds[0]);
  DriverRun run;
  ::waitpid(pid, &run.status, 0);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line[0] == 'S') {
      run.in_flight = true;
    } else if (line[0] == 'A') {
      run.acked = std::stoul(line.substr(2)) + 1;
      run.in_flight = false;
    } else if (line[0] == 'E') {
      run.error = line;
    } else if (line[0] == 'C') {
      std::istringstream c(line.substr(1));
      for (auto& n : run.counts) c >> n;
    } else if (line[0] == 'D') {
      run.done = true;
    }
  }
  return run;
}

struct Figures {
  std::size_t trials = 0;
  std::size_t killed_mid_run = 0;
  std::size_t open_failed = 0;
  std::size_t lost = 0;
  std::size_t phantom = 0;
  std::size_t partial = 0;
  std::size_t not_rank1 = 0;
  std::size_t filter_mismatch = 0;
  std::size_t text_mismatch = 0;
  std::size_t reopen_differs = 0;
  std::size_t driver_errors = 0;
  std::size_t in_flight_present = 0;
  std::map<std::string, std::size_t> kill_points;  // per operation kind, or per call kind
  std::size_t failures() const {
    return open_failed + lost + phantom + partial + not_rank1 + filter_mismatch + text_mismatch + reopen_differs +
           driver_errors;
  }
};

void print(const std::string& mode, const Figures& f) {
  std::printf("crash harness: %s\n", mode.c_str());
  std::printf("  trials %zu (killed before the end: %zu)\n", f.trials, f.killed_mid_run);
  std::printf("  kill points:");
  for (const auto& [k, n] : f.kill_points) std::printf(" %s=%zu", k.c_str(), n);
  std::printf("\n  opens that failed %zu, acknowledged writes lost %zu, phantom records %zu\n", f.open_failed, f.lost,
              f.phantom);
  std::printf("  partial in-flight calls %zu, in-flight calls found applied %zu\n", f.partial, f.in_flight_present);
  std::printf("  not found at rank 1 %zu, filter count mismatches %zu, text answers unlike a rebuild from the records %zu, second "
              "reopen differs %zu, driver errors %zu\n",
              f.not_rank1, f.filter_mismatch, f.text_mismatch, f.reopen_differs, f.driver_errors);
  std::fflush(stdout);
}

int run_campaign(const std::string& mode, std::size_t trials, std::uint64_t seed0, std::size_t ncalls) {
  const fs::path base = fs::temp_directory_path() / ("kelvara_crash_" + std::to_string(::getpid()));
  fs::remove_all(base);
  const bool keep = std::getenv("KELVARA_CRASH_KEEP") != nullptr;
  std::mt19937_64 rng(seed0 ^ 0x9e3779b97f4a7c15ull);
  Figures fig;
  std::size_t reported = 0;
  // Several kill points share one seed's dry run (it gives the counts of
  // durable operations to pick from).
  constexpr std::size_t POINTS_PER_SEED = 4;
  std::uint64_t seed = seed0;
  std::vector<Call> calls;
  DriverRun dry;
  long whole_run_us = 400000;
  for (std::size_t t = 0; t < trials; ++t) {
    const fs::path dir = base / ("t" + std::to_string(t));
    fs::create_directories(dir);
    const std::string db = (dir / "db").string();
    if (t % POINTS_PER_SEED == 0 || mode == "kill") {
      seed = seed0 + t;
      calls = generate(seed, ncalls);
      if (mode != "kill") {
        const fs::path dry_dir = base / "dry";
        fs::remove_all(dry_dir);
        fs::create_directories(dry_dir);
        dry = run_driver({(dry_dir / "db").string(), std::to_string(seed), std::to_string(ncalls)}, std::nullopt);
        if (!dry.done) {
          ++fig.driver_errors;
          std::printf("seed %llu: the run without a kill failed: %s\n", static_cast<unsigned long long>(seed),
                      dry.error.c_str());
        }
      }
    }
    if (mode != "kill" && !dry.done) continue;
    DriverRun run;
    std::string point;
    if (mode == "kill") {
      // Uniform over the length of a whole run (learnt from the runs that
      // ended before the kill).
      const auto us = std::chrono::microseconds(std::uniform_int_distribution<long>(0, whole_run_us)(rng));
      const auto t0 = std::chrono::steady_clock::now();
      run = run_driver({db, std::to_string(seed), std::to_string(ncalls)}, us);
      if (run.done) {
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
        whole_run_us = (whole_run_us * 3 + took.count()) / 4;
      }
      point = run.done ? "after the end" : run.in_flight ? kind_name(calls[run.acked].kind) : "between calls";
    } else {
      std::vector<int> kinds;
      for (int k = 0; k < static_cast<int>(io::OP_COUNT); ++k)
        if (dry.counts[k] > 0) kinds.push_back(k);
      const int op = kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(rng)];
      const auto nth = std::uniform_int_distribution<std::uint64_t>(1, dry.counts[op])(rng);
      std::vector<std::string> args = {db, std::to_string(seed), std::to_string(ncalls), std::to_string(op),
                                       std::to_string(nth)};
      const std::string journal = (dir / "journal").string();
      if (mode == "power") args.push_back(journal);
      point = std::string(io::op_name(static_cast<io::Op>(op)));
      // Half the stopped writes leave part of their bytes behind.
      if (mode == "seam" && static_cast<io::Op>(op) == io::Op::Write && (rng() & 1) != 0) {
        args.push_back("torn");
        point += " (torn)";
      }
      run = run_driver(args, std::nullopt);
      if (mode == "power") {
        // The journal lives beside the database; read it before the
        // directory is rebuilt.
        auto events = read_journal(journal);
        fs::remove(journal);
        reconstruct(events, dir);
      }
    }
    ++fig.trials;
    ++fig.kill_points[point];
    if (!run.done) ++fig.killed_mid_run;
    if (!run.error.empty()) {
      ++fig.driver_errors;
      if (reported++ < 10) std::printf("trial %zu seed %llu: %s\n", t, static_cast<unsigned long long>(seed), run.error.c_str());
      continue;
    }
    Model acked;
    for (std::size_t i = 0; i < run.acked; ++i) apply_call(calls[i], acked);
    std::optional<Model> flight;
    if (run.in_flight && run.acked < calls.size()) {
      flight = acked;
      apply_call(calls[run.acked], *flight);
    }
    const Verdict v = check_database(db, acked, flight ? &*flight : nullptr);
    fig.open_failed += v.open_failed;
    fig.lost += v.lost;
    fig.phantom += v.phantom;
    fig.partial += v.partial;
    fig.not_rank1 += v.not_rank1 > 0;
    fig.filter_mismatch += v.filter_mismatch > 0;
    fig.text_mismatch += v.text_mismatch > 0;
    fig.reopen_differs += v.reopen_differs;
    fig.in_flight_present += v.ok() && v.in_flight_applied;
    if (!v.ok()) {
      if (reported++ < 10)
        std::printf("trial %zu seed %llu point %s (acked %zu%s): %s  [dir %s]\n", t,
                    static_cast<unsigned long long>(seed), point.c_str(), run.acked,
                    run.in_flight ? (std::string(", in flight ") + kind_name(calls[run.acked].kind)).c_str() : "",
                    v.detail.c_str(), dir.c_str());
      if (keep) continue;
    }
    fs::remove_all(dir);
  }
  if (!keep || fig.failures() == 0) fs::remove_all(base);
  print(mode, fig);
  return fig.failures() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kelvara::crash

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s kill|seam|power TRIALS [SEED] [CALLS]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::size_t trials = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  const std::size_t calls = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 40;
  if (mode == "damage") {
    // kelvara_crash_runner damage STRIDE [SEED] [RECORDS]
    return kelvara::crash::run_damage_campaign(trials == 0 ? 1 : trials, argc > 4 ? calls : 12, seed);
  }
  if (mode == "kill" || mode == "seam" || mode == "power") return kelvara::crash::run_campaign(mode, trials, seed, calls);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
