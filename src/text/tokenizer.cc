/*
 * Turns UTF-8 text into lowercase tokens. Tokenizer::next moves pos_ past separators, measures the
 * run that follows and either drops it as too long or writes it out lowercased; tokenize calls it
 * until it returns false. ASCII bytes are classified inline, the others through next_code_point
 * and ICU. Ill-formed bytes come back negative, which both is_token_char and is_white_space
 * reject.
 */
#include "text/tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace kelvara::text {

namespace {

bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void append_utf8(std::string& out, UChar32 cp) {
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, U8_MAX_LENGTH, cp, error);
  if (!error) out.append(buf, static_cast<std::size_t>(len));
}

// Full lowercase mapping of one code point without context: the code point is
// mapped alone, so no neighbour can change its result.
void append_lower(std::string& out, UChar32 cp) {
  if (cp < 0x80) {
    char c = static_cast<char>(cp);
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
    return;
  }
  // Two units are enough: a code point above U+FFFF becomes one surrogate pair.
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, cp);
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t dst_len = u_strToLower(dst, 8, src, src_len, "", &status);
  // The fallback maps one code point to one, so it needs no buffer.
  if (U_FAILURE(status) || dst_len > 8) {
    append_utf8(out, u_tolower(cp));
    return;
  }
  // One input can give several code points: U+0130 becomes "i" followed by U+0307.
  for (int32_t i = 0; i < dst_len;) {
    UChar32 c;
    U16_NEXT(dst, i, dst_len, c);
    append_utf8(out, c);
  }
}

}  // namespace

int next_code_point(std::string_view text, std::size_t& pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int64_t len = static_cast<int64_t>(text.size());
  int64_t i = static_cast<int64_t>(pos);
  UChar32 c;
  // U8_NEXT reads s[i] before it looks at len, so pos must be below text.size() on entry.
  U8_NEXT(s, i, len, c);
  pos = static_cast<std::size_t>(i);
  return c;
}

bool is_token_char(int cp) {
  if (cp < 0) return false;
  if (cp < 0x80) return ascii_alnum(static_cast<unsigned char>(cp));
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space(int cp) { return cp >= 0 && u_isUWhiteSpace(cp); }

bool Tokenizer::next(std::string& token) {
  const std::size_t n = text_.size();
  while (pos_ < n) {
    // Skip separators.
    std::size_t start = pos_;
    auto c0 = static_cast<unsigned char>(text_[pos_]);
    if (c0 < 0x80) {
      if (!ascii_alnum(c0)) {
        ++pos_;
        continue;
      }
    } else {
      // Decoding advances a copy, so a token character leaves pos_ and start on its first byte.
      std::size_t p = pos_;
      int cp = next_code_point(text_, p);
      if (!is_token_char(cp)) {
        pos_ = p;
        continue;
      }
    }
    // Find the end of the run.
    std::size_t end = start;
    bool ascii_only = true;
    while (end < n) {
      auto c = static_cast<unsigned char>(text_[end]);
      if (c < 0x80) {
        if (!ascii_alnum(c)) break;
        ++end;
        continue;
      }
      std::size_t p = end;
      int cp = next_code_point(text_, p);
      if (!is_token_char(cp)) break;
      ascii_only = false;
      end = p;
    }
    // pos_ must move before the length test: a dropped run is then passed whole, and the loop goes
    // on behind it. A run of 40 bytes is kept, one of 41 dropped.
    pos_ = end;
    if (end - start > MAX_TOKEN_BYTES) continue;
    token.clear();
    if (ascii_only) {
      for (std::size_t i = start; i < end; ++i) {
        char c = text_[i];
        token.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
      }
    } else {
      std::size_t p = start;
      while (p < end) append_lower(token, next_code_point(text_, p));
    }
    return true;
  }
  return false;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  Tokenizer tokenizer(text);
  std::string token;
  while (tokenizer.next(token)) out.push_back(token);
  return out;
}

bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Ill-formed bytes count as content here, so a text holding them is not blank.
    if (!is_white_space(next_code_point(text, pos))) return false;
  }
  return true;
}

}  // namespace kelvara::text
