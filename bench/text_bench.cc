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
//   bench_text long <corpus> <docs> <index_dir | :memory:> <words>...
//       indexes the first <docs> corpus lines (repeated when the corpus is
//       shorter) into a fresh index (on disk, or in memory), then times one query of each number of <words>
//       (words drawn from the corpus, seeded), plain and as a phrase, best
//       of 3; prints one JSON line per query.
//   bench_text threads <corpus> <docs> <queries> <threads>
//       indexes the first <docs> corpus lines in memory, then runs every
//       query (top 10) on one thread and on <threads> threads (each thread a
//       share of the queries), alternating, best of 3; prints one JSON line:
//       queries per second of each and their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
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

int run_long(const std::string& corpus_path, std::size_t docs, const std::string& dir,
             const std::vector<std::size_t>& lengths) {
  using kelvara::text::TextIndex;
  auto corpus = read_lines(corpus_path);
  if (dir != ":memory:") std::filesystem::remove_all(dir);
  auto opened = dir == ":memory:"
                    ? TextIndex::open_in_memory_with_config(kelvara::text::TextSearchConfig::default_config())
                    : TextIndex::open(dir);
  if (!opened.ok()) return 1;
  TextIndex index = std::move(opened).value();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < docs; ++i) {
    if (!index.index_document(std::to_string(i), corpus[i % corpus.size()]).ok()) return 1;
  }
  if (!index.commit().ok()) return 1;
  std::printf("{\"docs\": %zu, \"index_seconds\": %.4f}\n", docs, seconds_since(start));
  std::vector<std::string> words;
  for (std::size_t i = 0; i < corpus.size() && words.size() < 200000; ++i) {
    for (auto& t : kelvara::text::tokenize(corpus[i])) words.push_back(std::move(t));
  }
  std::mt19937_64 rng(1);
  for (std::size_t n : lengths) {
    std::string query;
    for (std::size_t w = 0; w < n; ++w) query.append(w ? " " : "").append(words[rng() % words.size()]);
    for (bool phrase : {false, true}) {
      const std::string q = phrase ? "\"" + query + "\"" : query;
      double best = 1e300;
      std::size_t hits = 0;
      for (int r = 0; r < 3; ++r) {
        auto t0 = Clock::now();
        auto found = index.search(q, 10);
        best = std::min(best, seconds_since(t0));
        if (!found.ok()) {
          std::cerr << found.error().message() << "\n";
          return 1;
        }
        hits = found->size();
      }
      std::printf("{\"docs\": %zu, \"words\": %zu, \"bytes\": %zu, \"phrase\": %s, \"ms\": %.2f, \"hits\": %zu}\n",
                  docs, n, q.size(), phrase ? "true" : "false", best * 1e3, hits);
    }
  }
  return 0;
}

int run_threads(const std::string& corpus_path, std::size_t docs, const std::string& queries_path,
                std::size_t threads) {
  using kelvara::text::TextIndex;
  auto corpus = read_lines(corpus_path);
  auto queries = read_lines(queries_path);
  auto opened = TextIndex::open_in_memory_with_config(kelvara::text::TextSearchConfig::default_config());
  if (!opened.ok()) return 1;
  TextIndex index = std::move(opened).value();
  for (std::size_t i = 0; i < docs; ++i) {
    if (!index.index_document(std::to_string(i), corpus[i % corpus.size()]).ok()) return 1;
  }
  if (!index.commit().ok()) return 1;
  bool failed = false;
  auto share = [&](std::size_t first, std::size_t step) {
    for (std::size_t q = first; q < queries.size(); q += step) {
      if (!index.search(queries[q], 10).ok()) failed = true;
    }
  };
  double one = 1e300, many = 1e300;
  for (int r = 0; r < 3; ++r) {
    auto t0 = Clock::now();
    share(0, 1);
    one = std::min(one, seconds_since(t0));
    t0 = Clock::now();
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(share, t, threads);
    for (auto& t : pool) t.join();
    many = std::min(many, seconds_since(t0));
  }
  if (failed) return 1;
  const double n = static_cast<double>(queries.size());
  std::printf("{\"docs\": %zu, \"queries\": %zu, \"qps_1\": %.1f, \"threads\": %zu, \"qps_n\": %.1f, \"ratio\": %.2f}\n",
              docs, queries.size(), n / one, threads, n / many, one / many);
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
  if (mode == "long" && argc >= 6) {
    std::vector<std::size_t> lengths;
    for (int i = 5; i < argc; ++i) lengths.push_back(static_cast<std::size_t>(std::atoll(argv[i])));
    return run_long(argv[2], static_cast<std::size_t>(std::atoll(argv[3])), argv[4], lengths);
  }
  if (mode == "threads" && argc == 6) {
    return run_threads(argv[2], static_cast<std::size_t>(std::atoll(argv[3])), argv[4],
                       static_cast<std::size_t>(std::atoll(argv[5])));
  }
  std::cerr << "usage: bench_text tokens <corpus> <out> | run <corpus> <queries> <work_dir> [repeats]\n";
  return 2;
}
