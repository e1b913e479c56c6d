/*
 * Checks the text helpers: conversion between UTF-8 and UTF-16, case folding and its hash,
 * prefixes and suffixes, path splitting and escaping of control characters. Most tests run a table
 * of inputs and expected results, with malformed input given as much room as valid text. The
 * conversions are also run over the whole Unicode range against a small encoder kept here, and the
 * case mapping against the C library, so the library is not just compared with itself.
 */
#include "base/string_util.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orb::string;
using namespace std::string_literals;

// Picks one to four bytes by the size of the code point and fills them six bits at a time from the
// low end. U+20AC takes three: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C, which is E2 82 AC.
// Surrogates are not rejected, so callers must leave them out.
std::string Encode(char32_t cp) {
  // Built independently of the library: the test's own UTF-8 encoder.
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

constexpr char16_t R = 0xFFFD;

// A run that is a valid beginning of a sequence becomes one replacement, and decoding resumes at
// the byte that broke it. E2 82 followed by A therefore gives one replacement and the A. In E0 80
// AF the 80 is not allowed after E0, so no run forms and each of the three bytes is replaced on
// its own.
TEST(ToUTF16, DecodesValidInputAndReplacesEachBadSequenceOnce) {
  struct Case {
    std::string input;
    std::u16string expected;
  };
  const Case cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"a\0b"s, u"a\0b"s},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xED\x9F\xBF", u"\uD7FF"},  // last code point before the surrogates
      {"\xEE\x80\x80", u"\uE000"},  // first after them
      {"\xEF\xBF\xBD", u"\uFFFD"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      // Stray continuation bytes and bytes that never start a sequence.
      {"\x80", {R}},
      {"a\xBF" "b", {u'a', R, u'b'}},
      {"\xFE\xFF", {R, R}},
      // Overlong forms.
      {"\xC0\xAF", {R, R}},
      {"\xC1\xBF", {R, R}},
      {"\xE0\x80\xAF", {R, R, R}},
      {"\xF0\x82\x82\xAC", {R, R, R, R}},
      // Encoded surrogates and code points past U+10FFFF.
      {"\xED\xA0\x80", {R, R, R}},
      {"\xED\xBF\xBF", {R, R, R}},
      {"\xF4\x90\x80\x80", {R, R, R, R}},
      {"\xF5\x80\x80\x80", {R, R, R, R}},
      // Truncated sequences: the started part is one replacement.
      {"\xC3", {R}},
      {"\xE2\x82", {R}},
      {"\xF0\x9F\x98", {R}},
      {"\xE2\x82" "A", {R, u'A'}},
      {"\xF0\x9F\x98\xC3\xA9", {R, u'\u00E9'}},
      {"\xF0\x9F" "\xF0\x9F\x98\x80", {R, 0xD83D, 0xDE00}},
  };
  for (const auto& c : cases) {
    // Printed in escaped form, since many of these inputs are not valid text.
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(ToUTF16(c.input), c.expected);
  }
}

TEST(ToUTF16, StopsAtTheEndOfTheView) {
  // The bytes after the view would complete the sequence; they must not be looked at.
  const std::string whole = "\xF0\x9F\x98\x80";
  // Each cut leaves one to three bytes of a four-byte sequence, which is a single unfinished start
  // and so a single replacement.
  for (size_t n = 1; n < whole.size(); ++n) {
    EXPECT_EQ(ToUTF16(std::string_view(whole).substr(0, n)), std::u16string(1, R)) << n;
    // An exactly sized heap block, so that a read past it is caught by the sanitizers.
    auto exact = std::make_unique<char[]>(n);
    std::copy_n(whole.data(), n, exact.get());
    EXPECT_EQ(ToUTF16(std::string_view(exact.get(), n)), std::u16string(1, R)) << n;
  }
}

