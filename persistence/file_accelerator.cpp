#include "persistence/file_accelerator.h"

#include "base/text.h"
#include "persistence/fts_shim.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <atomic>
#include <thread>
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

// Calls f(offset) for every place `needle` starts in `buf`, overlapping ones
// included; f returns the offset to go on looking from (at least the next
// byte). Needles of two bytes or more compare their first and last bytes
// sixteen positions at a time and the whole needle only where both agree:
// several times the speed of memmem for the short needles typed into a
// launcher.
template <class F>
void for_each_at(std::string_view buf, std::string_view needle, F&& f) {
  const char* const base = buf.data();
  const char* const end = base + buf.size();
  const std::size_t n = needle.size();
  std::size_t resume = 0;  // offsets below this are not looked at again
  if (n == 1) {
    while (resume < buf.size()) {
      const void* h = std::memchr(base + resume, needle[0], buf.size() - resume);
      if (h == nullptr) return;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(h) - base);
      resume = std::max(f(at), at + 1);
    }
    return;
  }
  using V = unsigned char __attribute__((vector_size(16)));
  const auto first = static_cast<unsigned char>(needle.front());
  const auto last = static_cast<unsigned char>(needle.back());
  V vf;
  V vl;
  for (int i = 0; i < 16; ++i) {
    vf[i] = first;
    vl[i] = last;
  }
  constexpr std::uint64_t kLow = 0x0101010101010101ull;
  constexpr std::uint64_t kGather = 0x0102040810204080ull;  // the low bit of byte k to bit 56 + k
  const char* p = base;
  while (end - p >= static_cast<std::ptrdiff_t>(n + 15)) {
    V a;
    V b;
    std::memcpy(&a, p, 16);
    std::memcpy(&b, p + n - 1, 16);
    const V hit = (a == vf) & (b == vl);
    std::uint64_t lanes[2];
    std::memcpy(lanes, &hit, 16);
    if ((lanes[0] | lanes[1]) != 0) {
      std::uint32_t mask = static_cast<std::uint32_t>(((lanes[0] & kLow) * kGather) >> 56) |
                           (static_cast<std::uint32_t>(((lanes[1] & kLow) * kGather) >> 56) << 8);
      while (mask != 0) {
        const auto at = static_cast<std::size_t>(p - base) + static_cast<std::size_t>(__builtin_ctz(mask));
        mask &= mask - 1;
        if (at < resume || std::memcmp(base + at + 1, needle.data() + 1, n - 2) != 0) continue;
        resume = std::max(f(at), at + 1);
      }
    }
    p = std::max(p + 16, base + resume);
  }
  for (p = std::max(p, base + resume); end - p >= static_cast<std::ptrdiff_t>(n);) {
    if (std::memcmp(p, needle.data(), n) != 0) {
      ++p;
      continue;
    }
    const auto at = static_cast<std::size_t>(p - base);
    p = base + std::max(f(at), at + 1);
  }
}

using Counts = FileAccelerator::TailCounts;

// The scans of every tail split over a few threads once the index is large;
// parts are whole multiples of 64 slots so that bitmaps need no sharing.
constexpr std::uint32_t kPartMin = 131072;

std::size_t part_count(std::uint32_t n) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(n / kPartMin, 1, std::min<std::size_t>(4, cores));
}

