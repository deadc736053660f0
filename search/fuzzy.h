#pragma once
// The fuzzy matcher of the application source: an optimal alignment of one
// query atom against one prepared haystack by dynamic programming, with affine
// gap penalties and bonuses for matches at word boundaries, camelCase humps,
// after delimiters and in consecutive runs. A cheap prefilter (a 64-bit mask
// and an in-order scan) rejects most haystacks first, and a greedy linear
// alignment takes over when the window is too large for the table, so the
// worst case stays bounded.
//
// Settings: case is always ignored; accented letters match their plain forms
// unless the atom itself holds an accented letter; "/,:;|" are delimiters; no
// preference for matches at the start beyond the start counting as following
// white space.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::fuzzy {

// Scores on the 16-bit scale of the common fuzzy finders.
inline constexpr int kScoreMatch = 16;
inline constexpr int kGapStart = -3;
inline constexpr int kGapExtension = -1;
inline constexpr int kBonusBoundary = kScoreMatch / 2;                  // 8
inline constexpr int kBonusBoundaryWhite = kBonusBoundary + 2;          // 10
inline constexpr int kBonusBoundaryDelimiter = kBonusBoundary + 1;      // 9
inline constexpr int kBonusNonWord = kScoreMatch / 2;                   // 8
inline constexpr int kBonusCamel123 = kBonusBoundary + kGapStart;       // 5
inline constexpr int kBonusConsecutive = -(kGapStart + kGapExtension);  // 4
inline constexpr int kBonusFirstCharMultiplier = 2;
// Above this many table cells (window x atom length) the greedy alignment is used.
inline constexpr std::size_t kMaxTableCells = 64 * 1024;

enum class CharClass : std::uint8_t { White, NonWord, Delimiter, Lower, Upper, Letter, Number };

// Bits 0-25 for the ASCII letters (either case), 26-35 for the digits.
// query_mask ignores every other character; haystack_mask is all ones as soon
// as the text holds a non-ASCII character (it could fold or strip to anything).
std::uint64_t query_mask(std::string_view text);
std::uint64_t haystack_mask(std::string_view text);

// One character's pieces, exposed for tests.
char32_t fold_case(char32_t c);     // simple case folding
char32_t strip_accent(char32_t c);  // the plain letter of an accented Latin letter, else c
CharClass classify(char32_t c);
// The bonus of a character of class `cur` that follows one of class `prev`.
int position_bonus(CharClass prev, CharClass cur);

namespace detail {
// The prepared form of a non-ASCII text.
struct Wide {
  std::u32string chars;   // one per grapheme cluster: its first code point
  std::u32string folded;  // case-folded
  std::u32string plain;   // case-folded and accent-stripped
  std::vector<CharClass> classes;
};
}  // namespace detail

// A view of one prepared haystack; valid while what it views lives unchanged.
class TextRef {
 public:
  TextRef() = default;
  bool is_ascii() const { return wide_ == nullptr; }
  std::size_t size() const { return wide_ ? wide_->chars.size() : size_; }
  // haystack_mask of the original text.
  std::uint64_t mask() const { return wide_ ? ~std::uint64_t{0} : match_mask_; }

 private:
  friend class Text;
  friend class Corpus;
  friend class Matcher;
  const char* bytes_ = nullptr;  // ASCII text
  std::size_t size_ = 0;
  const detail::Wide* wide_ = nullptr;
  // The matcher's own prefilter: the ASCII letters and digits of the
  // accent-stripped, case-folded characters. For ASCII text it equals mask().
  std::uint64_t match_mask_ = 0;
};

// A haystack in the matcher's own form, built once and then only read.
// ASCII text keeps its bytes. Other text is composed (NFC) and kept as one
// character per grapheme cluster (its first code point), together with the
// case-folded and accent-stripped forms and the character classes.
class Text {
 public:
  Text() = default;
  explicit Text(std::string_view utf8);

  bool is_ascii() const { return wide_ == nullptr; }
  std::size_t size() const { return wide_ ? wide_->chars.size() : bytes_.size(); }
  // The characters, as code points (ASCII bytes widened).
  std::u32string chars() const;
  // haystack_mask of the original text.
  std::uint64_t mask() const { return wide_ ? ~std::uint64_t{0} : match_mask_; }
  TextRef ref() const;

