// The keyword query language of the text index, parsed into a small tree that
// text_index.cc evaluates.
//
//   query   := clause*                         (clauses are OR-ed)
//   clause  := ["+" | "-"] [field ":"] atom    ("+" required, "-" excluded)
//   atom    := word | '"' phrase '"' | "(" query ")"
//   field   := "text" | "id"
//
// Any text is a query: what does not fit the grammar is read as plain words.
//  - "+" or "-" is an operator only when a word, a quote or a "(" follows it
//    directly; otherwise it is punctuation, and so is a run of signs
//    ("GHC - profiling", "C(++)", "--verbose" is the word "verbose").
//  - "name:" is a field prefix only for "text" and "id" and only when a word,
//    a quote or a "(" follows the colon directly; otherwise the colon belongs
//    to the word ("Library: httplib2", "LWP::UserAgent", "12:30").
//  - A quote without its closing quote runs to the end of the query, a "("
//    without its ")" closes at the end, and a ")" without its "(" is
//    punctuation.
// A word runs up to white space, a parenthesis or a double quote. Under
// "text" (the default field) a word or phrase is tokenized like a document:
// one token is a term, several a phrase, none no clause at all. Under "id" the
// word or the phrase's content is an exact id. The same rule holds for the
// query and for every group in it, at any depth: clauses that are all
// excluded are refused (they would exclude from nothing), so "-apple",
// "(-apple)", "+(-apple)" and "red (-apple)" are refused alike.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace kelvara::text {

// Longest query accepted, in bytes (about ten thousand words of English):
// far above what people type, and low enough that a query's cost stays
// small. A longer one is refused before it is parsed.
inline constexpr std::size_t MAX_QUERY_BYTES = 65536;

// Deepest nesting of parentheses accepted: 64 levels parse, a 65th "(" is
// refused (the parser recurses once per level).
inline constexpr std::size_t MAX_QUERY_DEPTH = 64;

enum class Occur { Should, Must, MustNot };

struct QueryNode {
  enum class Kind {
    Term,     // tokens[0] in "text"
    Phrase,   // tokens, adjacent and in order, in "text"
    Id,       // id, exactly
    Group,    // clauses
    Nothing,  // matches no document
  };
  struct Clause;

  Kind kind = Kind::Nothing;
  std::vector<std::string> tokens;
  std::string id;
  std::vector<Clause> clauses;
};

struct QueryNode::Clause {
  Occur occur = Occur::Should;
  QueryNode node;
};

// Why a query was refused, and the byte offset in it where that was found.
struct QueryParseError {
  std::string description;
  std::size_t position = 0;
};

// Parses "query". Gives the top-level group (with no clauses when nothing in
// the query produced a term), or the first problem found: "Parentheses
// nested too deep: at most 64 levels" (at the "(" that goes too deep) or
// "Only excluding terms given" (at 0 for the query, at the start of a
// group for a group).
Result<QueryNode, QueryParseError> parse_query(std::string_view query);

}  // namespace kelvara::text