// Runs f(from, to, part) over `parts` slot ranges at once; false when one threw.
template <class F>
bool in_parts(std::uint32_t n, std::size_t parts, F&& f) {
  const std::uint32_t step = static_cast<std::uint32_t>(((n / parts + 64) / 64) * 64);
  std::atomic<bool> failed{false};
  auto run = [&](std::uint32_t from, std::uint32_t to, std::size_t part) {
    try {
      f(from, to, part);
    } catch (...) {
      failed = true;
    }
  };
  std::vector<std::thread> threads;
  try {
    for (std::size_t p = 1; p < parts; ++p) {
      const std::uint32_t from = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::uint64_t{step} * p));
      const std::uint32_t to = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::uint64_t{from} + step));
      threads.emplace_back(run, from, to, p);
    }
  } catch (...) {
    failed = true;
  }
  run(0, std::min(n, step), 0);
  for (std::thread& t : threads) t.join();
  return !failed;
}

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
  acc->by_length_.resize(n);
  std::iota(acc->by_length_.begin(), acc->by_length_.end(), 0u);
  std::sort(acc->by_length_.begin(), acc->by_length_.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (acc->chars_[a] != acc->chars_[b]) return acc->chars_[a] < acc->chars_[b];
    return acc->rowid_[a] < acc->rowid_[b];
  });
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
  {
    std::lock_guard lock(recent_mu_);
    for (const Recent& r : recent_) bytes += r.phrase.capacity() + r.tails->capacity() * sizeof(r.tails->front());
  }
  for (const Dir& d : dirs_) bytes += sizeof(Dir) + d.lower.capacity() + d.folded.capacity();
  for (const std::string& s : names_) bytes += sizeof(std::string) + s.capacity();
  bytes += (rowid_.capacity() + dir_.capacity() + off_.capacity() + by_length_.capacity() +
            fold_slots_.capacity() +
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
  if (limit <= 0 || size() == 0 || cancel.is_cancelled()) return std::vector<AcceleratedHit>{};
  return phrases.empty() ? like_only(shorts, limit, cancel)
                         : full_text(phrases, shorts, limit, cancel);
}

bool FileAccelerator::scan_tails(const std::string& phrase, TailCounts& out) const {
  const auto n = static_cast<std::uint32_t>(size());
  // The lower-cased tails are the folded ones except where flagged.
  const std::size_t parts = part_count(n);
  std::vector<TailCounts> plain_parts(parts);
  const bool scanned = in_parts(n, parts, [&](std::uint32_t from, std::uint32_t to, std::size_t part) {
    if (from >= to) return;
    TailCounts& found = plain_parts[part];
    std::uint32_t slot = from;
    const std::string_view range = std::string_view(lower_).substr(off_[from], off_[to] - off_[from]);
    for_each_at(range, phrase, [&](std::size_t rel) -> std::size_t {
      const std::size_t at = rel + off_[from];
      while (off_[slot + 1] <= at) ++slot;
      if ((flags_[slot] & kFoldDiffers) == 0) {
        if (!found.empty() && found.back().first == slot) {
          ++found.back().second;
        } else {
          found.emplace_back(slot, 1);
        }
      }
      return 0;
    });
  });
  if (!scanned) return false;
  TailCounts plain;
  for (const TailCounts& c : plain_parts) plain.insert(plain.end(), c.begin(), c.end());
  TailCounts odd;
  for (std::size_t k = 0; k < fold_slots_.size(); ++k) {
    const std::string_view f =
        std::string_view(folded_).substr(fold_off_[k], fold_off_[k + 1] - fold_off_[k]);
    if (const std::uint32_t c = count_in(f, phrase); c > 0) odd.emplace_back(fold_slots_[k], c);
  }
  out.resize(plain.size() + odd.size());
  std::merge(plain.begin(), plain.end(), odd.begin(), odd.end(), out.begin());
  return true;
}

std::optional<FileAccelerator::TailCounts> FileAccelerator::narrow(const std::string& phrase) const {
  std::shared_ptr<const TailCounts> base;
  {
    std::lock_guard lock(recent_mu_);
    std::size_t best = 0;
    for (const Recent& r : recent_) {
      if (r.phrase.size() > best && phrase.find(r.phrase) != std::string::npos) {
        best = r.phrase.size();
        base = r.tails;
      }
    }
  }
  if (!base) return std::nullopt;
  // Every tail that holds the phrase holds the part of it seen before.
  TailCounts out;
  for (const auto& [slot, c] : *base) {
    if (const std::uint32_t k = count_in(folded_tail(slot), phrase); k > 0) out.emplace_back(slot, k);
  }
  remember(phrase, out);
  return out;
}

