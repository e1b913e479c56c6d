#include "base/string_util.h"

#include <optional>

namespace orb::string {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One step of strict UTF-8 decoding. On success `length` is the size of the sequence; on
// failure `ok` is false and `length` is the size of the longest prefix that could have started
// a valid sequence (at least 1), so that each such prefix becomes a single U+FFFD.
struct Decoded {
  char32_t code_point;
  size_t length;
  bool ok;
};

inline bool InRange(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }

Decoded DecodeUtf8(std::string_view text, size_t pos) {
  const auto at = [&](size_t i) { return static_cast<uint8_t>(text[pos + i]); };
  const size_t avail = text.size() - pos;
  const uint8_t b0 = at(0);
  if (b0 < 0x80) {
    return {b0, 1, true};
  }
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (InRange(b0, 0xC2, 0xDF)) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (InRange(b0, 0xE0, 0xEF)) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
    else if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (InRange(b0, 0xF0, 0xF4)) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // no overlong forms
    else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // A stray continuation byte, C0/C1 (always overlong) or F5..FF.
    return {kReplacement, 1, false};
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= avail) {
      return {kReplacement, i, false};
    }
    const uint8_t b = at(i);
    const bool fits = i == 1 ? InRange(b, lo, hi) : InRange(b, 0x80, 0xBF);
    if (!fits) {
      return {kReplacement, i, false};
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need, true};
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsEven(char32_t c) { return (c & 1) == 0; }

// Simple one-to-one lower-case mapping for the scripts we fold.
char32_t LowerCodePoint(char32_t c) {
  if (c < 0x80) {
    return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  }
  if (c < 0x100) {
    // Latin-1: À..Þ except ×.
    return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? c + 0x20 : c;
  }
  if (c < 0x180) {
    // Latin Extended-A. U+0130 (İ), U+0131 (ı), U+0138 (ĸ), U+0149 (ŉ) and U+017F (ſ)
    // have no simple one-to-one partner here and stay as they are.
    if (c <= 0x012F) return IsEven(c) ? c + 1 : c;
    if (c >= 0x0132 && c <= 0x0137) return IsEven(c) ? c + 1 : c;
    if (c >= 0x0139 && c <= 0x0148) return IsEven(c) ? c : c + 1;
    if (c >= 0x014A && c <= 0x0177) return IsEven(c) ? c + 1 : c;
    if (c == 0x0178) return 0x00FF;
    if (c >= 0x0179 && c <= 0x017E) return IsEven(c) ? c : c + 1;
    return c;
  }
  if (c >= 0x0370 && c < 0x0400) {
    // Greek and Coptic.
    if (c == 0x0370 || c == 0x0372 || c == 0x0376) return c + 1;
    if (c == 0x037F) return 0x03F3;
    if (c == 0x0386) return 0x03AC;
    if (c >= 0x0388 && c <= 0x038A) return c + 0x25;
    if (c == 0x038C) return 0x03CC;
    if (c == 0x038E || c == 0x038F) return c + 0x3F;
    if (c >= 0x0391 && c <= 0x03AB && c != 0x03A2) return c + 0x20;
    if (c == 0x03CF) return 0x03D7;
    if (c >= 0x03D8 && c <= 0x03EF) return IsEven(c) ? c + 1 : c;
    if (c == 0x03F4) return 0x03B8;
    if (c == 0x03F7 || c == 0x03FA) return c + 1;
    if (c == 0x03F9) return 0x03F2;
    if (c >= 0x03FD && c <= 0x03FF) return c - 0x82;
    return c;
  }
  if (c >= 0x0400 && c < 0x0530) {
    // Cyrillic and Cyrillic Supplement.
    if (c <= 0x040F) return c + 0x50;
    if (c <= 0x042F) return c + 0x20;
    if (c >= 0x0460 && c <= 0x0481) return IsEven(c) ? c + 1 : c;
    if (c >= 0x048A && c <= 0x04BF) return IsEven(c) ? c + 1 : c;
    if (c == 0x04C0) return 0x04CF;
    if (c >= 0x04C1 && c <= 0x04CE) return IsEven(c) ? c : c + 1;
    if (c >= 0x04D0) return IsEven(c) ? c + 1 : c;
    return c;
  }
  return c;
}

// Case folding for comparisons: the lower-case mapping, plus the lower-case letters whose
// upper case is shared with another letter (so that, e.g., σ, ς and Σ all compare equal).
char32_t FoldCodePoint(char32_t c) {
  switch (c) {
    case 0x00B5: return 0x03BC;  // micro sign -> μ
    case 0x017F: return 's';     // long s
    case 0x03C2: return 0x03C3;  // final sigma
    case 0x03D0: return 0x03B2;  // ϐ -> β
    case 0x03D1: return 0x03B8;  // ϑ -> θ
    case 0x03D5: return 0x03C6;  // ϕ -> φ
    case 0x03D6: return 0x03C0;  // ϖ -> π
    case 0x03F0: return 0x03BA;  // ϰ -> κ
    case 0x03F1: return 0x03C1;  // ϱ -> ρ
    case 0x03F5: return 0x03B5;  // ϵ -> ε
    default: return LowerCodePoint(c);
  }
}

// Walks text as a sequence of units: decoded code points (mapped by `Map`), or single bytes
// that are not part of a valid sequence. Raw bytes are kept apart from code points so that
// two different malformed inputs never compare equal.
template <char32_t (*Map)(char32_t)>
class UnitReader {
 public:
  static constexpr char32_t kRawFlag = 0x80000000u;