// A high surrogate pairs only with the unit directly after it. In D800 D800 DC00 the first is
// alone and is replaced, and the other two form U+10000, encoded as F0 90 80 80.
TEST(ToUTF8, EncodesAndReplacesUnpairedSurrogates) {
  struct Case {
    std::u16string input;
    std::string expected;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {u"", ""},
      {u"\u007F\u0080\u07FF\u0800\uFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
      {{0xD800}, r},
      {{0xDC00}, r},
      {{0xD800, u'A'}, r + "A"},
      {{0xDC00, 0xD800}, r + r},
      {{0xD800, 0xD800, 0xDC00}, r + "\xF0\x90\x80\x80"},
      {{u'x', 0xDFFF, u'y'}, "x" + r + "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(ToUTF8(c.input), c.expected);
  }
}

TEST(UtfConversion, EveryScalarValueRoundTrips) {
  std::string first_failure;
  // Stops at the first code point that fails, so a broken converter gives one number and not a
  // million messages.
  for (char32_t cp = 0; cp <= 0x10FFFF && first_failure.empty(); ++cp) {
    // Surrogates are not scalar values and have no valid encoding to round-trip.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string utf8 = Encode(cp);
    std::u16string utf16;
    if (cp >= 0x10000) {
      // The 20 bits left after subtracting 0x10000 are split in half. For U+1F600 that is 0xF600,
      // giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
      utf16 = {static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)),
               static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF))};
    } else {
      utf16 = {static_cast<char16_t>(cp)};
    }
    if (ToUTF16(utf8) != utf16 || ToUTF8(utf16) != utf8) {
      // Recorded in decimal.
      first_failure = std::to_string(static_cast<uint32_t>(cp));
    }
  }
  EXPECT_EQ(first_failure, "");

  const std::string mixed = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xF0\x90\x8D\x88";
  const std::u16string wide = ToUTF16(mixed);
  EXPECT_EQ(wide, (std::u16string{u'A', 0xE9, 0x20AC, 0xD83D, 0xDE00, u'z', 0xD800, 0xDF48}));
  EXPECT_EQ(ToUTF8(wide), mixed);
}

// A path made from UTF-8 must hold the host's native form, and both ways back out must give the
// original text whichever form that is.
TEST(Paths, AreTheHostsOwnText) {
  const std::string name = "d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80.txt";
  const std::filesystem::path p = to_path(name);
#if defined(_WIN32)
  EXPECT_EQ(p.native(), std::wstring(L"d\u00E9j\u00E0/\U0001F600.txt"));  // UTF-16
#else
  EXPECT_EQ(p.native(), name);  // UTF-8 bytes
#endif
  EXPECT_EQ(PathToUTF8(p), name);
  EXPECT_EQ(PathToUTF16(p), ToUTF16(name));
}

// Strings that compare equal must hash alike, or a hash table keyed without regard to case would
// miss entries. Folding works one character at a time, which is why the sharp s equals neither
// "ss" nor anything longer.
TEST(CaseFolding, EqualityAndHashAgree) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"ABC", "abc", true},
      {"Default.XEX", "default.xex", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"@[`{", "`{@[", false},                  // neighbours of A-Z / a-z are not letters
      {"ÀÉÎÕÜÞ", "àéîõüþ", true},
      {"×", "÷", false},                        // U+00D7 / U+00F7 are not a pair
      {"Straße", "STRAßE", true},
      {"ß", "ss", false},
      {"Ÿ", "ÿ", true},
      {"ĲŁŽĀ", "ĳłžā", true},
      {"Ŋ", "ŋ", true},
      {"ſ", "S", true},
      {"I", "ı", false},
      {"İ", "i", false},
      {"ΣΟΦΊΑ", "σοφία", true},
      {"ΆΈΉΊΌΎΏ", "άέήίόύώ", true},
      {"Σ", "ς", true},
      {"σ", "ς", true},
      {"µ", "Μ", true},                         // micro sign and capital mu
      {"ϐϑϕϖϰϱϵ", "ΒΘΦΠΚΡΕ", true},
      {"ДОБРО ПОЖАЛОВАТЬ", "добро пожаловать", true},
      {"ЁЂЏ", "ёђџ", true},
      {"ѢӁӀӘԀ", "ѣӂӏәԁ", true},
      {"Д", "д ", false},
      {"a\xFF", "A\xFF", true},                 // invalid bytes compare as they are
      {"\x80", "\x81", false},
      {"\xFF", "\xEF\xBF\xBD", false},          // ... and are not U+FFFD
      {"\xC3", "\xC3\xA9", false},
      {"\xC3" "A", "\xC3" "a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(utf8_equal_case(c.a, c.b), c.equal);
    // Compared in both orders, because equality must not depend on which side is folded.
    EXPECT_EQ(utf8_equal_case(c.b, c.a), c.equal);
    // Only equal pairs are held to a matching hash; unequal ones are allowed to collide.
    if (c.equal) {
      EXPECT_EQ(utf8_hash_fnv1a_case(c.a), utf8_hash_fnv1a_case(c.b));
    }
  }
}

