// The crash harness's driver: opens (or creates) the databases, runs the seeded
// workload on it and reports on stdout, unbuffered, when each call starts
// ("S i") and when it is acknowledged ("A i"). Optionally stops the process
// with SIGKILL just before the Nth durable operation of one kind, and
// journals every durable operation for a power-loss replay.
//
//   kelvara_crash_driver DB SEED CALLS [OP NTH] [JOURNAL|torn]
//     OP: the operation number (io::Op) to stop at, -1 for none; "torn":
//     a stopped write writes part of its bytes before the kill.
//
// At a clean end it prints "C" and the count of each operation kind, then
// "D". A failed call prints "E i message" and exits with 3.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "crash/journal.h"
#include "crash/workload.h"
#include "io/fault.h"

namespace {

using namespace kelvara;

struct HookState {
  int stop_op = -1;
  std::uint64_t stop_nth = 0;
  int journal = -1;
  bool torn = false;  // a stopped write writes part of its bytes first
  std::uint64_t counts[io::OP_COUNT] = {};
};

io::Decision hook(void* ctx, const io::OpEvent& event) {
  auto* st = static_cast<HookState*>(ctx);
  const auto k = static_cast<std::size_t>(event.op);
  ++st->counts[k];
  if (static_cast<int>(k) == st->stop_op && st->counts[k] == st->stop_nth) {
    if (st->torn && event.op == io::Op::Write && event.length > 1) {
      io::Decision d;
      d.action = io::Decision::TornCrash;
      d.torn_bytes = 1 + (st->stop_nth * 2654435761u) % (event.length - 1);
      return d;
    }
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
  }
  if (st->journal >= 0) crash::journal_append(st->journal, event);
  return {};
}

// Joins its parts (operator+ on strings trips GCC 12's -Wrestrict).
template <typename... Parts>
std::string join(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

void say(const std::string& line) {
  std::string s = join(line, "\n");
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    const ssize_t w = ::write(1, p, left);
    if (w <= 0) ::_exit(120);
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DB SEED CALLS [OP NTH] [JOURNAL]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const auto calls = crash::generate(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
  static HookState state;
  if (argc >= 6) {
    state.stop_op = std::atoi(argv[4]);
    state.stop_nth = std::strtoull(argv[5], nullptr, 10);
  }
  if (argc >= 7 && std::string(argv[6]) == "torn") {
    state.torn = true;
  } else if (argc >= 7) {
    state.journal = ::open(argv[6], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (state.journal < 0) return 2;
  }
  io::set_fault_hook(&hook, &state);

  // A power-loss run keeps text search too: the text engine's own files
  // are not journalled, so the reopen finds the index gone or damaged and
  // must rebuild it from the records.
  // Odd seeds run the main database SQ8-quantized, so that kills land in
  // the saves of SQ8 graphs too.
  const bool sq8 = std::strtoull(argv[2], nullptr, 10) % 2 == 1;
  auto opened = crash::open_stores(path, /*text=*/true, sq8);
  if (!opened.ok()) {
    say(join("E -1 ", opened.error().message()));
    return 3;
  }
  crash::Stores stores = std::move(opened).value();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    say(join("S ", std::to_string(i)));
    const std::string err = crash::run(calls[i], stores, path);
    if (!err.empty()) {
      say(join("E ", std::to_string(i), " ", crash::kind_name(calls[i].kind), ": ", err));
      return 3;
    }
    say(join("A ", std::to_string(i)));
  }
  std::string counts = "C";
  for (auto c : state.counts) counts.append(" ").append(std::to_string(c));
  say(counts);
  say("D");
  return 0;
}
