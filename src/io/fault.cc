/*
 * Keeps one process-wide hook and its context in two atomics, and supplies a ready-made hook that
 * counts, records and refuses operations. An event reaches consult_hook, which passes it to the
 * installed function; for an injector that is the static hook, which forwards to decide. The
 * injector's mutex guards its target, counts and record, since operations may come from several
 * threads.
 */
#include "io/fault.h"

#include <signal.h>
#include <unistd.h>

namespace kelvara::io {

namespace detail {
std::atomic<FaultHook> g_hook{nullptr};
namespace {
std::atomic<void*> g_context{nullptr};
}

Decision consult_hook(const OpEvent& event) {
  // Acquire pairs with the release store in set_fault_hook: a thread that sees the new hook also
  // sees the context stored before it.
  FaultHook hook = g_hook.load(std::memory_order_acquire);
  if (hook == nullptr) return {};
  return hook(g_context.load(std::memory_order_acquire), event);
}

void set_context(void* context) { g_context.store(context, std::memory_order_release); }
}  // namespace detail

std::string_view op_name(Op op) {
  switch (op) {
    case Op::Write: return "write";
    case Op::Sync: return "sync";
    case Op::SyncDir: return "syncdir";
    case Op::Rename: return "rename";
    case Op::Truncate: return "truncate";
    case Op::Create: return "create";
    case Op::Unlink: return "unlink";
    case Op::Mkdir: return "mkdir";
    case Op::Link: return "link";
  }
  return "?";
}

void set_fault_hook(FaultHook hook, void* context) {
  detail::set_context(context);
  detail::g_hook.store(hook, std::memory_order_release);
}

void clear_fault_hook() {
  detail::g_hook.store(nullptr, std::memory_order_release);
  detail::set_context(nullptr);
}

FaultInjector::~FaultInjector() { uninstall(); }

void FaultInjector::install() {
  set_fault_hook(&FaultInjector::hook, this);
  installed_ = true;
}

void FaultInjector::uninstall() {
  // The flag keeps an injector that was not installed from clearing someone else's hook when it is
  // destroyed.
  if (installed_) clear_fault_hook();
  installed_ = false;
}

void FaultInjector::fail_at(Op op, std::uint64_t nth, int error, bool sticky) {
  std::lock_guard<std::mutex> lock(mutex_);
  target_op_ = op;
  target_nth_ = nth;
  error_ = error;
  sticky_ = sticky;
  crash_ = false;
}

void FaultInjector::crash_at(Op op, std::uint64_t nth) {
  std::lock_guard<std::mutex> lock(mutex_);
  target_op_ = op;
  target_nth_ = nth;
  crash_ = true;
  sticky_ = false;
}

void FaultInjector::only_paths_containing(std::string fragment) {
  std::lock_guard<std::mutex> lock(mutex_);
  fragment_ = std::move(fragment);
}

void FaultInjector::record_data(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  record_data_ = on;
}

std::vector<OpEvent> FaultInjector::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::uint64_t FaultInjector::count(Op op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_[static_cast<int>(op)];
}

void FaultInjector::clear_events() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

Decision FaultInjector::hook(void* self, const OpEvent& event) {
  return static_cast<FaultInjector*>(self)->decide(event);
}

Decision FaultInjector::decide(const OpEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Matching the target as well lets a rename or link into a matching path count.
  const bool counted = fragment_.empty() || event.path.find(fragment_) != std::string::npos ||
                       event.target.find(fragment_) != std::string::npos;
  if (counted) {
    // Counts run on from construction; fail_at does not reset them. With 3 syncs already counted,
    // a target of 5 hits the second matching sync from now.
    const std::uint64_t n = ++counts_[static_cast<int>(event.op)];
    if (target_nth_ != 0 && event.op == target_op_ && (n == target_nth_ || (sticky_ && n > target_nth_))) {
      if (crash_) return {Decision::Crash, 0, 0};
      return {Decision::Fail, error_, 0};
    }
  }
  OpEvent& recorded = events_.emplace_back(event);
  // The span is valid only during the call, so the kept event drops it; any copy is taken from the
  // caller's event.
  recorded.bytes = {};
  if (record_data_) recorded.data.assign(event.bytes.begin(), event.bytes.end());
  return {};
}

}  // namespace kelvara::io