  explicit UnitReader(std::string_view text) : text_(text) {}

  // The next unit, or nullopt at the end.
  std::optional<char32_t> Next() {
    if (pos_ >= text_.size()) {
      return std::nullopt;
    }
    const Decoded d = DecodeUtf8(text_, pos_);
    if (!d.ok) {
      return kRawFlag | static_cast<uint8_t>(text_[pos_++]);
    }
    pos_ += d.length;
    return Map(d.code_point);
  }

  static void Append(std::string& out, char32_t unit) {
    if (unit & kRawFlag) {
      out.push_back(static_cast<char>(unit & 0xFF));
    } else {
      AppendUtf8(out, unit);
    }
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

using FoldReader = UnitReader<FoldCodePoint>;

}  // namespace

std::string ToUTF8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                            (static_cast<char32_t>(text[i + 1]) - 0xDC00);
        AppendUtf8(out, cp);
        ++i;
      } else {
        AppendUtf8(out, kReplacement);
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

std::u16string ToUTF16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = DecodeUtf8(text, pos);
    pos += d.length;
    const char32_t cp = d.code_point;
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

#if defined(_WIN32)
std::string PathToUTF8(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  return ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
}
std::u16string PathToUTF16(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  return std::u16string(reinterpret_cast<const char16_t*>(native.data()), native.size());
}
std::filesystem::path to_path(std::string_view utf8) {
  const std::u16string wide = ToUTF16(utf8);
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
}
#else
// Host paths are UTF-8 byte strings.
std::string PathToUTF8(const std::filesystem::path& path) { return path.native(); }
std::u16string PathToUTF16(const std::filesystem::path& path) { return ToUTF16(path.native()); }
std::filesystem::path to_path(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }
#endif

bool utf8_equal_case(std::string_view a, std::string_view b) {
  if (a == b) {
    return true;
  }
  FoldReader ra(a), rb(b);
  for (;;) {
    const auto ua = ra.Next();
    const auto ub = rb.Next();
    if (ua != ub) {
      return false;
    }
    if (!ua) {
      return true;
    }
  }
}

uint64_t utf8_hash_fnv1a_case(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  FoldReader reader(text);
  std::string bytes;
  while (const auto unit = reader.Next()) {
    bytes.clear();
    FoldReader::Append(bytes, *unit);
    for (const char c : bytes) {
      hash ^= static_cast<uint8_t>(c);
      hash *= 0x100000001b3ull;
    }
  }
  return hash;
}

bool utf8_starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

bool utf8_starts_with_case(std::string_view text, std::string_view prefix) {
  FoldReader rt(text), rp(prefix);
  while (const auto up = rp.Next()) {
    if (rt.Next() != up) {
      return false;
    }
  }
  return true;
}

bool utf8_ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string utf8_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  UnitReader<LowerCodePoint> reader(text);
  while (const auto unit = reader.Next()) {
    UnitReader<LowerCodePoint>::Append(out, *unit);
  }
  return out;
}

std::string utf8_join_paths(std::string_view a, std::string_view b, char separator) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  while (!a.empty() && a.back() == separator) a.remove_suffix(1);
  while (!b.empty() && b.front() == separator) b.remove_prefix(1);
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a);
  out.push_back(separator);
  out.append(b);
  return out;
}

namespace {
std::string_view StripTrailing(std::string_view path, char separator) {
  while (!path.empty() && path.back() == separator) path.remove_suffix(1);
  return path;
}
}  // namespace

std::string utf8_find_name_from_path(std::string_view path, char separator) {
  path = StripTrailing(path, separator);
  const size_t cut = path.rfind(separator);
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string utf8_find_base_path(std::string_view path, char separator) {
  path = StripTrailing(path, separator);
  const size_t cut = path.rfind(separator);
  if (cut == std::string_view::npos) {
    return {};
  }
  return std::string(StripTrailing(path.substr(0, cut), separator));
}

std::string EscapeControl(std::string_view text, std::string_view also) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || also.find(ch) != std::string_view::npos) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace orb::string
