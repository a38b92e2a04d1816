#include "text/query_parser.h"

#include <string>
#include <utility>

#include "text/tokenizer.h"

namespace kelvara::text {

namespace {

constexpr std::string_view ONLY_EXCLUDING = "Only excluding terms given";

class Parser {
 public:
  explicit Parser(std::string_view query) : q_(query) {}

  Result<QueryNode, QueryParseError> run() {
    QueryNode root;
    if (!parse_group(root, 0, Field::Text, /*nested=*/false)) return Err(std::move(failure_));
    if (!root.clauses.empty() && all_excluded(root)) {
      return Err(QueryParseError{std::string(ONLY_EXCLUDING), 0});
    }
    return root;
  }

 private:
  enum class Field { Text, Id };

  bool fail(std::string description, std::size_t at) {
    failure_ = {std::move(description), at};
    return false;
  }

  static bool all_excluded(const QueryNode& group) {
    for (const auto& c : group.clauses) {
      if (c.occur != Occur::MustNot) return false;
    }
    return true;
  }

  bool at_end() const { return pos_ >= q_.size(); }

  void skip_white_space() {
    while (pos_ < q_.size()) {
      std::size_t p = pos_;
      if (!is_white_space(next_code_point(q_, p))) return;
      pos_ = p;
    }
  }

  bool white_space_at(std::size_t at) const {
    std::size_t p = at;
    return is_white_space(next_code_point(q_, p));
  }

  // Whether the code point at "at" ends a word.
  bool word_boundary(std::size_t at) const {
    if (at >= q_.size()) return true;
    char c = q_[at];
    if (c == '(' || c == ')' || c == '"') return true;
    return white_space_at(at);
  }

  // Whether an atom that an operator or a field prefix can apply to starts
  // at "at": a word (anything but white space, a parenthesis, a quote or
  // another operator), a quote or a "(".
  bool atom_starts(std::size_t at) const {
    if (at >= q_.size()) return false;
    char c = q_[at];
    if (c == '(' || c == '"') return true;
    if (c == ')' || c == '+' || c == '-') return false;
    return !white_space_at(at);
  }

  // Parses clauses into "group" until the end of the query or, in a nested
  // group, a ")" (left unconsumed). A ")" at the top level is punctuation.
  bool parse_group(QueryNode& group, std::size_t depth, Field field, bool nested) {
    group.kind = QueryNode::Kind::Group;
    for (;;) {
      skip_white_space();
      if (at_end()) return true;
      const char c = q_[pos_];
      if (c == ')') {
        if (nested) return true;
        ++pos_;
        continue;
      }
      Occur occur = Occur::Should;
      if (c == '+' || c == '-') {
        if (!atom_starts(pos_ + 1)) {
          // Punctuation: a sign before white space, the end, a ")" or
          // another sign ("GHC - profiling", "--verbose" reads "verbose").
          while (pos_ < q_.size() && (q_[pos_] == '+' || q_[pos_] == '-')) ++pos_;
          continue;
        }
        occur = c == '+' ? Occur::Must : Occur::MustNot;
        ++pos_;
      }
      QueryNode node;
      const std::size_t atom_start = pos_;
      if (!parse_atom(node, depth, field)) return false;
      if (node.kind == QueryNode::Kind::Group && node.clauses.empty()) continue;
      // A group of excluded clauses alone is refused as the whole query
      // is: it would exclude from nothing.
      if (node.kind == QueryNode::Kind::Group && all_excluded(node)) return fail(std::string(ONLY_EXCLUDING), atom_start);
      group.clauses.push_back({occur, std::move(node)});
    }
  }

  // Reads a "text:" or "id:" prefix at pos_ that an atom follows directly,
  // leaving pos_ after the colon; anything else is left to the word.
  void parse_field(Field& field) {
    for (auto [name, named] : {std::pair{std::string_view("text:"), Field::Text},
                               std::pair{std::string_view("id:"), Field::Id}}) {
      if (q_.substr(pos_, name.size()) == name && atom_starts(pos_ + name.size())) {
        field = named;
        pos_ += name.size();
        return;
      }
    }
  }

  bool parse_atom(QueryNode& node, std::size_t depth, Field field) {
    parse_field(field);
    const char c = q_[pos_];
    if (c == '(') {
      if (depth + 1 > MAX_QUERY_DEPTH) {
        return fail("Parentheses nested too deep: at most " + std::to_string(MAX_QUERY_DEPTH) + " levels", pos_);
      }
      ++pos_;
      if (!parse_group(node, depth + 1, field, /*nested=*/true)) return false;
      if (!at_end()) ++pos_;  // ")"; an unclosed group ends with the query
      return true;
    }
    if (c == '"') {
      std::size_t close = q_.find('"', pos_ + 1);
      if (close == std::string_view::npos) close = q_.size();  // runs to the end
      make_leaf(node, q_.substr(pos_ + 1, close - pos_ - 1), field);
      pos_ = close < q_.size() ? close + 1 : close;
      return true;
    }
    std::size_t start = pos_;
    while (!word_boundary(pos_)) {
      std::size_t p = pos_;
      next_code_point(q_, p);
      pos_ = p;
    }
    make_leaf(node, q_.substr(start, pos_ - start), field);
    return true;
  }

  static void make_leaf(QueryNode& node, std::string_view value, Field field) {
    if (field == Field::Id) {
      node.kind = QueryNode::Kind::Id;
      node.id = std::string(value);
      return;
    }
    node.tokens = tokenize(value);
    if (node.tokens.empty()) {
      node.kind = QueryNode::Kind::Group;  // no clause
    } else {
      node.kind = node.tokens.size() == 1 ? QueryNode::Kind::Term : QueryNode::Kind::Phrase;
    }
  }

  std::string_view q_;
  std::size_t pos_ = 0;
  QueryParseError failure_;
};

}  // namespace

Result<QueryNode, QueryParseError> parse_query(std::string_view query) { return Parser(query).run(); }

}  // namespace kelvara::text
