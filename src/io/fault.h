// The one seam of the file layer: every durable operation (write, sync of a
// file or a directory, rename, hard link, truncate, file creation, unlink,
// mkdir) asks a
// process-wide hook first. With no hook installed the cost is one relaxed
// atomic load. Tests install a hook to make the Nth operation fail, to stop
// the process there (as a crash would), and to record the order of durable
// effects; a power-loss simulation replays the record and drops what was
// never synced.
//
// Thread safety: install/remove the hook while no file operation runs; the
// hook itself is called from whatever thread does the operation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::io {

enum class Op : std::uint8_t {
  Write,     // bytes written to a file (path, offset, length)
  Sync,      // fsync of a file
  SyncDir,   // fsync of a directory
  Rename,    // path -> target
  Truncate,  // file length set to `offset`
  Create,    // a file opened with O_CREAT
  Unlink,
  Mkdir,
  Link,      // a second name for path's file: path -> target
};
// The number of kinds of Op (tables indexed by Op have this many entries).
inline constexpr std::size_t OP_COUNT = static_cast<std::size_t>(Op::Link) + 1;

std::string_view op_name(Op op);

struct OpEvent {
  Op op;
  std::string path;    // the file or directory acted on (rename, link: the source)
  std::string target;  // rename and link only: the destination
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // Write only: the bytes, valid during the hook call (a recorder that
  // replays writes later copies them; see FaultInjector::record_data).
  std::span<const std::uint8_t> bytes;
  // Filled by FaultInjector::record_data: a copy of `bytes`.
  std::vector<std::uint8_t> data;
};

// What the hook decides for one operation.
struct Decision {
  enum Action : std::uint8_t {
    Proceed,
    Fail,   // the operation is not done and fails with `error` (an errno)
    Crash,  // the process ends at once with SIGKILL, before the operation
    // Write only: the first `torn_bytes` bytes are written, then SIGKILL.
    TornCrash,
  };
  Action action = Proceed;
  int error = 0;
  std::uint64_t torn_bytes = 0;
};

// A hook is a plain function with a context pointer: no allocation, no
// ownership; the context must outlive its installation.
using FaultHook = Decision (*)(void* context, const OpEvent& event);

void set_fault_hook(FaultHook hook, void* context);
void clear_fault_hook();

namespace detail {
extern std::atomic<FaultHook> g_hook;
Decision consult_hook(const OpEvent& event);
}  // namespace detail

// Called by the file layer before each durable operation.
inline bool fault_hook_installed() { return detail::g_hook.load(std::memory_order_relaxed) != nullptr; }

// A ready-made hook: counts operations, fails or crashes at the Nth of a
// chosen kind (1-based; 0 disables), and records every operation it let
// through. Install with `install()`; the destructor uninstalls it.
class FaultInjector {
 public:
  FaultInjector() = default;
  ~FaultInjector();
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  void install();
  void uninstall();

  // The `nth` operation of kind `op` fails with `error` (and, with
  // `sticky`, every later one of that kind too).
  void fail_at(Op op, std::uint64_t nth, int error, bool sticky = false);
  // The process is killed at the `nth` operation of kind `op` (before it).
  void crash_at(Op op, std::uint64_t nth);
  // Only operations whose path contains `fragment` are counted and failed
  // (empty: all). Recording covers all.
  void only_paths_containing(std::string fragment);
  // Recorded writes keep a copy of their bytes (for replaying what reached
  // the disk, e.g. to simulate a power loss that drops unsynced writes).
  void record_data(bool on);

  std::vector<OpEvent> events() const;
  std::uint64_t count(Op op) const;
  void clear_events();

 private:
  static Decision hook(void* self, const OpEvent& event);
  Decision decide(const OpEvent& event);

  mutable std::mutex mutex_;  // guards everything below
  Op target_op_ = Op::Write;
  std::uint64_t target_nth_ = 0;
  int error_ = 0;
  bool sticky_ = false;
  bool crash_ = false;
  std::string fragment_;
  bool record_data_ = false;
  std::uint64_t counts_[OP_COUNT] = {};
  std::vector<OpEvent> events_;
  bool installed_ = false;
};

}  // namespace kelvara::io