void FileAccelerator::remember(const std::string& phrase, const TailCounts& tails) const {
  if (tails.size() > std::max<std::size_t>(4096, size() / 8)) return;  // a bound on what the cache holds
  auto copy = std::make_shared<const TailCounts>(tails);
  std::lock_guard lock(recent_mu_);
  if (recent_.size() == kRecent) recent_.erase(recent_.begin());
  recent_.push_back(Recent{phrase, std::move(copy)});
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
    if (auto narrowed = narrow(phrase)) {
      pp.tail = std::move(*narrowed);
    } else {
      if (!scan_tails(phrase, pp.tail)) return std::nullopt;
      remember(phrase, pp.tail);
    }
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
  std::vector<std::vector<std::uint64_t>> short_tails(shorts.size());  // filled when needed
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
    for (const Counts* list : {&pp.tail, &pp.name}) {
      std::vector<std::uint32_t> merged;
      merged.reserve(own.size() + list->size());
      auto a = own.begin();
      for (const auto& [s, c] : *list) {
        while (a != own.end() && *a < s) merged.push_back(*a++);
        if (a != own.end() && *a == s) ++a;
        merged.push_back(s);
      }
      merged.insert(merged.end(), a, own.end());
      own = std::move(merged);
    }
  }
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
    // A short token the folder lacks must be in the file's own component:
    // only the files whose bit is set can match (in the same order).
    const std::vector<std::uint64_t>* only = nullptr;
    for (std::size_t j = 0; j < shorts.size() && only == nullptr; ++j) {
      if (short_in_dir[j][d]) continue;
      if (short_tails[j].empty() && !short_bits(shorts[j], short_tails[j])) return std::nullopt;
      only = &short_tails[j];
    }
    for (std::uint32_t s = dir.first; s < dir.first + dir.count; ++s) {
      if (only != nullptr) {
        // Jump to the next set bit.
        std::uint32_t w = s / 64;
        std::uint64_t word = (*only)[w] & (~std::uint64_t{0} << (s % 64));
        while (word == 0 && (w + 1) * 64 < dir.first + dir.count) word = (*only)[++w];
        if (word == 0) break;
        s = w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(word));
        if (s >= dir.first + dir.count) break;
      }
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

bool FileAccelerator::short_bits(const std::string& token, std::vector<std::uint64_t>& bits) const {
  const auto n = static_cast<std::uint32_t>(size());
  bits.assign((n + 63) / 64, 0);
  return in_parts(n, part_count(n), [&](std::uint32_t from, std::uint32_t to, std::size_t) {
    if (from >= to) return;
    std::uint32_t slot = from;
    const std::string_view range = std::string_view(lower_).substr(off_[from], off_[to] - off_[from]);
    for_each_at(range, token, [&](std::size_t rel) -> std::size_t {
      const std::size_t at = rel + off_[from];
      while (off_[slot + 1] <= at) ++slot;
      bits[slot / 64] |= std::uint64_t{1} << (slot % 64);
      return off_[slot + 1] - off_[from];  // one hit per tail is enough
    });
  });
}

std::optional<std::vector<AcceleratedHit>> FileAccelerator::like_shortest_first(
    const std::vector<std::string>& shorts, const std::vector<std::vector<char>>& in_dir,
    std::size_t limit, std::size_t budget) const {
  std::vector<AcceleratedHit> named;  // group 0, already in order
  std::vector<AcceleratedHit> others;
  const std::size_t nj = shorts.size();
  for (std::size_t i = 0; i < by_length_.size() && i < budget; ++i) {
    const std::uint32_t s = by_length_[i];
    const std::string_view t = tail(s);
    bool match = true;
    for (std::size_t j = 0; j < nj && match; ++j) {
      match = in_dir[j][dir_[s]] || t.find(shorts[j]) != std::string_view::npos;
    }
    if (!match) continue;
    const std::string_view name = name_override(s).value_or(t);
    bool all = true;
    for (std::size_t j = 0; j < nj && all; ++j) all = name.find(shorts[j]) != std::string_view::npos;
    if (all) {
      named.push_back({rowid_[s], 0});
      if (named.size() == limit) return named;
    } else if (others.size() < limit) {
      others.push_back({rowid_[s], 1});
    }
  }
  if (budget < by_length_.size()) return std::nullopt;
  // Every row was looked at: group 0, then group 1, each in length order.
  for (const AcceleratedHit& h : others) {
    if (named.size() == limit) break;
    named.push_back(h);
  }
  return named;
}

