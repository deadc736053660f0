/*
 * Prepares haystacks and query atoms in a common folded form and scores one against the other.
 * Text and Corpus do the costly Unicode work once, Pattern::parse does the same for the query, and
 * Matcher then compares characters through a small view type, so one algorithm serves both ASCII
 * and wide haystacks. A score passes a mask test, an in-order scan and then either the table or
 * the greedy pass. The scan leaves its positions in first_, which both of these read, so it has to
 * run before them.
 */
#include "search/fuzzy.h"

#include "base/text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <utility>

namespace tarvell::fuzzy {

namespace {

// Marks a table candidate that does not exist. It is never stored in a row, because a cell without
// a match is floored at 0.
constexpr std::int32_t kUnreachable = std::numeric_limits<std::int32_t>::min() / 2;

constexpr bool is_delimiter_byte(unsigned char b) {
  return b == '/' || b == ',' || b == ':' || b == ';' || b == '|';
}

constexpr CharClass ascii_class(unsigned char b) {
  if (b >= 'a' && b <= 'z') return CharClass::Lower;
  if (b >= 'A' && b <= 'Z') return CharClass::Upper;
  if (b >= '0' && b <= '9') return CharClass::Number;
  if ((b >= 0x09 && b <= 0x0D) || b == ' ') return CharClass::White;
  if (is_delimiter_byte(b)) return CharClass::Delimiter;
  return CharClass::NonWord;
}

// Has 128 entries, so callers must rule out values of 0x80 and above before indexing.
constexpr std::array<CharClass, 128> kAsciiClass = [] {
  std::array<CharClass, 128> t{};
  for (unsigned i = 0; i < 128; ++i) t[i] = ascii_class(static_cast<unsigned char>(i));
  return t;
}();

constexpr std::array<unsigned char, 128> kAsciiLower = [] {
  std::array<unsigned char, 128> t{};
  for (unsigned i = 0; i < 128; ++i) {
    t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + ('a' - 'A') : i);
  }
  return t;
}();

// Both cases of a letter share a bit: 'c' and 'C' give bit 2, '7' gives bit 33. Anything else
// gives no bit, so the masks can neither require nor reject it.
constexpr std::uint64_t ascii_bit(unsigned char b) {
  if (b >= 'a' && b <= 'z') return std::uint64_t{1} << (b - 'a');
  if (b >= 'A' && b <= 'Z') return std::uint64_t{1} << (b - 'A');
  if (b >= '0' && b <= '9') return std::uint64_t{1} << (26 + (b - '0'));
  return 0;
}

// Accent stripping covers Latin-1 Supplement to Latin Extended-B and Latin
// Extended Additional: the letters whose canonical decomposition is a base
// letter followed only by combining diacritics, plus a few letters with a
// stroke that have no decomposition but an obvious plain form.
constexpr char32_t kLatinLo = 0x00C0, kLatinHi = 0x0250;
// Both upper limits are exclusive, which makes hi - lo the table size.
constexpr char32_t kExtLo = 0x1E00, kExtHi = 0x1F00;

struct StripTable {
  std::array<char32_t, kLatinHi - kLatinLo> latin{};
  std::array<char32_t, kExtHi - kExtLo> ext{};
};

// Gives the base letter only if everything after it in the decomposition is a mark from U+0300 to
// U+036F. U+1EA5 decomposes to 'a', U+0302 and U+0301 and so gives 'a'; a character without a
// decomposition comes back unchanged.
char32_t base_of(const icu::Normalizer2* nfd, char32_t c) {
  icu::UnicodeString d;
  if (nfd == nullptr || !nfd->getDecomposition(static_cast<UChar32>(c), d)) return c;
  const UChar32 base = d.char32At(0);
  for (int32_t i = d.moveIndex32(0, 1); i < d.length(); i = d.moveIndex32(i, 1)) {
    const UChar32 mark = d.char32At(i);
    if (mark < 0x0300 || mark > 0x036F) return c;
  }
  return static_cast<char32_t>(base);
}

// Built on first use; a function-local static is initialized once even when several threads arrive
// together.
const StripTable& strip_table() {
  static const StripTable table = [] {
    StripTable t;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    // Without the normalizer base_of returns its input, so just the letters set by hand are
    // stripped.
    if (U_FAILURE(status)) nfd = nullptr;
    for (char32_t c = kLatinLo; c < kLatinHi; ++c) t.latin[c - kLatinLo] = base_of(nfd, c);
    for (char32_t c = kExtLo; c < kExtHi; ++c) t.ext[c - kExtLo] = base_of(nfd, c);
    const std::pair<char32_t, char32_t> by_hand[] = {
        {U'\u00F8', U'o'}, {U'\u00D8', U'O'}, {U'\u0142', U'l'},
        {U'\u0141', U'L'}, {U'\u0111', U'd'}, {U'\u0110', U'D'},
    };
    // Runs after the loops, which would otherwise overwrite these entries with the unstripped
    // letters. All the sources lie in the first range, so latin is the right table.
    for (auto [from, to] : by_hand) t.latin[from - kLatinLo] = to;
    return t;
  }();
  return table;
}

// NFC, so that a letter typed or stored with combining marks is one character.
std::string compose(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text::from_utf8_lossy(utf8);
  const icu::UnicodeString in = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  const icu::UnicodeString out = nfc->normalize(in, status);
  std::string result;
  // If normalizing fails the text is kept uncomposed rather than lost.
  if (U_FAILURE(status)) {
    in.toUTF8String(result);
  } else {
    out.toUTF8String(result);
  }
  return result;
}

// The first code point of every grapheme cluster of composed text.
std::u32string cluster_heads(std::string_view utf8) {
  const std::string composed = compose(utf8);
  const std::vector<std::size_t> bounds = text::grapheme_boundaries(composed);
  std::u32string out;
  out.reserve(bounds.size());
  // Neighbouring bounds enclose one cluster, so there is one cluster fewer than there are bounds,
  // and an empty list gives no characters.
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    int32_t at = static_cast<int32_t>(bounds[i]);
    UChar32 c = 0;
    U8_NEXT(composed.data(), at, static_cast<int32_t>(composed.size()), c);
    // U8_NEXT reports ill-formed input as a negative value, which becomes the replacement
    // character.
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

bool all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// Character access of the two haystack forms.
struct AsciiView {
  const unsigned char* s;
  std::size_t n;
  std::size_t size() const { return n; }
  char32_t at(std::size_t i) const { return kAsciiLower[s[i]]; }
  CharClass cls(std::size_t i) const { return kAsciiClass[s[i]]; }
};

// c points at either the folded or the plain characters, chosen per atom, while the classes come
// from the original characters, since folding would erase the case that camelCase bonuses need.
struct WideView {
  const char32_t* c;
  const CharClass* k;
  std::size_t n;
  std::size_t size() const { return n; }
  char32_t at(std::size_t i) const { return c[i]; }
  CharClass cls(std::size_t i) const { return k[i]; }
};

// Clamps instead of truncating: 70000 becomes 65535, where a bare cast would wrap to 4464.
std::uint16_t saturate(std::int64_t v) {
  if (v <= 0) return 0;
  return v > 65535 ? std::uint16_t{65535} : static_cast<std::uint16_t>(v);
}

}  // namespace

std::uint64_t query_mask(std::string_view text) {
  std::uint64_t mask = 0;
  for (char ch : text) mask |= ascii_bit(static_cast<unsigned char>(ch));
  return mask;
}

std::uint64_t haystack_mask(std::string_view text) {
  std::uint64_t mask = 0;
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80) return ~std::uint64_t{0};
    mask |= ascii_bit(b);
  }
  return mask;
}

