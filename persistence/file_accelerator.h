#pragma once
// An in-memory index beside files_fts that answers the file search with the
// rows, order and scores of the search statements, without ranking every
// match and without scanning every row with LIKE.
//
// It never holds the stored texts: per file only its folder (shared by the
// files of that folder), the last path component with ASCII letters
// lower-cased, the counts bm25 needs, and the rowid; the caller reads name
// and path of the few rows it returns from the database. It is immutable
// once built: a change to the index builds a new one from the old one and the
// difference. Safe to search from any number of threads at once (the only
// state a search changes is a small cache of recent phrase scans).
//
// How the answer stays exact:
// - bm25 of one row depends only on the phrase counts per column, the row's
//   token count and table-wide numbers (row count, total tokens, rows per
//   phrase), all of which are computed here on the same folded text the
//   tokenizer sees. The formula and its order of operations are FTS5's.
// - Files of one folder without a hit in their own last component all share
//   the folder's counts, so their rank only grows with their token count;
//   they are kept sorted by it, and a folder is left as soon as its next file
//   cannot enter the best `limit`.
// - The LIKE-only order is by group, then length(path): the shortest paths
//   are looked at first, and the search ends once `limit` of them hold every
//   token in the name; only when those are rare is every row looked at.
// - Ties are broken by rowid, as the statements' sort keeps scan order.
// A query whose tokens hold a "/" (which could span a folder and a name) or a
// phrase that folds to fewer than three characters is not served: search
// answers nullopt and the caller runs the statements.
//
// A search runs on the calling thread. Above 131,072 files the scan of the
// name texts and folders is cut into chunks, taken in turn by the calling
// thread and helper threads (half the cores, at most seven) that live as
// long as the process; so are narrowing and ranking above 16,384
// candidates, and the walk of every folder for short tokens alone. With
// several phrases, one that no folder holds bounds the rows looked at to
// its own hits. The last few
// phrases' hits are kept (their files and counts, not their texts), so that
// a phrase typed one more letter long is looked for in those files alone.
#include "async/cancellation.h"
#include "base/page_alloc.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::persistence {

// The tokens of one query, as the search plan splits them.
struct QueryTokens {
  std::vector<std::string> shorts;  // at most two characters: LIKE filters
  std::vector<std::string> longs;   // three or more: phrases
};

// One row of the answer before its texts are read: its rowid and what the
// statement would have returned beside name and path (the bm25 rank, or the
// LIKE group 0 or 1).
struct AcceleratedHit {
  std::int64_t rowid = 0;
  double rank = 0;
  bool operator==(const AcceleratedHit&) const = default;
};

class FileAccelerator {
 public:
  class Builder;

  // The best `limit` rows for `tokens`; nullopt when this index does not
  // serve the query; an empty list when `cancel` was set while it ran.
  std::optional<std::vector<AcceleratedHit>> search(const QueryTokens& tokens, std::int64_t limit,
                                                    const async::CancellationToken& cancel) const;

  std::size_t size() const { return slots_.size(); }
  // Cuts scans, narrowing and ranking into chunks of a few hundred entries
  // at any size, and looks at fewer shortest rows first for short tokens, so
  // that a small table takes the paths of a large one (tests).
  static void use_small_chunks(bool on);
  // Heap bytes held, for the benchmarks.
  std::size_t memory_bytes() const;

  // A file whose last component holds a phrase, with what ranking it needs,
  // so that ranking reads one array in order instead of several at random.
  struct Cand {
    std::uint32_t slot = 0;
    std::uint32_t rowid = 0;
    std::uint32_t dir = 0;  // its folder; kNameBit set when its name differs from the component
    std::uint16_t tokens = 0;
    std::uint16_t count = 0;  // instances of the phrase in the component
    // With one instance: the bytes after it, the first in the lowest 8 bits
    // (as many as TailHits::ahead says are known).
    std::uint32_t next = 0;
  };
  static constexpr std::uint32_t kNameBit = 0x80000000u;
  static constexpr std::uint32_t kFoldBit = 0x40000000u;  // the folded component differs
  // The files whose last component holds a phrase (by slot, with their
  // instance counts) and the folders that hold it (with theirs). A longer
  // phrase can only be in these, so it is looked for in their texts alone.
  // A phrase typed a few letters longer is then told from the bytes after
  // the single instance most files hold, without reading their texts.
  struct TailHits {
    std::vector<Cand> cands;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> dirs;  // (folder, instances)
    std::uint32_t ahead = 0;  // bytes of Cand::next known, 0 to 4
  };

