// The "default" tokenizer of the text index: a token is a maximal run of
// Unicode alphanumeric characters (Alphabetic, or a number of category Nd, Nl
// or No); every other character, and any ill-formed UTF-8, separates tokens.
// Tokens longer than MAX_TOKEN_BYTES bytes (measured in the original UTF-8,
// before lowercasing) are dropped; the rest are lowercased code point by code
// point with the full, context-free Unicode mapping ("İ" gives "i̇", a final
// "Σ" gives "σ"). Documents and queries are tokenized by the same code.
//
// Thread safety: a Tokenizer is used by one thread at a time; distinct
// tokenizers are independent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::text {

inline constexpr std::size_t MAX_TOKEN_BYTES = 40;

class Tokenizer {
 public:
  // "text" must outlive the tokenizer.
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // Writes the next token into "token" and returns true, or returns false at
  // the end of the text.
  bool next(std::string& token);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// All tokens of "text", in order.
std::vector<std::string> tokenize(std::string_view text);

// True when "text" holds nothing but Unicode White_Space (or nothing at all).
bool is_blank(std::string_view text);

// Whether a code point is a token character, and whether it is White_Space.
bool is_token_char(int cp);
bool is_white_space(int cp);

// Decodes the code point at text[pos] and advances pos past it; ill-formed
// UTF-8 gives a negative value and advances by at least one byte.
int next_code_point(std::string_view text, std::size_t& pos);

}  // namespace kelvara::text