std::optional<std::vector<AcceleratedHit>> FileAccelerator::like_only(
    const std::vector<std::string>& shorts, std::int64_t limit,
    const async::CancellationToken& cancel) const {
  const auto n = static_cast<std::uint32_t>(size());
  const std::size_t nj = shorts.size();
  std::vector<std::vector<char>> in_dir(nj, std::vector<char>(dirs_.size()));
  for (std::size_t j = 0; j < nj; ++j) {
    for (std::size_t d = 0; d < dirs_.size(); ++d) {
      in_dir[j][d] = dirs_[d].lower.find(shorts[j]) != std::string::npos;
    }
  }
  const auto k = static_cast<std::size_t>(std::min<std::int64_t>(limit, n));
  // Common tokens: a few thousand of the shortest paths hold the answer.
  if (auto quick = like_shortest_first(shorts, in_dir, k, 16 * k + 4096)) {
    return cancel.is_cancelled() ? std::vector<AcceleratedHit>{} : *quick;
  }
  if (cancel.is_cancelled()) return std::vector<AcceleratedHit>{};

  std::vector<std::vector<std::uint64_t>> in_tail(nj);
  for (std::size_t j = 0; j < nj; ++j) {
    if (!short_bits(shorts[j], in_tail[j])) return std::nullopt;
    if (cancel.is_cancelled()) return std::vector<AcceleratedHit>{};
  }
  auto tail_has = [&](std::size_t j, std::uint32_t s) { return (in_tail[j][s / 64] >> (s % 64)) & 1; };

  // (group, length(path), rowid) in one integer.
  TopK<std::uint64_t> top(k);
  std::uint32_t steps = 0;
  auto visit = [&](std::uint32_t s, std::size_t d) {
    bool match = true;
    for (std::size_t j = 0; j < nj && match; ++j) match = in_dir[j][d] || tail_has(j, s);
    if (!match) return;
    bool named_all = true;
    if (const auto name = name_override(s)) {
      for (std::size_t j = 0; j < nj && named_all; ++j) {
        named_all = name->find(shorts[j]) != std::string_view::npos;
      }
    } else {
      for (std::size_t j = 0; j < nj && named_all; ++j) named_all = tail_has(j, s);
    }
    top.offer((std::uint64_t{named_all ? 0u : 1u} << 48) | (std::uint64_t{chars_[s]} << 32) |
              rowid_[s]);
  };
  for (std::size_t d = 0; d < dirs_.size(); ++d) {
    const Dir& dir = dirs_[d];
    // A folder without some token can only match through rows whose own
    // component holds it: walk that token's bits alone.
    std::size_t missing = nj;
    for (std::size_t j = 0; j < nj; ++j) {
      if (!in_dir[j][d]) missing = j;
    }
    const std::uint32_t from = dir.first;
    const std::uint32_t to = dir.first + dir.count;
    if (missing == nj) {
      for (std::uint32_t s = from; s < to; ++s) {
        if (++steps % kCheckEvery == 0 && cancel.is_cancelled()) return std::vector<AcceleratedHit>{};
        visit(s, d);
      }
      continue;
    }
    const std::vector<std::uint64_t>& bits = in_tail[missing];
    for (std::uint32_t w = from / 64; w <= (to - 1) / 64; ++w) {
      std::uint64_t word = bits[w];
      while (word != 0) {
        const std::uint32_t s = w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(word));
        word &= word - 1;
        if (s >= from && s < to) visit(s, d);
      }
    }
    if (++steps % 64 == 0 && cancel.is_cancelled()) return std::vector<AcceleratedHit>{};
  }
  std::vector<AcceleratedHit> out;
  for (std::uint64_t key : std::move(top).sorted()) {
    out.push_back({static_cast<std::int64_t>(key & 0xFFFFFFFFu), static_cast<double>(key >> 48)});
  }
  return out;
}

}  // namespace tarvell::persistence