TEST(CaseFolding, HashIsFnv1aOfTheFoldedBytes) {
  // With no bytes to mix in, the result is the FNV-1a 64-bit starting value.
  EXPECT_EQ(utf8_hash_fnv1a_case(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(utf8_hash_fnv1a_case("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(utf8_hash_fnv1a_case("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(utf8_hash_fnv1a_case("FooBar"), 0x85944171f73967e8ull);
  EXPECT_EQ(utf8_hash_fnv1a_case("STRASSE"), utf8_hash_fnv1a_case("strasse"));
  EXPECT_EQ(utf8_hash_fnv1a_case("Straße"), 0x0360987265b28b78ull);  // FNV-1a of "straße"
  EXPECT_NE(utf8_hash_fnv1a_case("abc"), utf8_hash_fnv1a_case("abd"));
}

#if !defined(_WIN32)
// The C library's Unicode tables are an independent reference for the letters we fold (a C
// library with locale objects: glibc's).
class CaseTables : public ::testing::Test {
 protected:
  void SetUp() override {
    locale_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!locale_) GTEST_SKIP() << "no C.UTF-8 locale on this host";
  }
  void TearDown() override {
    // TearDown runs even when SetUp has skipped the test, so there may be no locale to free.
    if (locale_) freelocale(locale_);
  }
  // Limits the comparison to U+0000 to U+017F and U+0370 to U+052F, the Latin, Greek and Cyrillic
  // blocks that these tests hold the library to.
  static bool Covered(char32_t c) { return c < 0x180 || (c >= 0x370 && c < 0x530); }
  locale_t locale_ = static_cast<locale_t>(0);
};

TEST_F(CaseTables, LowerMatchesTheCLibrary) {
  std::vector<uint32_t> mismatches;
  // Starts at 1, leaving out the null character.
  for (char32_t c = 1; c < 0x530; ++c) {
    if (!Covered(c) || c == 0x0130) continue;  // İ is kept: its lower case is not one letter
    const auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale_));
    // The library's UTF-8 output is compared with the reference letter encoded here, so a wrong
    // encoding fails as well as a wrong letter.
    if (utf8_lower(Encode(c)) != Encode(lower)) mismatches.push_back(c);
  }
  EXPECT_EQ(mismatches, std::vector<uint32_t>{});
  // Lowering is narrower than folding: the final sigma and the long s stay as they are, although
  // utf8_equal_case matches them with the ordinary letters. The invalid byte passes through
  // untouched.
  EXPECT_EQ(utf8_lower("ΣΑΣ ς ſ \xFF ÀB"), "σασ ς ſ \xFF àb");
}

TEST_F(CaseTables, EveryLetterEqualsItsUpperCase) {
  std::vector<uint32_t> mismatches;
  for (char32_t c = 1; c < 0x530; ++c) {
    if (!Covered(c) || c == 0x0131) continue;  // ı is not I
    const auto upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale_));
    // An upper-case form outside the covered ranges is not something the folding is held to, so
    // the pair is left out.
    if (!Covered(upper)) continue;
    if (!utf8_equal_case(Encode(c), Encode(upper)) ||
        utf8_hash_fnv1a_case(Encode(c)) != utf8_hash_fnv1a_case(Encode(upper))) {
      mismatches.push_back(c);
    }
  }
  EXPECT_EQ(mismatches, std::vector<uint32_t>{});
}
#endif  // !_WIN32