 private:
  friend class Corpus;
  std::string bytes_;
  std::shared_ptr<const detail::Wide> wide_;
  std::uint64_t match_mask_ = 0;
};

// Many prepared haystacks packed for scanning: the masks side by side and
// every ASCII text in one byte arena, in the order they were added, so a scan
// over them reads memory front to back.
class Corpus {
 public:
  // The index of the added text.
  std::size_t add(const Text& text);
  std::size_t add(std::string_view utf8) { return add(Text(utf8)); }
  void reserve(std::size_t texts, std::size_t bytes);
  std::size_t size() const { return entries_.size(); }
  // haystack_mask of text i.
  std::uint64_t mask(std::size_t i) const {
    return entries_[i].wide ? ~std::uint64_t{0} : entries_[i].match_mask;
  }
  TextRef operator[](std::size_t i) const {
    const Entry& e = entries_[i];
    TextRef r;
    r.match_mask_ = e.match_mask;
    if (e.wide) {
      r.wide_ = wides_[e.offset].get();
    } else {
      r.bytes_ = arena_.data() + e.offset;
      r.size_ = e.length;
    }
    return r;
  }

 private:
  struct Entry {
    std::uint64_t match_mask;
    std::uint32_t offset;  // into arena_, or into wides_ for a non-ASCII text
    std::uint32_t length;  // bytes; 0 with wide set for a non-ASCII text
    bool wide;
  };
  std::string arena_;
  std::vector<Entry> entries_;
  std::vector<std::shared_ptr<const detail::Wide>> wides_;
};

// One fuzzy atom: its characters must occur in the haystack in order.
struct Atom {
  std::u32string chars;    // case-folded, one per grapheme cluster
  bool normalize = true;   // compare with accent-stripped haystack characters
  bool ascii = true;       // every character is ASCII
  std::uint64_t mask = 0;  // query_mask of the atom
};

// The atoms of a query text: split at spaces, "\ " keeps a space inside an
// atom, a backslash before anything else is literal, empty atoms are dropped.
class Pattern {
 public:
  static Pattern parse(std::string_view text);
  const std::vector<Atom>& atoms() const { return atoms_; }
  bool empty() const { return atoms_.empty(); }
  // The union of the atoms' masks.
  std::uint64_t mask() const { return mask_; }

 private:
  std::vector<Atom> atoms_;
  std::uint64_t mask_ = 0;
};

// Scores atoms against haystacks. Holds the working memory, which grows to the
// largest window met and is then reused; not thread-safe.
class Matcher {
 public:
  // The atom's 16-bit score (saturated), or nothing when it does not match.
  // A match always scores at least kScoreMatch.
  std::optional<std::uint16_t> score(const Atom& atom, TextRef haystack);
  std::optional<std::uint16_t> score(const Atom& atom, const Text& haystack) {
    return score(atom, haystack.ref());
  }
  // The sum of every atom's score; nothing when one misses or there are none.
  // The mask test is inline, so a scan over a corpus rejects most haystacks
  // without a call.
  std::optional<std::uint32_t> score(const Pattern& pattern, TextRef haystack) {
    if ((pattern.mask() & ~haystack.match_mask_) != 0) return std::nullopt;
    return score_atoms(pattern, haystack);
  }
  std::optional<std::uint32_t> score(const Pattern& pattern, const Text& haystack) {
    return score(pattern, haystack.ref());
  }

  // How many alignments went to the greedy fallback; for tests.
  std::size_t greedy_runs() const { return greedy_runs_; }

 private:
  std::optional<std::uint32_t> score_atoms(const Pattern& pattern, TextRef haystack);
  template <class View>
  std::optional<std::uint16_t> score_in(const Atom& atom, const View& hay);
  template <class View>
  std::uint16_t greedy(const Atom& atom, const View& hay, std::size_t lo);

  std::vector<std::int32_t> h_prev_, h_cur_;
  std::vector<std::uint16_t> c_prev_, c_cur_;
  std::vector<std::uint8_t> bonus_;
  std::vector<std::size_t> first_;
  std::size_t greedy_runs_ = 0;
};

}  // namespace tarvell::fuzzy
