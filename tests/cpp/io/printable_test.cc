/*
 * Checks that printable() passes readable UTF-8 through and turns control characters and malformed
 * bytes into \xNN with capital digits. A table fixes exact results, then a sweep over byte values
 * confirms that a second pass changes nothing.
 */
#include "io/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvara::io {
namespace {

// Judges by printable() itself, so valid text holding a control character also gives false.
bool valid_utf8(const std::string& s) { return printable(s) == s; }

TEST(PrintableTest, KeepsTextAndEscapesEveryOtherByte) {
  struct Case {
    std::string in, out;
  };
  // Backslashes pass unescaped, which is what keeps a second pass from altering the first one's
  // escapes.
  const Case cases[] = {
      {"plain 'text' \\ ok", "plain 'text' \\ ok"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8D\x8E", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8D\x8E"},
      {"last read: '\xFF'", "last read: '\\xFF'"},
      {std::string("nul\0tab\tnl\n", 11), "nul\\x00tab\\x09nl\\x0A"},
      {"cut \xE2\x82", "cut \\xE2\\x82"},                   // a sequence cut short
      {"over \xC0\xAF long", "over \\xC0\\xAF long"},       // an overlong form
      {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
      {"beyond \xF4\x90\x80\x80", "beyond \\xF4\\x90\\x80\\x80"},
      {"c1 \xC2\x85 del \x7F", "c1 \\xC2\\x85 del \\x7F"},
  };
  for (const Case& c : cases) {
    const std::string got = printable(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_TRUE(valid_utf8(got));
    EXPECT_EQ(printable(got), got) << "escaping twice changes nothing";
  }
  // Every single byte value, alone and after a lead byte.
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(printable(printable(one)), printable(one)) << b;
    // 0xE2 opens a three-byte sequence, so no second byte can complete it.
    const std::string two = std::string("\xE2") + one;
    EXPECT_EQ(printable(printable(two)), printable(two)) << b;
  }
}

}  // namespace
}  // namespace kelvara::io