  struct Dir {
    std::string lower;   // the path up to and including its last "/", ASCII lower-cased
    std::string folded;  // as the tokenizer folds it; empty when equal to `lower`
    std::uint32_t kept = 0;   // code points left after folding
    std::uint32_t chars = 0;  // characters, as length() counts them
    std::uint32_t first = 0;  // first slot of its files
    std::uint32_t count = 0;
  };

 private:
  friend class Builder;
  struct Phrase;
  struct Short;

  std::optional<std::vector<AcceleratedHit>> full_text(const std::vector<std::string>& phrases,
                                                       const std::vector<std::string>& shorts,
                                                       std::int64_t limit,
                                                       const async::CancellationToken& cancel) const;
  std::optional<std::vector<AcceleratedHit>> like_only(const std::vector<std::string>& shorts,
                                                       std::int64_t limit,
                                                       const async::CancellationToken& cancel) const;
  // The shortest paths first, until `limit` rows of group 0 are found or
  // `budget` rows were looked at; nullopt in the latter case.
  std::optional<std::vector<AcceleratedHit>> like_shortest_first(
      const std::vector<std::string>& shorts, const std::vector<std::vector<char>>& in_dir,
      std::size_t limit, std::size_t budget) const;
  std::string_view tail(std::uint32_t slot) const {
    return lower_text().substr(off(slot), off(slot + 1) - off(slot) - 1);
  }
  std::string_view folded_tail(std::uint32_t slot) const;
  // Asks for the offsets and texts of candidates a little ahead of `i`
  // (in slot order, but far apart).
  void fetch_ahead(const std::vector<Cand>& list, std::size_t i) const;
  std::string_view dir_text(std::uint32_t d) const {  // as the tokenizer folds it
    return dirs_[d].folded.empty() ? std::string_view(dirs_[d].lower) : std::string_view(dirs_[d].folded);
  }
  // The tails and folders that hold `phrase`, with their instance counts;
  // nullptr when a scan failed. From a recent phrase that `phrase` contains
  // when there is one (typed queries grow one letter at a time), else from a
  // scan of every tail.
  std::shared_ptr<const TailHits> hits_of(const std::string& phrase) const;
  // A scan of every tail and folder for `phrase`; false when it failed.
  bool scan_tails(const std::string& phrase, TailHits& out) const;
  // The entries of `base` (what a phrase that `phrase` contains found) that hold `phrase`.
  bool narrow(const TailHits& base, std::string_view base_phrase, const std::string& phrase, TailHits& out) const;
  void remember(const std::string& phrase, std::shared_ptr<const TailHits> tails) const;
  Cand cand_of(std::uint32_t slot, std::uint32_t count, std::uint32_t dir) const;
  // One bit per slot: the tail holds `token` (LIKE's comparison).
  bool short_bits(const std::string& token, std::vector<std::uint64_t>& bits) const;
  // The same for the slots [from, to) alone, on the calling thread.
  void short_bits_in(const std::string& token, std::uint32_t from, std::uint32_t to,
                     std::vector<std::uint64_t>& bits) const;
  // The name's lower-cased text when it differs from the tail's.
  std::optional<std::string_view> name_override(std::uint32_t slot) const;

