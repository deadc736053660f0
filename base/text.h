#pragma once
// Unicode text helpers. Texts are UTF-8 in std::string.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::text {

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);
// U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c);

// Trim / split by the white-space set above. Input must be valid UTF-8.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::vector<std::string_view> split_white_space(std::string_view s);

bool is_valid_utf8(std::string_view bytes);
// Replaces each maximal ill-formed subsequence by U+FFFD (Unicode 3.9, Table 3-7 practice).
std::string from_utf8_lossy(std::string_view bytes);

// Decode valid UTF-8 (lossily for invalid input) into code points, and back.
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);
std::size_t count_chars(std::string_view s);

// Double-quoted with backslash escapes (\" \\ \n \r \t, other controls as
// \u{hex}), for the developer forms in logs and messages.
std::string debug_quoted(std::string_view s);

// Full Unicode lower-case mapping (ICU, root locale).
std::string to_lower(std::string_view s);

// Byte offsets of extended grapheme cluster boundaries, including 0 and s.size().
std::vector<std::size_t> grapheme_boundaries(std::string_view s);

}  // namespace tarvell::text
