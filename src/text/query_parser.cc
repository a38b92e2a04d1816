#include "text/query_parser.h"

#include <utility>

#include "text/tokenizer.h"

namespace kelvara::text {

namespace {

class Parser {
 public:
  explicit Parser(std::string_view query) : q_(query) {}

  Result<QueryNode, std::string> run() {
    QueryNode root;
    if (auto f = parse_group(root, 0, Field::Text); !f.empty()) return Err(std::move(f));
    if (pos_ < q_.size()) return Err(syntax_error());  // a stray ")"
    if (!root.clauses.empty() && all_excluded(root)) {
      return Err(std::string("Only excluding terms given"));
    }
    return root;
  }

 private:
  enum class Field { Text, Id };

  std::string syntax_error() const { return "Syntax Error: " + std::string(q_); }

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

  // Whether the code point at "at" ends a word.
  bool word_boundary(std::size_t at) const {
    if (at >= q_.size()) return true;
    char c = q_[at];
    if (c == '(' || c == ')' || c == '"') return true;
    std::size_t p = at;
    return is_white_space(next_code_point(q_, p));
  }

  // Parses clauses into "group" until the end of the query or a ")" (left
  // unconsumed). Returns an empty string on success, else the description.
  std::string parse_group(QueryNode& group, std::size_t depth, Field field) {
    group.kind = QueryNode::Kind::Group;
    for (;;) {
      skip_white_space();
      if (at_end() || q_[pos_] == ')') return {};
      Occur occur = Occur::Should;
      if (q_[pos_] == '+' || q_[pos_] == '-') {
        occur = q_[pos_] == '+' ? Occur::Must : Occur::MustNot;
        ++pos_;
        if (word_boundary(pos_) && (at_end() || (q_[pos_] != '(' && q_[pos_] != '"'))) {
          return syntax_error();
        }
        if (q_[pos_] == '+' || q_[pos_] == '-') return syntax_error();
      }
      QueryNode node;
      if (auto f = parse_atom(node, depth, field); !f.empty()) return f;
      if (node.kind == QueryNode::Kind::Group && node.clauses.empty()) continue;
      if (node.kind == QueryNode::Kind::Group && all_excluded(node)) {
        node = QueryNode{};  // Kind::Nothing
      }
      if (node.kind == QueryNode::Kind::Nothing && occur != Occur::Must) continue;
      group.clauses.push_back({occur, std::move(node)});
    }
  }

  // Reads an optional "name:" prefix at pos_. Leaves pos_ after the colon.
  std::string parse_field(Field& field, bool& has_field) {
    has_field = false;
    std::size_t p = pos_;
    auto name_char = [](char c, bool first) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
             (!first && c >= '0' && c <= '9');
    };
    if (p >= q_.size() || !name_char(q_[p], true)) return {};
    while (p < q_.size() && name_char(q_[p], false)) ++p;
    if (p >= q_.size() || q_[p] != ':') return {};
    std::string_view name = q_.substr(pos_, p - pos_);
    if (name == "text") {
      field = Field::Text;
    } else if (name == "id") {
      field = Field::Id;
    } else {
      return "Field does not exist: '" + std::string(name) + "'";
    }
    has_field = true;
    pos_ = p + 1;
    return {};
  }

  std::string parse_atom(QueryNode& node, std::size_t depth, Field field) {
    bool has_field = false;
    if (auto f = parse_field(field, has_field); !f.empty()) return f;
    if (has_field && word_boundary(pos_) && (at_end() || (q_[pos_] != '(' && q_[pos_] != '"'))) {
      return syntax_error();  // "id:" with nothing after it
    }
    char c = q_[pos_];
    if (c == '(') {
      if (depth + 1 >= MAX_QUERY_DEPTH) return syntax_error();
      ++pos_;
      if (auto f = parse_group(node, depth + 1, field); !f.empty()) return f;
      if (at_end()) return syntax_error();  // unclosed "("
      ++pos_;                               // ")"
      return {};
    }
    if (c == '"') {
      std::size_t close = q_.find('"', pos_ + 1);
      if (close == std::string_view::npos) return syntax_error();
      make_leaf(node, q_.substr(pos_ + 1, close - pos_ - 1), field);
      pos_ = close + 1;
      return {};
    }
    if (c == ')') return syntax_error();
    std::size_t start = pos_;
    while (!word_boundary(pos_)) {
      std::size_t p = pos_;
      next_code_point(q_, p);
      pos_ = p;
    }
    make_leaf(node, q_.substr(start, pos_ - start), field);
    return {};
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
};

}  // namespace

Result<QueryNode, std::string> parse_query(std::string_view query) { return Parser(query).run(); }

}  // namespace kelvara::text
