#include "text/tokenizer.h"

#include "text/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvara::text {
namespace {

TEST(TokenizerTest, SplitsLowercasesAndDropsLongRuns) {
  std::string e_acute = "\xC3\xA9";
  std::string twenty_e, twenty_one_e;
  for (int i = 0; i < 20; ++i) twenty_e += e_acute;
  twenty_one_e = twenty_e + e_acute;
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"Hello, World!", {"hello", "world"}},
      {"don't", {"don", "t"}},
      {"snake_case", {"snake", "case"}},
      {"\xC4\xB0stanbul", {"i\xCC\x87stanbul"}},                         // İstanbul: full mapping
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"}},  // ΟΔΟΣ: no final sigma
      {"x" + std::string(41, 'a') + " ok", {"ok"}},                      // 42 bytes
      {std::string(40, 'A'), {std::string(40, 'a')}},                    // exactly 40 bytes
      {twenty_e, {twenty_e}},                                            // 40 bytes
      {twenty_one_e + " b", {"b"}},                                      // 42 bytes
      {"caf\xC3\xA9 2024 \xE2\x85\xA0", {"caf\xC3\xA9", "2024", "\xE2\x85\xB0"}},  // Ⅰ (Nl) lowercases to ⅰ
      {"\xC2\xBD\xE3\x80\x80x", {"\xC2\xBD", "x"}},                       // ½ (No); ideographic space splits
      {"a\xFF\xFE" "b", {"a", "b"}},                                     // ill-formed UTF-8 separates
      {"", {}},
      {"!!! ---", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

TEST(TokenizerTest, BlankIsUnicodeWhiteSpaceOnly) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n\r"));
  EXPECT_TRUE(is_blank("\xE3\x80\x80\xC2\xA0"));  // ideographic and no-break space
  EXPECT_FALSE(is_blank(" !"));
  EXPECT_FALSE(is_blank(" a "));
}

std::string hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (auto b : digest) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0xf]);
  }
  return out;
}

// Long ids are stored under their digest, so the digest is part of the
// on-disk format: published test vectors, including both padding paths.
TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(sha256(std::string(1000, 'a'))),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

}  // namespace
}  // namespace kelvara::text
