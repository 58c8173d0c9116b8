// JSON strings of names: what is escaped, what passes as its own UTF-8, and
// bytes that are no UTF-8 replaced so that the output stays valid.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "common/text/json.h"

namespace {

TEST(JsonQuoted, EscapesAndPassesThrough) {
  struct {
    std::string what, in, out;
  } const cases[] = {
      {"plain", "a.jpg", "\"a.jpg\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "say \"hi\"\\", R"("say \"hi\"\\")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x01\x1f\0x", 4), R"("\u0001\u001F\u0000x")"},
      {"DEL and C1", "\x7f\xc2\x80\xc2\x9f", R"("\u007F\u0080\u009F")"},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"slash stays", "a/b", "\"a/b\""},
      {"Latin-1 and BMP", "caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"beyond the BMP", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"stray continuation", "a\x80z", "\"a\xef\xbf\xbdz\""},
      {"cut sequence", "a\xe6\x97", "\"a\xef\xbf\xbd\xef\xbf\xbd\""},
      {"overlong slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"overlong three bytes", "\xe0\x80\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"Latin-1 byte", "caf\xe9", "\"caf\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string quoted = json_quoted(c.in);
    EXPECT_EQ(quoted, c.out) << c.what;
    // Whatever went in, a JSON reader takes what came out.
    nlohmann::json parsed = nlohmann::json::parse(quoted, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << c.what;
    EXPECT_EQ(quoted.find('\n'), std::string::npos) << c.what;
  }
}

}  // namespace
