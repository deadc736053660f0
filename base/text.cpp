/*
 * Decodes, classifies, trims, splits and re-encodes UTF-8 text, and uses ICU for lower-casing and
 * grapheme clusters. Functions that walk code points go forward through decode, or backward
 * through decode_back when trimming the end, and move by the byte length it returns. That length
 * is at least one, so their loops also end on ill-formed input. append_utf8 is the matching
 * encoder. The views returned by trimming and splitting point into the caller's text, which must
 * outlive them.
 */
#include "base/text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <memory>

namespace tarvell::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// `valid` tells a U+FFFD made by a decoding error from one really present in the text: cp is the
// same for both, but the real one has `valid` set and a length of 3.
struct Decoded {
  char32_t cp;
  std::size_t len;  // bytes consumed
  bool valid;
};

// Decodes one code point at `i`. An ill-formed sequence consumes its maximal
// subpart (at least one byte) and yields U+FFFD.
Decoded decode(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1, true};
  std::size_t need;
  // Range allowed for the next continuation byte. Certain lead bytes narrow it for the first one:
  // after E0, a byte below A0 would spell a value that fits in two bytes, and after ED, one above
  // 9F would spell a surrogate.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // C0 and C1 are left out because they could only encode values below 0x80, which take one byte.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {kReplacement, k, false};
    auto c = static_cast<unsigned char>(s[i + k]);
    // k counts the bytes accepted so far, so the byte that breaks the sequence stays unread: F0 9F
    // 78 gives length 2, and 78 is decoded next as 'x'.
    if (c < lo || c > hi) return {kReplacement, k, false};
    lo = 0x80;
    hi = 0xBF;
    // For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, need + 1, true};
}

// The code point that ends right before `end` in valid UTF-8.
Decoded decode_back(std::string_view s, std::size_t end) {
  // Needs `end` above zero. The loop steps back over at most three continuation bytes to a
  // possible lead byte.
  std::size_t b = end - 1;
  while (b > 0 && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
  Decoded d = decode(s, b);
  // The forward decode must finish exactly at `end`. Otherwise the last byte counts as one
  // ill-formed unit, which is not white space, so trim_end stops there.
  if (b + d.len != end) return {kReplacement, 1, false};
  return d;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode(s, i);
    if (!is_white_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    Decoded d = decode_back(s, end);
    if (!is_white_space(d.cp)) break;
    end -= d.len;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no word is open, so runs of white space add no empty pieces.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    Decoded d = decode(s, i);
    if (is_white_space(d.cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode(bytes, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string from_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode(bytes, i);
    if (d.valid) out.append(bytes.substr(i, d.len));
    else append_utf8(out, kReplacement);
    i += d.len;
  }
  return out;
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode(s, i);
    out += d.cp;
    i += d.len;
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// An ill-formed subpart counts as one, in step with to_u32: F0 9F gives 1.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decode(s, i).len;
  return n;
}

std::string to_lower(std::string_view s) {
  // Pure ASCII skips ICU. Other text needs the full mapping, which can depend on neighbouring
  // letters and change the length.
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    out.assign(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::vector<std::size_t> grapheme_boundaries(std::string_view s) {
  std::vector<std::size_t> out{0};
  if (s.empty()) return out;
  // Creating a break iterator loads rules; keep one per thread.
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> b(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) b.reset();
    return b;
  }();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  if (U_FAILURE(status) || !it) {
    utext_close(ut);
    // Without ICU's data fall back to code points.
    for (std::size_t i = 0; i < s.size();) {
      i += decode(s, i).len;
      out.push_back(i);
    }
    return out;
  }
  it->setText(ut, status);
  // The iterator starts at 0, which `out` already holds, so next() gives the first later boundary.
  // Over a UTF-8 UText the positions are byte offsets.
  for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) out.push_back(static_cast<std::size_t>(b));
  // Let go of the text before the UText that points into it.
  UText* empty = utext_openUTF8(nullptr, "", 0, &status);
  it->setText(empty, status);
  utext_close(ut);
  utext_close(empty);
  if (out.back() != s.size()) out.push_back(s.size());
  return out;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tarvell::text