  std::vector<Dir> dirs_;
  // What a hit needs of its file; packed, as there is one per file. Its
  // folder is the one whose run of slots holds it (dir_of), and
  // length(path) is its folder's plus its tail's (path_chars).
  static constexpr std::uint16_t kSlotName = 0x8000;  // kNameBit, in 16 bits
  static constexpr std::uint16_t kSlotFold = 0x4000;  // kFoldBit, in 16 bits
  static constexpr std::uint16_t kTokenMask = 0x3FFF;
  struct __attribute__((packed)) Slot {
    std::uint32_t rowid = 0;
    std::uint16_t word = 0;  // the row's token count over both columns, with kSlotName and kSlotFold
    std::uint16_t tokens() const { return word & kTokenMask; }
    std::uint32_t flags() const { return std::uint32_t{static_cast<std::uint16_t>(word & ~kTokenMask)} << 16; }
  };
  // The folder of a slot, found among the folders' runs.
  std::uint32_t dir_of(std::uint32_t slot) const;
  // f(slot, folder) for every slot, folder by folder, while f gives true;
  // false when it stopped early.
  template <class F>
  bool each_slot(F&& f) const {
    for (std::uint32_t d = 0; d < dirs_.size(); ++d) {
      for (std::uint32_t s = dirs_[d].first; s < dirs_[d].first + dirs_[d].count; ++s) {
        if (!f(s, d)) return false;
      }
    }
    return true;
  }
  std::uint32_t path_chars(std::uint32_t slot, std::uint32_t dir) const;
  // Slots are grouped by folder, then ordered by token count and rowid.
  base::PageVector<Slot> slots_;
  // Where each tail starts in lower_ (each is followed by a NUL), with one
  // more entry for the end: a 32-bit start per block of 64 slots and a 16-bit
  // step from it per slot, half the memory of a 32-bit offset each. A tail
  // holds at most kMaxTail bytes, so a step always fits.
  static constexpr unsigned kBlockShift = 6;
  static constexpr std::size_t kMaxTail = 1023;
  base::PageVector<std::uint32_t> block_off_;
  base::PageVector<std::uint16_t> step_off_;
  std::uint32_t off(std::uint32_t slot) const { return block_off_[slot >> kBlockShift] + step_off_[slot]; }
  // The shortest paths' slots, by length(path) then rowid: as many as the
  // first look for short tokens alone reads, not one per file.
  base::PageVector<std::uint32_t> shortest_;
  base::PageVector<char> lower_;
  std::string_view lower_text() const { return {lower_.data(), lower_.size()}; }
  // Slots whose folded tail differs from the lower-cased one, sorted, with it.
  std::vector<std::uint32_t> fold_slots_;
  std::vector<std::uint32_t> fold_off_;
  std::string folded_;
  // Slots whose name differs from their tail, sorted, with the name lower-cased.
  std::vector<std::uint32_t> name_slots_;
  std::vector<std::string> names_;
  std::int64_t total_tokens_ = 0;

  struct Recent {
    std::string phrase;
    std::shared_ptr<const TailHits> tails;
  };
  // The last phrases looked for: the one a keystroke grows, the one a
  // backspace returns to, and a finished word before the one being typed.
  static constexpr std::size_t kRecent = 3;
  mutable std::mutex recent_mu_;
  mutable std::vector<Recent> recent_;
};

// Rows are given twice, in the same order: the first pass counts them and
// works out where each goes, the second copies their texts straight into
// arrays of the exact final size. So the build never holds a second copy of
// the texts, nor lists that grew by doubling beside the arrays made of them.
class FileAccelerator::Builder {
 public:
  // Room for this many rows in the first pass, when the caller knows it.
  void reserve(std::size_t rows);
  // false when the row cannot be served (invalid UTF-8, a NUL, a rowid or a
  // length out of range): the whole table must then be answered by SQL. In
  // the second pass only rowid and path are looked at, and false also means
  // that it is not the row the first pass had there.
  bool add(std::int64_t rowid, std::string_view name, std::string_view path);
  // Every row of `old` whose rowid is not in `deletes` (sorted ascending).
  bool add_kept(const FileAccelerator& old, const std::vector<std::int64_t>& sorted_deletes);
  // Ends the first pass and begins the second.
  void fill();
  // After the second pass; nullptr when it did not give the first pass's rows.
  std::shared_ptr<const FileAccelerator> finish();

 private:
  bool count_row(std::int64_t rowid, std::string_view dir, std::string_view tail,
                 std::optional<std::string_view> name);
  // `tail` as stored; it is brought to LIKE's form in its place.
  bool fill_row(std::int64_t rowid, std::string_view tail);

  std::shared_ptr<FileAccelerator> acc_ = std::make_shared<FileAccelerator>();
  bool filling_ = false;
  std::size_t text_bytes_ = 0;
  base::PageVector<std::uint16_t> lens_;  // first pass: each row's tail bytes, by row
  base::PageVector<std::uint32_t> row_dir_;  // first pass: each row's folder, by row
  // Where the name differs from the tail: (row, then slot once filling; the name lower-cased).
  std::vector<std::pair<std::uint32_t, std::string>> names_;
  std::vector<std::pair<std::uint32_t, std::string>> folded_;  // (slot, folded tail) where it differs
  base::PageVector<std::uint32_t> slot_of_;  // second pass: each row's slot
  std::uint32_t next_ = 0;              // second pass: rows seen
  bool differed_ = false;               // second pass: a row was not the first pass's
  struct DirMap;
  std::shared_ptr<DirMap> dir_ids_;
};

}  // namespace tarvell::persistence
