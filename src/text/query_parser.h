// The keyword query language of the text index, parsed into a small tree that
// text_index.cc turns into an engine query.
//
//   query   := clause*                         (clauses are OR-ed)
//   clause  := ["+" | "-"] [field ":"] atom    ("+" required, "-" excluded)
//   atom    := word | '"' phrase '"' | "(" query ")"
//   field   := "text" | "id"                   (a name of [A-Za-z_][A-Za-z0-9_]*)
//
// A word runs up to white space, a parenthesis or a double quote. Under
// "text" (the default field) a word or phrase is tokenized like a document:
// one token is a term, several a phrase, none no clause at all. Under "id" the
// word or the phrase's content is an exact id. A query whose clauses are all
// excluded is refused; a group made only of excluded clauses matches nothing.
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

// Deepest nesting of parentheses accepted; deeper input is a syntax error
// (the parser recurses once per level).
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

// Parses "query". Gives the top-level group (with no clauses when nothing in
// the query produced a term), or the description of the first problem found:
// "Syntax Error: {query}", "Field does not exist: '{name}'" or
// "Only excluding terms given".
Result<QueryNode, std::string> parse_query(std::string_view query);

}  // namespace kelvara::text