// A match must end on a character boundary: C3 is the first byte of the encoded é, and the
// case-insensitive prefix test refuses it where the plain one compares bytes. The suffix test is
// case-sensitive, so file.xex does not end with .XEX.
TEST(Affixes, CaseSensitiveAndInsensitive) {
  struct Case {
    const char* text;
    const char* affix;
    bool starts;
    bool starts_case;
    bool ends;
  };
  const Case cases[] = {
      {"game:\\Media", "game:", true, true, false},
      {"GAME:\\Media", "game:", false, true, false},
      {"Ψυχή", "ΨΥΧ", false, true, false},
      {"abc", "", true, true, true},
      {"", "a", false, false, false},
      {"ab", "abc", false, false, false},
      {"file.XEX", ".XEX", false, false, true},
      {"file.xex", ".XEX", false, false, false},
      {"\xC3\xA9", "\xC3", true, false, false},  // bytes match, but half a character is no
                                               // prefix of the character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " | " + c.affix);
    EXPECT_EQ(utf8_starts_with(c.text, c.affix), c.starts);
    EXPECT_EQ(utf8_starts_with_case(c.text, c.affix), c.starts_case);
    EXPECT_EQ(utf8_ends_with(c.text, c.affix), c.ends);
  }
}

TEST(PathHelpers, JoinSplitAndBase) {
  struct JoinCase {
    const char* a;
    const char* b;
    char sep;
    const char* joined;
  };
  // One separator ends up between the parts whether neither, one or both bring their own, and an
  // empty part adds none.
  const JoinCase joins[] = {
      {"a", "b", '\\', "a\\b"},
      {"a\\", "b", '\\', "a\\b"},
      {"a", "\\b", '\\', "a\\b"},
      {"a\\", "\\b", '\\', "a\\b"},
      {"", "b", '\\', "b"},
      {"a", "", '\\', "a"},
      {"", "", '\\', ""},
      {"game:", "media\\x.bin", '\\', "game:\\media\\x.bin"},
      {"a/", "b", '/', "a/b"},
      {"a\\", "b", '/', "a\\/b"},  // only the given separator counts
  };
  for (const auto& c : joins) {
    EXPECT_EQ(utf8_join_paths(c.a, c.b, c.sep), c.joined) << c.a << " + " << c.b;
  }

  struct SplitCase {
    const char* path;
    const char* name;
    const char* base;
  };
  const SplitCase splits[] = {
      {"a\\b\\c.txt", "c.txt", "a\\b"},
      {"c.txt", "c.txt", ""},
      {"a\\b\\", "b", "a"},
      {"a\\\\c", "c", "a"},
      {"\\c", "c", ""},
      {"game:\\dir\\f", "f", "game:\\dir"},
      {"game:\\", "game:", ""},
      {"", "", ""},
      {"\\", "", ""},
      {"a/b", "a/b", ""},
  };
  for (const auto& c : splits) {
    EXPECT_EQ(utf8_find_name_from_path(c.path, '\\'), c.name) << c.path;
    EXPECT_EQ(utf8_find_base_path(c.path, '\\'), c.base) << c.path;
  }
}

}  // namespace

namespace orb::string {
namespace {

// An escape is a backslash, an x and two upper-case hex digits in place of the single byte. In the
// first input only the 0x1B goes, and the [2J after it stays as ordinary text. The optional second
// argument lists further characters to escape, such as the quote, which becomes \x22.
TEST(EscapeControlTest, ControlCharactersAndChosenBytesBecomeHexEscapes) {
  EXPECT_EQ(EscapeControl("a\x1B[2Jb\a\r\x7F"), "a\\x1B[2Jb\\x07\\x0D\\x7F");
  EXPECT_EQ(EscapeControl("say \"hi\""), "say \"hi\"");
  EXPECT_EQ(EscapeControl("say \"hi\"", "\""), "say \\x22hi\\x22");
  EXPECT_EQ(EscapeControl("caf\xC3\xA9"), "caf\xC3\xA9");  // UTF-8 is left as it is
}

}  // namespace
}  // namespace orb::string
