// BM25 as the text index scores it: for each query term t in document d,
//   idf(t) * (K1 + 1) * tf / (tf + K1 * (1 - B + B * dl / avgdl))
// with idf(t) = ln(1 + (N - n + 0.5) / (n + 0.5)), N the number of documents,
// n the number holding t, tf the occurrences of t in d's text, dl the number
// of tokens of d's text and avgdl its mean over all documents. An id clause
// scores as a term that occurs once in a one-token field of average length,
// which reduces to idf(t). Arithmetic is in double; callers round the sum.
#pragma once

#include <cmath>
#include <cstdint>

namespace kelvara::text {

inline constexpr double BM25_K1 = 1.2;
inline constexpr double BM25_B = 0.75;

inline double bm25_idf(double doc_count, double term_doc_count) {
  return std::log(1.0 + (doc_count - term_doc_count + 0.5) / (term_doc_count + 0.5));
}

// One term's part, with the per-term constants folded once:
//   scale * tf / (tf + base + slope * dl)
// Non-decreasing in tf and non-increasing in dl, so (max tf, min dl) bounds
// every document's value from above.
struct Bm25TermScorer {
  double scale = 0.0;  // idf * (K1 + 1)
  double base = 0.0;   // K1 * (1 - B)
  double slope = 0.0;  // K1 * B / avgdl; 0 when avgdl is 0

  Bm25TermScorer() = default;
  Bm25TermScorer(double idf, double avgdl)
      : scale(idf * (BM25_K1 + 1.0)),
        base(BM25_K1 * (1.0 - BM25_B)),
        slope(avgdl > 0.0 ? BM25_K1 * BM25_B / avgdl : 0.0) {}

  double operator()(double tf, double dl) const { return scale * tf / (tf + base + slope * dl); }
};

inline double bm25_term(double idf, double tf, double dl, double avgdl) {
  return Bm25TermScorer(idf, avgdl)(tf, dl);
}

}  // namespace kelvara::text