char32_t fold_case(char32_t c) {
  if (c < 0x80) return kAsciiLower[c];
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

char32_t strip_accent(char32_t c) {
  if (c >= kLatinLo && c < kLatinHi) return strip_table().latin[c - kLatinLo];
  if (c >= kExtLo && c < kExtHi) return strip_table().ext[c - kExtLo];
  return c;
}

// White space is tested before the letter and digit classes. Title-case letters count as upper
// case, and letters without case, such as ideographs, end up as Letter.
CharClass classify(char32_t c) {
  if (c < 0x80) return kAsciiClass[c];
  if (text::is_white_space(c)) return CharClass::White;
  const auto u = static_cast<UChar32>(c);
  if (u_islower(u)) return CharClass::Lower;
  if (u_isupper(u) || u_istitle(u)) return CharClass::Upper;
  if (u_charType(u) == U_DECIMAL_DIGIT_NUMBER) return CharClass::Number;
  if (u_isalpha(u)) return CharClass::Letter;
  return CharClass::NonWord;
}

// The class of the character itself decides first, so a matched space or symbol earns its bonus
// whatever precedes it. After that a boundary before the character outranks a hump: in "fooBar"
// the 'B' gets 5, in "foo Bar" it gets 10, and in "foo/Bar" 9.
int position_bonus(CharClass prev, CharClass cur) {
  switch (cur) {
    case CharClass::White:
      return kBonusBoundaryWhite;
    case CharClass::NonWord:
    case CharClass::Delimiter:
      return kBonusNonWord;
    default:
      break;
  }
  switch (prev) {
    case CharClass::White:
      return kBonusBoundaryWhite;
    case CharClass::Delimiter:
      return kBonusBoundaryDelimiter;
    case CharClass::NonWord:
      return kBonusBoundary;
    default:
      break;
  }
  // Only word classes are left for prev here. "a1" earns the bonus at '1', while "12" and "1a"
  // earn none.
  if ((prev == CharClass::Lower && cur == CharClass::Upper) ||
      (prev != CharClass::Number && cur == CharClass::Number)) {
    return kBonusCamel123;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Text

Text::Text(std::string_view utf8) {
  if (all_ascii(utf8)) {
    bytes_.assign(utf8);
    // No byte reaches 0x80 here, so query_mask gives the same value as haystack_mask.
    match_mask_ = query_mask(utf8);
    return;
  }
  auto wide = std::make_shared<detail::Wide>();
  wide->chars = cluster_heads(utf8);
  const std::size_t n = wide->chars.size();
  wide->folded.resize(n);
  wide->plain.resize(n);
  wide->classes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t c = wide->chars[i];
    wide->folded[i] = fold_case(c);
    // Strips the folded form, not the original, so an accented capital ends as a lower-case plain
    // letter.
    wide->plain[i] = strip_accent(wide->folded[i]);
    wide->classes[i] = classify(c);
    // Uses the plain form so that "é" sets the bit of 'e' and an atom with a bare 'e' passes the
    // prefilter. Characters that stay non-ASCII set no bit.
    if (wide->plain[i] < 0x80) match_mask_ |= ascii_bit(static_cast<unsigned char>(wide->plain[i]));
  }
  wide_ = std::move(wide);
}

std::u32string Text::chars() const {
  if (wide_) return wide_->chars;
  return std::u32string(bytes_.begin(), bytes_.end());
}

// Borrows pointers into this Text, which must therefore outlive the reference and not be moved or
// reassigned meanwhile.
TextRef Text::ref() const {
  TextRef r;
  r.bytes_ = bytes_.data();
  r.size_ = bytes_.size();
  r.wide_ = wide_.get();
  r.match_mask_ = match_mask_;
  return r;
}

// ---------------------------------------------------------------------------
// Corpus

std::size_t Corpus::add(const Text& text) {
  // The mask is copied into the entry so that a scan can reject a text without touching its
  // characters.
  Entry e{text.match_mask_, 0, 0, false};
  if (text.wide_) {
    if (wides_.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("fuzzy corpus full");
    e.offset = static_cast<std::uint32_t>(wides_.size());
    e.wide = true;
    // Shares the prepared form with the Text instead of copying it.
    wides_.push_back(text.wide_);
  } else {
    // Offsets are 32 bits wide, so the total is checked before the arena changes; a full corpus
    // throws and keeps its contents.
    if (arena_.size() + text.bytes_.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("fuzzy corpus full");
    }
    e.offset = static_cast<std::uint32_t>(arena_.size());
    e.length = static_cast<std::uint32_t>(text.bytes_.size());
    // Growing the arena may move its bytes, so a TextRef taken earlier to an ASCII text must not
    // be used after an add.
    arena_ += text.bytes_;
  }
  entries_.push_back(e);
  return entries_.size() - 1;
}

void Corpus::reserve(std::size_t texts, std::size_t bytes) {
  entries_.reserve(texts);
  arena_.reserve(bytes);
}


// ---------------------------------------------------------------------------
// Pattern

Pattern Pattern::parse(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '\\' && i + 1 < text.size() && text[i + 1] == ' ') {
      current.push_back(' ');
      ++i;
    } else if (ch == ' ') {
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      current.clear();
    } else {
      current.push_back(ch);
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));

  Pattern pattern;
  for (const std::string& piece : pieces) {
    Atom atom;
    for (char32_t c : cluster_heads(piece)) {
      const char32_t folded = fold_case(c);
      atom.chars.push_back(folded);
      // An accented letter in the atom means the user wants it exactly.
      if (strip_accent(folded) != folded) atom.normalize = false;
      if (folded >= 0x80) {
        atom.ascii = false;
      } else {
        atom.mask |= ascii_bit(static_cast<unsigned char>(folded));
      }
    }
    if (atom.chars.empty()) continue;
    pattern.mask_ |= atom.mask;
    pattern.atoms_.push_back(std::move(atom));
  }
  return pattern;
}

// ---------------------------------------------------------------------------
// Matcher

std::optional<std::uint16_t> Matcher::score(const Atom& atom, TextRef haystack) {
  if (atom.chars.empty()) return std::nullopt;
  // Every ASCII character of the atom must be among the haystack's. A
  // non-ASCII haystack character matches an ASCII atom character only through
  // its stripped form, which the mask holds.
  if ((atom.mask & ~haystack.match_mask_) != 0) return std::nullopt;
  if (haystack.is_ascii()) {
    // A non-ASCII atom character never folds to ASCII (folding happened at parse).
    if (!atom.ascii) return std::nullopt;
    const AsciiView view{reinterpret_cast<const unsigned char*>(haystack.bytes_), haystack.size_};
    return score_in(atom, view);
  }
  const detail::Wide& w = *haystack.wide_;
  // Both forms have one entry per character, so the classes line up with whichever is chosen.
  const WideView view{atom.normalize ? w.plain.data() : w.folded.data(), w.classes.data(),
                      w.chars.size()};
  return score_in(atom, view);
}

// Atoms are scored independently, so two of them may match the same haystack characters. One miss
// rejects the whole pattern.
std::optional<std::uint32_t> Matcher::score_atoms(const Pattern& pattern, TextRef haystack) {
  if (pattern.empty()) return std::nullopt;
  std::uint32_t sum = 0;
  for (const Atom& atom : pattern.atoms()) {
    const auto s = score(atom, haystack);
    if (!s) return std::nullopt;
    sum += *s;
  }
  return sum;
}

template <class View>
std::optional<std::uint16_t> Matcher::score_in(const Atom& atom, const View& hay) {
  const std::u32string& p = atom.chars;
  const std::size_t m = p.size();
  const std::size_t n = hay.size();
  // Past this check n is at least 1 for the non-empty atoms that score lets through, so n - 1
  // further down cannot wrap.
  if (m > n) return std::nullopt;

  if (m == 1) {
    // One character: the best-placed occurrence, no table needed.
    const char32_t pc = p[0];
    std::int32_t best = -1;
    // Stops at the first bonus of 10, the highest there is, which gives 16 + 10 * 2 = 36.
    for (std::size_t k = 0; k < n && best < kBonusBoundaryWhite; ++k) {
      if (hay.at(k) != pc) continue;
      const CharClass prev = k == 0 ? CharClass::White : hay.cls(k - 1);
      best = std::max(best, position_bonus(prev, hay.cls(k)));
    }
    if (best < 0) return std::nullopt;
    return saturate(kScoreMatch + best * kBonusFirstCharMultiplier);
  }

  // Prefilter: the earliest position of every atom character, in order.
  first_.resize(m);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const char32_t pc = p[i];
    while (pos < n && hay.at(pos) != pc) ++pos;
    if (pos == n) return std::nullopt;
    // Moving past the match makes first_ strictly increasing, so a repeated letter in the atom
    // needs its own occurrence.
    first_[i] = pos++;
  }
  // The alignment lies between the first possible start and the last
  // occurrence of the last character.
  std::size_t hi = n - 1;
  while (hay.at(hi) != p[m - 1]) --hi;
  const std::size_t lo = first_[0];
  const std::size_t w = hi - lo + 1;
  // An atom of 4 characters over a window of 20000 needs 80000 cells, more than 65536, and goes to
  // greedy. As m never exceeds w, the table sees atoms of at most 256 characters, so a run length
  // fits its 16 bits.
  if (m * w > kMaxTableCells) return greedy(atom, hay, lo);

  bonus_.resize(w);
  // The first column is judged by the character before the window, or as if after white space at
  // the start of the text.
  CharClass prev = lo == 0 ? CharClass::White : hay.cls(lo - 1);
  for (std::size_t k = 0; k < w; ++k) {
    const CharClass cur = hay.cls(lo + k);
    bonus_[k] = static_cast<std::uint8_t>(position_bonus(prev, cur));
    prev = cur;
  }
  // The rows grow but never shrink, and old values stay in them. That is harmless because the
  // loops below read just the cells written for this haystack.
  if (h_prev_.size() < w) {
    h_prev_.resize(w);
    h_cur_.resize(w);
    c_prev_.resize(w);
    c_cur_.resize(w);
  }

  // Two rows of the table: the best score with atom[0..i] aligned and
  // atom[i] at or before column k, and the length of the consecutive run
  // that ends with atom[i] at column k (0 when column k is a gap).
  for (std::size_t i = 0; i < m; ++i) {
    // For i > 0, first_ being strictly increasing puts column k - 1 inside the previous row, which
    // began no later than that and ended one column earlier than this one. Starting sooner would
    // read stale cells.
    const std::size_t begin = first_[i] - lo;
    const std::size_t end = w - (m - 1 - i);  // later characters need room
    const char32_t pc = p[i];
    bool in_gap = false;
    for (std::size_t k = begin; k < end; ++k) {
      std::int32_t left = kUnreachable;
      if (k > begin) left = h_cur_[k - 1] + (in_gap ? kGapExtension : kGapStart);
      std::int32_t diag = kUnreachable;
      std::uint16_t run = 0;
      if (hay.at(lo + k) == pc) {
        std::int32_t b = bonus_[k];
        if (i == 0) {
          // Example: "ab" in "a-b" starts with 16 + 10 * 2 = 36, falls to 33 at the '-', and gains
          // 16 + 8 at 'b', for 57 in all.
          diag = kScoreMatch + b * kBonusFirstCharMultiplier;
          run = 1;
        } else {
          run = static_cast<std::uint16_t>(c_prev_[k - 1] + 1);
          if (run > 1) {
            // A run carries the bonus of its first character, unless this
            // character starts a better word of its own.
            const std::int32_t run_bonus = bonus_[k - run + 1];
            if (b >= kBonusBoundary && b > run_bonus) {
              run = 1;
            } else {
              b = std::max({b, run_bonus, std::int32_t{kBonusConsecutive}});
            }
          }
          diag = h_prev_[k - 1] + kScoreMatch + b;
        }
      }
      // On a tie the match wins over the gap, which keeps the run length for the next character.
      if (diag != kUnreachable && diag >= left) {
        h_cur_[k] = diag;
        c_cur_[k] = run;
        in_gap = false;
      } else {
        // The floor at 0 keeps a long gap from pushing the score below zero.
        h_cur_[k] = std::max(left, 0);
        c_cur_[k] = 0;
        in_gap = true;
      }
    }
    // After the swap h_prev_ holds the finished row, also once the loop is over, which is why the
    // final scan reads it.
    std::swap(h_prev_, h_cur_);
    std::swap(c_prev_, c_cur_);
  }
  std::int32_t best = 0;
  // Columns before this one were not written in the last row and may hold older values.
  for (std::size_t k = first_[m - 1] - lo; k < w; ++k) best = std::max(best, h_prev_[k]);
  return saturate(best);
}

