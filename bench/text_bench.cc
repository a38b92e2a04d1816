// Text index benchmark driver, run by text_compare.py (which measures bm25s
// on the same tokens in the same run).
//
//   bench_text tokens <corpus> <tokens_out>
//       writes the tokens of each corpus line, space-separated, one line each
//   bench_text run <corpus> <queries> <work_dir> [repeats]
//       indexes every corpus line (id = line number) into a fresh on-disk
//       index under work_dir, then runs every query single-threaded for the
//       top 10, "repeats" times; writes work_dir/ours.tsv (per query: id and
//       score pairs, tab-separated) and prints one JSON line of figures.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "text/text_index.h"
#include "text/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(2);
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int run(const std::string& corpus_path, const std::string& queries_path, const std::string& work, int repeats) {
  using kelvara::text::TextIndex;
  auto corpus = read_lines(corpus_path);
  auto queries = read_lines(queries_path);
  std::filesystem::remove_all(work + "/text_index");

  auto start = Clock::now();
  auto opened = TextIndex::open(work + "/text_index");
  if (!opened.ok()) {
    std::cerr << opened.error().message() << "\n";
    return 1;
  }
  TextIndex index = std::move(opened).value();
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    if (!index.index_document(std::to_string(i), corpus[i]).ok()) return 1;
  }
  if (auto c = index.commit(); !c.ok()) {
    std::cerr << c.error().message() << "\n";
    return 1;
  }
  double index_seconds = seconds_since(start);

  std::vector<std::vector<kelvara::text::TextHit>> results(queries.size());
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    auto t0 = Clock::now();
    for (std::size_t q = 0; q < queries.size(); ++q) {
      auto hits = index.search(queries[q], 10);
      if (!hits.ok()) {
        std::cerr << hits.error().message() << "\n";
        return 1;
      }
      if (r == 0) results[q] = std::move(hits).value();
    }
    best = std::min(best, seconds_since(t0));
  }

  std::ofstream out(work + "/ours.tsv");
  for (const auto& hits : results) {
    for (std::size_t i = 0; i < hits.size(); ++i) {
      out << (i ? "\t" : "") << hits[i].id << "\t" << hits[i].score;
    }
    out << "\n";
  }
  std::printf("{\"docs\": %zu, \"queries\": %zu, \"index_seconds\": %.4f, \"qps\": %.1f, \"writer_threads\": %zu}\n",
              corpus.size(), queries.size(), index_seconds, static_cast<double>(queries.size()) / best,
              index.writer_threads());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tokens" && argc == 4) {
    std::ofstream out(argv[3]);
    for (const auto& line : read_lines(argv[2])) {
      bool first = true;
      for (const auto& token : kelvara::text::tokenize(line)) {
        out << (first ? "" : " ") << token;
        first = false;
      }
      out << "\n";
    }
    return 0;
  }
  if (mode == "run" && (argc == 5 || argc == 6)) {
    return run(argv[2], argv[3], argv[4], argc == 6 ? std::atoi(argv[5]) : 3);
  }
  std::cerr << "usage: bench_text tokens <corpus> <out> | run <corpus> <queries> <work_dir> [repeats]\n";
  return 2;
}
