#include "persistence/file_accelerator.h"

#include "base/text.h"
#include "persistence/fts_shim.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace tarvell::persistence {

namespace {

constexpr std::uint32_t kMax16 = std::numeric_limits<std::uint16_t>::max();

// The text as LIKE compares it: ASCII letters without case, and U+FFFE and
// U+FFFF read as U+FFFD the way SQLite reads every character (same length,
// so offsets and lengths stay those of the stored text).
std::string like_form(std::string_view s) {
  std::string out(s);
  for (std::size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (c == '\xEF' && i + 2 < out.size() && out[i + 1] == '\xBF' &&
               (out[i + 2] == '\xBE' || out[i + 2] == '\xBF')) {
      out[i + 2] = '\xBD';
    }
  }
  return out;
}

// length() of SQLite: every byte that does not continue a UTF-8 sequence.
std::uint32_t chars_of(std::string_view s) {
  std::uint32_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::uint32_t tokens_of(std::uint32_t kept) { return kept > 2 ? kept - 2 : 0; }

// Phrase instances overlap: "aaaa" holds "aaa" twice.
std::uint32_t count_in(std::string_view hay, std::string_view needle) {
  std::uint32_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

bool servable(std::string_view s) {
  return s.find('\0') == std::string_view::npos && text::is_valid_utf8(s);
}

// The best `limit` keys seen, smallest first once sorted.
template <class Key>
class TopK {
 public:
  explicit TopK(std::size_t limit) : limit_(limit) {}
  bool can_enter(const Key& k) const { return heap_.size() < limit_ || k < heap_.front(); }
  void offer(const Key& k) {
    if (heap_.size() < limit_) {
      heap_.push_back(k);
      std::push_heap(heap_.begin(), heap_.end());
    } else if (k < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = k;
      std::push_heap(heap_.begin(), heap_.end());
    }
  }
  std::vector<Key> sorted() && {
    std::sort_heap(heap_.begin(), heap_.end());
    return std::move(heap_);
  }

 private:
  std::size_t limit_;
  std::vector<Key> heap_;
};

// Calls f(offset) for every place `needle` starts in `buf`, overlapping ones included.
template <class F>
void for_each_at(std::string_view buf, std::string_view needle, F&& f) {
  const char* p = buf.data();
  const char* const end = p + buf.size();
  while (p < end) {
    const void* hit = ::memmem(p, static_cast<std::size_t>(end - p), needle.data(), needle.size());
    if (hit == nullptr) return;
    const char* h = static_cast<const char*>(hit);
    const std::size_t next = f(static_cast<std::size_t>(h - buf.data()));
    p = buf.data() + std::max(next, static_cast<std::size_t>(h - buf.data()) + 1);
  }
}

using Counts = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (slot, count), by slot

constexpr std::uint32_t kCheckEvery = 4096;

}  // namespace

struct FileAccelerator::Builder::DirMap {
  std::unordered_map<std::string, std::uint32_t> ids;
};

// ---------------------------------------------------------------------------
// Building

bool FileAccelerator::Builder::add(std::int64_t rowid, std::string_view name, std::string_view path) {
  if (!servable(name) || !servable(path)) return false;
  const std::size_t slash = path.rfind('/');
  const std::size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string dir = like_form(path.substr(0, cut));
  const std::string tail = like_form(path.substr(cut));
  const std::string lname = like_form(name);
  if (lname == tail) return add_lowered(rowid, dir, tail, std::nullopt);
  return add_lowered(rowid, dir, tail, std::string_view(lname));
}

bool FileAccelerator::Builder::add_lowered(std::int64_t rowid, std::string_view dir,
                                           std::string_view tail,
                                           std::optional<std::string_view> name) {
  if (rowid < 0 || rowid > std::numeric_limits<std::uint32_t>::max()) return false;
  if (tails_.size() + tail.size() + 1 > std::numeric_limits<std::uint32_t>::max()) return false;
  if (!dir_ids_) dir_ids_ = std::make_shared<DirMap>();
  auto [it, fresh] = dir_ids_->ids.try_emplace(std::string(dir), static_cast<std::uint32_t>(dirs_.size()));
  if (fresh) dirs_.emplace_back(dir);
  Row row{static_cast<std::uint32_t>(rowid), it->second, static_cast<std::uint32_t>(tails_.size()),
          static_cast<std::uint32_t>(tail.size())};
  tails_.append(tail);
  if (name) {
    row.name = static_cast<std::int32_t>(names_.size());
    names_.emplace_back(*name);
  }
  rows_.push_back(row);
  return true;
}

bool FileAccelerator::Builder::add_kept(const FileAccelerator& old,
                                        const std::vector<std::int64_t>& sorted_deletes) {
  rows_.reserve(rows_.size() + old.size());
  for (std::uint32_t s = 0; s < old.size(); ++s) {
    const std::int64_t rowid = old.rowid_[s];
    if (std::binary_search(sorted_deletes.begin(), sorted_deletes.end(), rowid)) continue;
    if (!add_lowered(rowid, old.dirs_[old.dir_[s]].lower, old.tail(s), old.name_override(s))) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<const FileAccelerator> FileAccelerator::Builder::finish() {
  auto acc = std::make_shared<FileAccelerator>();
  dir_ids_.reset();
  acc->dirs_.resize(dirs_.size());
  for (std::size_t d = 0; d < dirs_.size(); ++d) {
    Dir& dir = acc->dirs_[d];
    std::string folded = fts_detail::fold_text(dirs_[d]);
    dir.kept = chars_of(folded);
    dir.chars = chars_of(dirs_[d]);
    dir.lower = std::move(dirs_[d]);
    if (folded != dir.lower) dir.folded = std::move(folded);
  }
  dirs_.clear();
  dirs_.shrink_to_fit();

  const std::size_t n = rows_.size();
  std::vector<std::uint16_t> tokens(n);
  std::vector<std::uint16_t> chars(n);
  std::vector<bool> fold_differs(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Row& r = rows_[i];
    const Dir& dir = acc->dirs_[r.dir];
    const std::string_view tail = std::string_view(tails_).substr(r.off, r.len);
    const std::string folded = fts_detail::fold_text(tail);
    const std::uint32_t kt = chars_of(folded);
    const std::uint32_t kn = r.name < 0 ? kt : chars_of(fts_detail::fold_text(names_[r.name]));
    const std::uint32_t d = tokens_of(kn) + tokens_of(dir.kept + kt);
    const std::uint32_t c = dir.chars + chars_of(tail);
    if (d > kMax16 || c > kMax16) return nullptr;
    tokens[i] = static_cast<std::uint16_t>(d);
    chars[i] = static_cast<std::uint16_t>(c);
    fold_differs[i] = folded != tail;
    acc->total_tokens_ += d;
  }

  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const Row& ra = rows_[a];
    const Row& rb = rows_[b];
    if (ra.dir != rb.dir) return ra.dir < rb.dir;
    if (tokens[a] != tokens[b]) return tokens[a] < tokens[b];
    return ra.rowid < rb.rowid;
  });

  acc->rowid_.resize(n);
  acc->dir_.resize(n);
  acc->tokens_.resize(n);
  acc->chars_.resize(n);
  acc->flags_.resize(n);
  acc->off_.resize(n + 1);
  acc->lower_.reserve(tails_.size() + n);
  acc->fold_off_.push_back(0);
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::uint32_t i = order[s];
    const Row& r = rows_[i];
    const std::string_view tail = std::string_view(tails_).substr(r.off, r.len);
    acc->rowid_[s] = r.rowid;
    acc->dir_[s] = r.dir;
    acc->tokens_[s] = tokens[i];
    acc->chars_[s] = chars[i];
    acc->off_[s] = static_cast<std::uint32_t>(acc->lower_.size());
    acc->lower_.append(tail);
    acc->lower_.push_back('\0');
    std::uint8_t flags = 0;
    if (fold_differs[i]) {
      flags |= kFoldDiffers;
      acc->fold_slots_.push_back(s);
      acc->folded_.append(fts_detail::fold_text(tail));
      acc->fold_off_.push_back(static_cast<std::uint32_t>(acc->folded_.size()));
    }
    if (r.name >= 0) {
      flags |= kNameDiffers;
      acc->name_slots_.push_back(s);
      acc->names_.push_back(std::move(names_[r.name]));
    }
    acc->flags_[s] = flags;
    Dir& dir = acc->dirs_[r.dir];
    if (dir.count == 0) dir.first = s;
    ++dir.count;
  }
  acc->off_[n] = static_cast<std::uint32_t>(acc->lower_.size());
  rows_ = {};
  tails_ = {};
  names_ = {};
  return acc;
}

// ---------------------------------------------------------------------------
// Reading

std::string_view FileAccelerator::folded_tail(std::uint32_t slot) const {
  if ((flags_[slot] & kFoldDiffers) == 0) return tail(slot);
  const auto it = std::lower_bound(fold_slots_.begin(), fold_slots_.end(), slot);
  const auto k = static_cast<std::size_t>(it - fold_slots_.begin());
  return std::string_view(folded_).substr(fold_off_[k], fold_off_[k + 1] - fold_off_[k]);
}

std::optional<std::string_view> FileAccelerator::name_override(std::uint32_t slot) const {
  if ((flags_[slot] & kNameDiffers) == 0) return std::nullopt;
  const auto it = std::lower_bound(name_slots_.begin(), name_slots_.end(), slot);
  return names_[static_cast<std::size_t>(it - name_slots_.begin())];
}

std::size_t FileAccelerator::memory_bytes() const {
  std::size_t bytes = sizeof(*this) + lower_.capacity() + folded_.capacity();
  for (const Dir& d : dirs_) bytes += sizeof(Dir) + d.lower.capacity() + d.folded.capacity();
  for (const std::string& s : names_) bytes += sizeof(std::string) + s.capacity();
  bytes += (rowid_.capacity() + dir_.capacity() + off_.capacity() + fold_slots_.capacity() +
            fold_off_.capacity() + name_slots_.capacity()) * sizeof(std::uint32_t);
  bytes += (tokens_.capacity() + chars_.capacity()) * sizeof(std::uint16_t) + flags_.capacity();
  return bytes;
}

std::optional<std::vector<AcceleratedHit>> FileAccelerator::search(
    const QueryTokens& tokens, std::int64_t limit, const async::CancellationToken& cancel) const {
  std::vector<std::string> shorts;
  for (const std::string& t : tokens.shorts) {
    if (t.find('/') != std::string::npos) return std::nullopt;
    shorts.push_back(like_form(t));
  }
  std::vector<std::string> phrases;
  for (const std::string& t : tokens.longs) {
    std::string folded = fts_detail::fold_text(t);
    if (chars_of(folded) < 3 || folded.find('/') != std::string::npos) return std::nullopt;
    phrases.push_back(std::move(folded));
  }
  if (phrases.empty() && shorts.empty()) return std::nullopt;
  if (limit <= 0 || size() == 0) return std::vector<AcceleratedHit>{};
  return phrases.empty() ? like_only(shorts, limit, cancel)
                         : full_text(phrases, shorts, limit, cancel);
}

std::optional<std::vector<AcceleratedHit>> FileAccelerator::full_text(
    const std::vector<std::string>& phrases, const std::vector<std::string>& shorts,
    std::int64_t limit, const async::CancellationToken& cancel) const {
  const auto n = static_cast<std::uint32_t>(size());
  const std::size_t np = phrases.size();
  struct PerPhrase {
    std::vector<std::uint32_t> dir_hits;  // instances in each folder
    Counts tail;                           // instances in the last component, by slot
    Counts name;                           // instances in names that differ from their tail
    double idf = 0;
  };
  std::vector<PerPhrase> per(np);
  const double nrow = static_cast<double>(n);
  const double avgdl = static_cast<double>(total_tokens_) / nrow;

  for (std::size_t p = 0; p < np; ++p) {
    const std::string& phrase = phrases[p];
    PerPhrase& pp = per[p];
    pp.dir_hits.resize(dirs_.size());
    for (std::size_t d = 0; d < dirs_.size(); ++d) {
      const Dir& dir = dirs_[d];
      pp.dir_hits[d] = count_in(dir.folded.empty() ? dir.lower : dir.folded, phrase);
    }
    // The lower-cased tails are the folded ones except where flagged.
    Counts plain;
    std::uint32_t slot = 0;
    for_each_at(lower_, phrase, [&](std::size_t at) -> std::size_t {
      while (off_[slot + 1] <= at) ++slot;
      if ((flags_[slot] & kFoldDiffers) == 0) {
        if (!plain.empty() && plain.back().first == slot) {
          ++plain.back().second;
        } else {
          plain.emplace_back(slot, 1);
        }
      }
      return 0;
    });
    Counts odd;
    for (std::size_t k = 0; k < fold_slots_.size(); ++k) {
      const std::string_view f = std::string_view(folded_).substr(fold_off_[k], fold_off_[k + 1] - fold_off_[k]);
      if (const std::uint32_t c = count_in(f, phrase); c > 0) odd.emplace_back(fold_slots_[k], c);
    }
    pp.tail.resize(plain.size() + odd.size());
    std::merge(plain.begin(), plain.end(), odd.begin(), odd.end(), pp.tail.begin());
    for (std::size_t k = 0; k < name_slots_.size(); ++k) {
      if (const std::uint32_t c = count_in(fts_detail::fold_text(names_[k]), phrase); c > 0) {
        pp.name.emplace_back(name_slots_[k], c);
      }
    }
    if (cancel.is_cancelled()) return std::vector<AcceleratedHit>{};

    // Rows that hold the phrase anywhere: whole folders, then single rows elsewhere.
    std::int64_t hits = 0;
    for (std::size_t d = 0; d < dirs_.size(); ++d) {
      if (pp.dir_hits[d] > 0) hits += dirs_[d].count;
    }
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < pp.tail.size() || b < pp.name.size()) {
      std::uint32_t s;
      if (b == pp.name.size() || (a < pp.tail.size() && pp.tail[a].first < pp.name[b].first)) {
        s = pp.tail[a++].first;
      } else if (a == pp.tail.size() || pp.name[b].first < pp.tail[a].first) {
        s = pp.name[b++].first;
      } else {
        s = pp.tail[a++].first;
        ++b;
      }
      if (pp.dir_hits[dir_[s]] == 0) ++hits;
    }
    // FTS5's bm25: IDF = log((N - n + 0.5) / (n + 0.5)), floored at 1e-6.
    double idf = std::log((static_cast<double>(static_cast<std::int64_t>(n) - hits) + 0.5) /
                          (static_cast<double>(hits) + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    pp.idf = idf;
  }

  std::vector<std::vector<char>> short_in_dir(shorts.size());
  for (std::size_t j = 0; j < shorts.size(); ++j) {
    short_in_dir[j].resize(dirs_.size());
    for (std::size_t d = 0; d < dirs_.size(); ++d) {
      short_in_dir[j][d] = dirs_[d].lower.find(shorts[j]) != std::string::npos;
    }
  }
  auto path_has_shorts = [&](std::uint32_t s) {
    for (std::size_t j = 0; j < shorts.size(); ++j) {
      if (!short_in_dir[j][dir_[s]] && tail(s).find(shorts[j]) == std::string_view::npos) return false;
    }
    return true;
  };

  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  std::vector<double> freq(np);
  // Written as FTS5 writes it, so that the doubles come out bit for bit the same.
  auto rank_of = [&](std::uint32_t s) {
    const double D = static_cast<double>(tokens_[s]);
    double score = 0.0;
    for (std::size_t p = 0; p < np; ++p) {
      score += per[p].idf * ((freq[p] * (k1 + 1.0)) / (freq[p] + k1 * (1 - b + b * D / avgdl)));
    }
    return -1.0 * score;
  };

  using Key = std::pair<double, std::uint32_t>;  // (rank, rowid)
  const auto k = static_cast<std::size_t>(std::min<std::int64_t>(limit, n));
  TopK<Key> top(k);

  // Rows with an instance in their own last component or name.
  std::vector<std::uint32_t> own;
  for (const PerPhrase& pp : per) {
    for (const auto& [s, c] : pp.tail) own.push_back(s);
    for (const auto& [s, c] : pp.name) own.push_back(s);
  }
  std::sort(own.begin(), own.end());
  own.erase(std::unique(own.begin(), own.end()), own.end());
  std::vector<std::uint64_t> is_own((n + 63) / 64);
  for (std::uint32_t s : own) is_own[s / 64] |= std::uint64_t{1} << (s % 64);

  std::vector<std::size_t> tail_at(np, 0);
  std::vector<std::size_t> name_at(np, 0);
  std::uint32_t steps = 0;
  for (std::uint32_t s : own) {
    if (++steps % kCheckEvery == 0 && cancel.is_cancelled()) return std::vector<AcceleratedHit>{};
    bool all = true;
    for (std::size_t p = 0; p < np; ++p) {
      PerPhrase& pp = per[p];
      while (tail_at[p] < pp.tail.size() && pp.tail[tail_at[p]].first < s) ++tail_at[p];
      while (name_at[p] < pp.name.size() && pp.name[name_at[p]].first < s) ++name_at[p];
      const std::uint32_t in_tail =
          tail_at[p] < pp.tail.size() && pp.tail[tail_at[p]].first == s ? pp.tail[tail_at[p]].second : 0;
      std::uint32_t in_name = in_tail;
      if ((flags_[s] & kNameDiffers) != 0) {
        in_name = name_at[p] < pp.name.size() && pp.name[name_at[p]].first == s
                      ? pp.name[name_at[p]].second
                      : 0;
      }
      const std::uint32_t in_path = pp.dir_hits[dir_[s]] + in_tail;
      if (in_path == 0 && in_name == 0) all = false;
      freq[p] = 8.0 * static_cast<double>(in_name) + static_cast<double>(in_path);
    }
    if (!all || !path_has_shorts(s)) continue;
    top.offer(Key{rank_of(s), rowid_[s]});
  }

  // Folders that hold every phrase: their other files share the folder's
  // counts, and come cheapest token count first.
  for (std::size_t d = 0; d < dirs_.size(); ++d) {
    bool all = true;
    for (std::size_t p = 0; p < np; ++p) {
      if (per[p].dir_hits[d] == 0) all = false;
      freq[p] = static_cast<double>(per[p].dir_hits[d]);
    }
    if (!all) continue;
    const Dir& dir = dirs_[d];
    for (std::uint32_t s = dir.first; s < dir.first + dir.count; ++s) {
      if (++steps % kCheckEvery == 0 && cancel.is_cancelled()) return std::vector<AcceleratedHit>{};
      if ((is_own[s / 64] >> (s % 64)) & 1) continue;
      if (!path_has_shorts(s)) continue;
      const Key key{rank_of(s), rowid_[s]};
      if (!top.can_enter(key)) break;
      top.offer(key);
    }
  }

  std::vector<AcceleratedHit> out;
  for (const auto& [rank, rowid] : std::move(top).sorted()) out.push_back({rowid, rank});
  return out;
}

std::optional<std::vector<AcceleratedHit>> FileAccelerator::like_only(
    const std::vector<std::string>& shorts, std::int64_t limit,
    const async::CancellationToken& cancel) const {
  const auto n = static_cast<std::uint32_t>(size());
  const std::size_t nj = shorts.size();
  const std::size_t words = (n + 63) / 64;
  std::vector<std::vector<char>> in_dir(nj, std::vector<char>(dirs_.size()));
  std::vector<std::vector<std::uint64_t>> in_tail(nj, std::vector<std::uint64_t>(words));
  for (std::size_t j = 0; j < nj; ++j) {
    for (std::size_t d = 0; d < dirs_.size(); ++d) {
      in_dir[j][d] = dirs_[d].lower.find(shorts[j]) != std::string::npos;
    }
    std::uint32_t slot = 0;
    for_each_at(lower_, shorts[j], [&](std::size_t at) -> std::size_t {
      while (off_[slot + 1] <= at) ++slot;
      in_tail[j][slot / 64] |= std::uint64_t{1} << (slot % 64);
      return off_[slot + 1];  // one hit per tail is enough
    });
    if (cancel.is_cancelled()) return std::vector<AcceleratedHit>{};
  }
  auto tail_has = [&](std::size_t j, std::uint32_t s) { return (in_tail[j][s / 64] >> (s % 64)) & 1; };

  // (group, length(path), rowid) in one integer.
  const auto k = static_cast<std::size_t>(std::min<std::int64_t>(limit, n));
  TopK<std::uint64_t> top(k);
  std::size_t named = 0;  // cursor into name_slots_
  std::uint32_t steps = 0;
  for (std::size_t d = 0; d < dirs_.size(); ++d) {
    const Dir& dir = dirs_[d];
    for (std::uint32_t s = dir.first; s < dir.first + dir.count; ++s) {
      if (++steps % kCheckEvery == 0 && cancel.is_cancelled()) return std::vector<AcceleratedHit>{};
      bool match = true;
      for (std::size_t j = 0; j < nj && match; ++j) match = in_dir[j][d] || tail_has(j, s);
      if (!match) continue;
      bool named_all = true;
      if ((flags_[s] & kNameDiffers) != 0) {
        while (name_slots_[named] < s) ++named;
        for (std::size_t j = 0; j < nj && named_all; ++j) {
          named_all = names_[named].find(shorts[j]) != std::string::npos;
        }
      } else {
        for (std::size_t j = 0; j < nj && named_all; ++j) named_all = tail_has(j, s);
      }
      const std::uint64_t key = (std::uint64_t{named_all ? 0u : 1u} << 48) |
                                (std::uint64_t{chars_[s]} << 32) | rowid_[s];
      top.offer(key);
    }
  }
  std::vector<AcceleratedHit> out;
  for (std::uint64_t key : std::move(top).sorted()) {
    out.push_back({static_cast<std::int64_t>(key & 0xFFFFFFFFu), static_cast<double>(key >> 48)});
  }
  return out;
}

}  // namespace tarvell::persistence