// Linear in the window: it settles on one alignment and scores it with the table's bonuses and
// penalties, so the result can be lower than the table's. It relies on first_ as filled by
// score_in for the same atom.
template <class View>
std::uint16_t Matcher::greedy(const Atom& atom, const View& hay, std::size_t lo) {
  ++greedy_runs_;
  const std::u32string& p = atom.chars;
  const std::size_t m = p.size();
  // Forward gave the earliest end; walking back from it gives the latest
  // start, so the alignment is as short as a greedy pass can make it.
  const std::size_t end = first_[m - 1];
  std::size_t start = end;
  std::size_t pi = m - 1;
  // Counts down from end to lo inclusive without wrapping below zero when lo is 0. For "ab" in
  // "axxab" the forward scan gave 0 and 4; walking back moves the start to 3.
  for (std::size_t idx = end + 1; idx-- > lo;) {
    if (hay.at(idx) != p[pi]) continue;
    if (pi == 0) {
      start = idx;
      break;
    }
    --pi;
  }

  std::int64_t total = 0;
  std::size_t i = 0;
  std::size_t run = 0;
  std::int32_t run_bonus = 0;
  bool in_gap = false;
  CharClass prev = start == 0 ? CharClass::White : hay.cls(start - 1);
  for (std::size_t idx = start; idx <= end && i < m; ++idx) {
    const CharClass cur = hay.cls(idx);
    if (hay.at(idx) == p[i]) {
      std::int32_t b = position_bonus(prev, cur);
      // A character with a better boundary bonus than the run's first one opens a new run, as in
      // the table.
      if (run == 0 || (b >= kBonusBoundary && b > run_bonus)) {
        run = 0;
        run_bonus = b;
      } else {
        b = std::max({b, run_bonus, std::int32_t{kBonusConsecutive}});
      }
      total += kScoreMatch + (i == 0 ? b * kBonusFirstCharMultiplier : b);
      ++run;
      ++i;
      in_gap = false;
    } else {
      // Opening a gap costs 3 and each further character 1, with the same floor at 0 as the table.
      total = std::max<std::int64_t>(total + (in_gap ? kGapExtension : kGapStart), 0);
      run = 0;
      in_gap = true;
    }
    prev = cur;
  }
  return saturate(total);
}

}  // namespace tarvell::fuzzy
