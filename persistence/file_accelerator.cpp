#include "persistence/file_accelerator.h"

#include "base/free_memory.h"
#include "base/text.h"
#include "persistence/fts_shim.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <numeric>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvell::persistence {

namespace {

constexpr std::uint32_t kMax16 = std::numeric_limits<std::uint16_t>::max();

// The text as LIKE compares it: ASCII letters without case, and U+FFFE and
// U+FFFF read as U+FFFD the way SQLite reads every character (same length,
// so offsets and lengths stay those of the stored text).
// In place; a text already in this form stays as it is.
void to_like_form(char* out, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    char& c = out[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (c == '\xEF' && i + 2 < size && out[i + 1] == '\xBF' &&
               (out[i + 2] == '\xBE' || out[i + 2] == '\xBF')) {
      out[i + 2] = '\xBD';
    }
  }
}

std::string like_form(std::string_view s) {
  std::string out(s);
  to_like_form(out.data(), out.size());
  return out;
}

// length() of SQLite: every byte that does not continue a UTF-8 sequence.
std::uint32_t chars_of(std::string_view s) {
  std::uint32_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::uint32_t tokens_of(std::uint32_t kept) { return kept > 2 ? kept - 2 : 0; }

// Phrase instances overlap: "aaaa" holds "aaa" twice. The texts are short
// (a folder, a file name), where a plain loop beats find()'s calls to memchr.
std::uint32_t count_in(std::string_view hay, std::string_view needle) {
  const std::size_t n = needle.size();
  if (n == 0 || n > hay.size()) return 0;
  const char first = needle[0];
  const char* const h = hay.data();
  const char* const w = needle.data();
  std::uint32_t k = 0;
  for (std::size_t i = 0, last = hay.size() - n; i <= last; ++i) {
    if (h[i] != first) continue;
    std::size_t j = 1;
    while (j < n && h[i + j] == w[j]) ++j;
    k += j == n;
  }
  return k;
}

// Whether `hay` holds `needle`, for the short texts and tokens of a query.
bool contains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  if (needle.size() > 2) return hay.find(needle) != std::string_view::npos;
  const char a = needle[0];
  const char b = needle.size() == 2 ? needle[1] : 0;
  for (std::size_t i = 0, last = hay.size() - needle.size(); i <= last; ++i) {
    if (hay[i] == a && (needle.size() == 1 || hay[i + 1] == b)) return true;
  }
  return false;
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
  // The bests of several chunks, each kept apart.
  void offer_all(const std::vector<std::vector<Key>>& bests) {
    for (const auto& best : bests) {
      for (const Key& k : best) {
        if (can_enter(k)) offer(k);
      }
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
#if !defined(__SSE2__)
  constexpr std::uint64_t kLow = 0x0101010101010101ull;
  constexpr std::uint64_t kGather = 0x0102040810204080ull;  // the low bit of byte k to bit 56 + k
#endif
  const char* p = base;
  while (end - p >= static_cast<std::ptrdiff_t>(n + 15)) {
    V a;
    V b;
    std::memcpy(&a, p, 16);
    std::memcpy(&b, p + n - 1, 16);
    const V hit = (a == vf) & (b == vl);
#if defined(__SSE2__)
    std::uint32_t mask = static_cast<std::uint32_t>(_mm_movemask_epi8(reinterpret_cast<__m128i>(hit)));
    if (mask != 0) {
#else
    std::uint64_t lanes[2];
    std::memcpy(lanes, &hit, 16);
    if ((lanes[0] | lanes[1]) != 0) {
      std::uint32_t mask = static_cast<std::uint32_t>(((lanes[0] & kLow) * kGather) >> 56) |
                           (static_cast<std::uint32_t>(((lanes[1] & kLow) * kGather) >> 56) << 8);
#endif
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

// Set bits of a 16-bit lane mask, without the library call that
// __builtin_popcount becomes where the instruction is not assumed.
inline std::uint32_t bits_in(std::uint32_t x) {
  x = x - ((x >> 1) & 0x5555u);
  x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
  x = (x + (x >> 4)) & 0x0F0Fu;
  return (x + (x >> 8)) & 0x1Fu;
}

using Bytes = unsigned char __attribute__((vector_size(16)));

Bytes splat(char c) {
  Bytes v;
  for (int i = 0; i < 16; ++i) v[i] = static_cast<unsigned char>(c);
  return v;
}

// The sum of the sixteen bytes of `v`.
inline std::uint32_t byte_sum(Bytes v) {
  constexpr std::uint64_t kPairs = 0x00FF00FF00FF00FFull;
  std::uint64_t l[2];
  std::memcpy(l, &v, 16);
  // Bytes to four 16-bit sums per half, then those added up in the top 16 bits.
  const std::uint64_t w = (l[0] & kPairs) + ((l[0] >> 8) & kPairs) + (l[1] & kPairs) + ((l[1] >> 8) & kPairs);
  return static_cast<std::uint32_t>((w * 0x0001000100010001ull) >> 48);
}

// Four bytes from `p` on, the first in the lowest 8 bits.
inline std::uint32_t bytes_at(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{u[0]} | (std::uint32_t{u[1]} << 8) | (std::uint32_t{u[2]} << 16) |
         (std::uint32_t{u[3]} << 24);
}

// One bit per byte of `v`, from its top bit (the compare results are 0 or 0xFF).
inline std::uint32_t lanes(Bytes v) {
#if defined(__SSE2__)
  return static_cast<std::uint32_t>(_mm_movemask_epi8(reinterpret_cast<__m128i>(v)));
#else
  constexpr std::uint64_t kLow = 0x0101010101010101ull;
  constexpr std::uint64_t kGather = 0x0102040810204080ull;  // the low bit of byte k to bit 56 + k
  std::uint64_t l[2];
  std::memcpy(l, &v, 16);
  if ((l[0] | l[1]) == 0) return 0;
  return static_cast<std::uint32_t>(((l[0] & kLow) * kGather) >> 56) |
         (static_cast<std::uint32_t>(((l[1] & kLow) * kGather) >> 56) << 8);
#endif
}

// Instances of `needle` (at least two bytes, its first and last byte in
// `first` and `last`) in the `len` bytes at `t`, sixteen places at a time:
// up to 15 bytes past the text are read, which the caller makes sure exist.
std::uint32_t count_wide(const char* t, std::size_t len, std::string_view needle, Bytes first, Bytes last) {
  const std::size_t n = needle.size();
  if (len < n) return 0;
  const std::size_t end = len - n;  // the last place an instance can start
  std::uint32_t k = 0;
  for (std::size_t pos = 0; pos <= end; pos += 16) {
    Bytes a;
    Bytes b;
    std::memcpy(&a, t + pos, 16);
    std::memcpy(&b, t + pos + n - 1, 16);
    std::uint32_t hit = lanes((a == first) & (b == last));
    if (end - pos < 15) hit &= (2u << (end - pos)) - 1;
    while (hit != 0) {
      const char* at = t + pos + static_cast<unsigned>(__builtin_ctz(hit));
      hit &= hit - 1;
      std::size_t i = 1;
      while (i + 1 < n && at[i] == needle[i]) ++i;
      k += i + 1 >= n;
    }
  }
  return k;
}

// Calls f(offset, k) for every place `needle` starts in `buf`, overlapping
// ones included, where `buf` is a run of NUL-terminated texts and k counts
// the NULs before the place: which text it is in comes from the bytes being
// scanned, without a table of offsets. `needle` must hold no NUL.
template <class F>
void for_each_in_texts(std::string_view buf, std::string_view needle, F&& f) {
  const char* const base = buf.data();
  const char* const end = base + buf.size();
  const std::size_t n = needle.size();
  std::uint32_t k = 0;
  const char* p = base;
  if (n >= 2) {
    using V = Bytes;
    const V vf = splat(needle.front());
    const V vl = splat(needle.back());
    const V zero = splat('\0');
    V nuls{};
    unsigned blocks = 0;
    while (end - p >= static_cast<std::ptrdiff_t>(n + 15)) {
      V a;
      V b;
      std::memcpy(&a, p, 16);
      std::memcpy(&b, p + n - 1, 16);
      std::uint32_t hit = lanes((a == vf) & (b == vl));
      const Bytes is_nul = a == zero;
      if (hit != 0) {
        const std::uint32_t before = k + byte_sum(nuls);
        const std::uint32_t nul = lanes(is_nul);
        while (hit != 0) {
          const auto lane = static_cast<unsigned>(__builtin_ctz(hit));
          hit &= hit - 1;
          const char* at = p + lane;
          std::size_t i = 1;
          while (i + 1 < n && at[i] == needle[i]) ++i;
          if (i + 1 >= n) f(static_cast<std::size_t>(at - base), before + bits_in(nul & ((1u << lane) - 1)));
        }
      }
      // The NULs are counted lane by lane (a compare result is 0 or 0xFF) and
      // summed before a lane can overflow; a hit sums them on its own.
      nuls -= is_nul;
      if (++blocks == 255) {
        k += byte_sum(nuls);
        nuls = Bytes{};
        blocks = 0;
      }
      p += 16;
    }
    k += byte_sum(nuls);
  }
  for (; p < end; ++p) {
    if (end - p >= static_cast<std::ptrdiff_t>(n) && std::memcmp(p, needle.data(), n) == 0) {
      f(static_cast<std::size_t>(p - base), k);
    }
    k += *p == '\0';
  }
}

using Counts = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (slot, instances)
using Cand = FileAccelerator::Cand;
using TailHits = FileAccelerator::TailHits;
constexpr std::uint32_t kFoldBit = FileAccelerator::kFoldBit;
constexpr std::uint32_t kDirMask = 0x3FFFFFFFu;

// The scans of every tail are cut into chunks once the index is large, and
// run by the searching thread together with a few helpers that live as long
// as the process: starting threads per scan cost more than some scans, and
// on a busy machine a new thread may wait for a core while the others are
// done. Whoever is free takes the next chunk, so a helper that gets no core
// only means the others take its share. Chunks are whole multiples of 64
// slots so that bitmaps need no sharing.
// Narrowing and ranking work through candidates in chunks too, once there
// are many, and a walk of rows for short tokens alone through runs of folders.
struct Chunking {
  std::uint32_t part_min;  // fewer tails than this are scanned in one piece
  std::uint32_t slots;     // tails per chunk (a multiple of 64)
  std::uint32_t dirs;      // folders per chunk
  std::uint32_t cand_min;  // fewer candidates than this are narrowed or ranked in one piece
  std::uint32_t cands;     // candidates per chunk
  std::uint32_t shortest;  // rows looked at first, shortest first, for short tokens alone (beside 16 per row asked)
  std::uint32_t shortest_kept;  // the most of those kept: asked for more, every row is walked instead
};
constexpr Chunking kLarge{131072, 16384, 2048, 16384, 8192, 4096, 65536};
constexpr Chunking kSmall{0, 512, 64, 0, 256, 64, 512};
std::atomic<bool> small_chunks{false};
const Chunking& chunking() { return small_chunks.load(std::memory_order_relaxed) ? kSmall : kLarge; }

std::uint32_t chunks_of(std::uint32_t n, std::uint32_t per) {
  return n < chunking().part_min ? 1 : (n + per - 1) / per;
}

class ScanPool {
 public:
  // Never destroyed: helpers may still be waiting for work when the process exits.
  static ScanPool& shared() {
    static ScanPool* pool = new ScanPool;
    return *pool;
  }

  // Runs f(i) for every i in [0, count), on this thread and the helpers;
  // false when one of them threw.
  bool run(std::size_t count, const std::function<void(std::size_t)>& f) {
    auto job = std::make_shared<Job>(f, count);
    const bool shared = count > 1 && start_helpers();
    if (shared) {
      {
        std::lock_guard lock(mu_);
        jobs_.push_back(job);
      }
      cv_.notify_all();
    }
    job->work();
    {
      std::unique_lock lock(job->mu);
      job->cv.wait(lock, [&] { return job->done == job->count; });
    }
    if (shared) {
      std::lock_guard lock(mu_);
      std::erase(jobs_, job);
    }
    return !job->failed;
  }

 private:
  // Up to half the cores: a keystroke's other sources and the window need
  // the rest, and more than eight threads gain nothing on a scan this size.
  static constexpr unsigned kMaxHelpers = 7;

  struct Job {
    Job(const std::function<void(std::size_t)>& fn, std::size_t n) : f(fn), count(n) {}
    const std::function<void(std::size_t)>& f;
    const std::size_t count;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mu;
    std::condition_variable cv;
    std::size_t done = 0;  // chunks finished, under mu

    void work() {
      std::size_t ran = 0;
      for (std::size_t i; (i = next.fetch_add(1)) < count; ++ran) {
        try {
          f(i);
        } catch (...) {
          failed = true;
        }
      }
      if (ran == 0) return;
      std::lock_guard lock(mu);
      done += ran;
      if (done == count) cv.notify_all();
    }
  };

  // false when no helper could be started: the caller then runs every chunk.
  bool start_helpers() {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      const unsigned wanted = cores > 1 ? std::min(kMaxHelpers, std::max(1u, cores / 2)) : 0;
      for (unsigned i = 0; i < wanted; ++i) {
        try {
          std::thread([this] { loop(); }).detach();
          ++helpers_;
        } catch (...) {
          break;
        }
      }
    }
    return helpers_ > 0;
  }

  void loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, base::kQuietBeforeRelease, [&] { return !jobs_.empty(); })) {
          lock.unlock();
          base::release_free_memory();
          lock.lock();
          cv_.wait(lock, [&] { return !jobs_.empty(); });
        }
        job = jobs_.front();
        if (job->next.load() >= job->count) {
          jobs_.pop_front();  // every chunk is taken; its caller waits for the last
          continue;
        }
      }
      job->work();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool started_ = false;
  unsigned helpers_ = 0;
};

bool in_chunks(std::size_t count, const std::function<void(std::size_t)>& f) {
  if (count > 1) return ScanPool::shared().run(count, f);
  try {
    if (count == 1) f(0);
  } catch (...) {
    return false;
  }
  return true;
}

constexpr std::uint32_t kCheckEvery = 4096;
constexpr std::size_t kPad = 32;  // NULs after the last tail

}  // namespace

void FileAccelerator::fetch_ahead(const std::vector<Cand>& list, std::size_t i) const {
  constexpr std::size_t kAhead = 24;
  if (i + 2 * kAhead < list.size()) __builtin_prefetch(&step_off_[list[i + 2 * kAhead].slot]);
  if (i + kAhead < list.size()) __builtin_prefetch(lower_.data() + off(list[i + kAhead].slot));
}

namespace {

// The parts end to end, each copied by whoever is free; false when that failed.
template <class T>
bool join(const std::vector<std::vector<T>>& parts, std::vector<T>& out) {
  std::vector<std::size_t> at(parts.size() + 1, 0);
  for (std::size_t c = 0; c < parts.size(); ++c) at[c + 1] = at[c] + parts[c].size();
  out.resize(at.back());
  auto copy = [&](std::size_t c) {
    std::copy(parts[c].begin(), parts[c].end(), out.begin() + static_cast<std::ptrdiff_t>(at[c]));
  };
  if (at.back() >= chunking().cand_min) return in_chunks(parts.size(), copy);
  for (std::size_t c = 0; c < parts.size(); ++c) copy(c);
  return true;
}

// Runs `body(chunk, best)` for every chunk, on this thread and the helpers,
// each chunk keeping its own best of `k`; then offers every chunk's best to
// `top`. nullopt when a chunk threw; false when one stopped (its body
// returned false because the search was cancelled).
template <class Key, class Body>
std::optional<bool> best_of_chunks(std::size_t chunks, std::size_t k, TopK<Key>& top, Body&& body) {
  std::vector<std::vector<Key>> bests(chunks);
  std::atomic<bool> stopped{false};
  const bool ran = in_chunks(chunks, [&](std::size_t c) {
    TopK<Key> best(k);
    if (!body(c, best)) {
      stopped = true;
      return;
    }
    bests[c] = std::move(best).sorted();
  });
  if (!ran) return std::nullopt;
  if (stopped) return false;
  top.offer_all(bests);
  return true;
}

}  // namespace

struct FileAccelerator::Builder::DirMap {
  std::unordered_map<std::string, std::uint32_t> ids;
};

// ---------------------------------------------------------------------------
// Building

void FileAccelerator::Builder::reserve(std::size_t rows) {
  acc_->slots_.reserve(rows);
  lens_.reserve(rows);
  row_dir_.reserve(rows);
}

bool FileAccelerator::Builder::add(std::int64_t rowid, std::string_view name, std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  if (filling_) return fill_row(rowid, path.substr(cut));
  if (!servable(name) || !servable(path)) return false;
  const std::string dir = like_form(path.substr(0, cut));
  const std::string tail = like_form(path.substr(cut));
  const std::string lname = like_form(name);
  if (lname == tail) return count_row(rowid, dir, tail, std::nullopt);
  return count_row(rowid, dir, tail, std::string_view(lname));
}

bool FileAccelerator::Builder::add_kept(const FileAccelerator& old,
                                        const std::vector<std::int64_t>& sorted_deletes) {
  return old.each_slot([&](std::uint32_t s, std::uint32_t d) {
    const std::int64_t rowid = old.slots_[s].rowid;
    if (std::binary_search(sorted_deletes.begin(), sorted_deletes.end(), rowid)) return true;
    return filling_ ? fill_row(rowid, old.tail(s))
                    : count_row(rowid, old.dirs_[d].lower, old.tail(s), old.name_override(s));
  });
}

bool FileAccelerator::Builder::count_row(std::int64_t rowid, std::string_view dir, std::string_view tail,
                                         std::optional<std::string_view> name) {
  FileAccelerator& acc = *acc_;
  if (rowid < 0 || rowid > std::numeric_limits<std::uint32_t>::max()) return false;
  if (tail.size() > kMaxTail) return false;  // longer than any file system allows
  text_bytes_ += tail.size() + 1;
  if (text_bytes_ + kPad > std::numeric_limits<std::uint32_t>::max()) return false;
  if (acc.slots_.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
  if (!dir_ids_) dir_ids_ = std::make_shared<DirMap>();
  auto [it, fresh] = dir_ids_->ids.try_emplace(std::string(dir), static_cast<std::uint32_t>(acc.dirs_.size()));
  if (fresh) {
    if (acc.dirs_.size() > kDirMask) return false;  // folder numbers share their word with two flags
    Dir& d = acc.dirs_.emplace_back();
    std::string folded = fts_detail::fold_text(dir);
    d.kept = chars_of(folded);
    d.chars = chars_of(dir);
    d.lower = std::string(dir);
    if (folded != d.lower) d.folded = std::move(folded);
  }
  const Dir& d = acc.dirs_[it->second];
  const std::string folded = fts_detail::fold_text(tail);
  const std::uint32_t kt = chars_of(folded);
  const std::uint32_t kn = name ? chars_of(fts_detail::fold_text(*name)) : kt;
  const std::uint32_t tokens = tokens_of(kn) + tokens_of(d.kept + kt);
  const std::uint32_t chars = d.chars + chars_of(tail);
  // Instance counts are kept in 16 bits: no component may be longer.
  if (tokens > kTokenMask || chars > kMax16 || tail.size() > kMax16 || folded.size() > kMax16) return false;
  Slot slot{static_cast<std::uint32_t>(rowid), static_cast<std::uint16_t>(tokens)};
  if (folded != tail) slot.word |= kSlotFold;
  if (name) {
    slot.word |= kSlotName;
    names_.emplace_back(static_cast<std::uint32_t>(acc.slots_.size()), std::string(*name));
  }
  acc.slots_.push_back(slot);
  lens_.push_back(static_cast<std::uint16_t>(tail.size()));
  row_dir_.push_back(it->second);
  acc.total_tokens_ += tokens;
  return true;
}

void FileAccelerator::Builder::fill() {
  FileAccelerator& acc = *acc_;
  dir_ids_.reset();
  acc.dirs_.shrink_to_fit();
  const std::size_t n = acc.slots_.size();
  {
    // Slots are grouped by folder, then ordered by token count and rowid.
    base::PageVector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (row_dir_[a] != row_dir_[b]) return row_dir_[a] < row_dir_[b];
      const Slot& sa = acc.slots_[a];
      const Slot& sb = acc.slots_[b];
      if (sa.tokens() != sb.tokens()) return sa.tokens() < sb.tokens();
      return sa.rowid < sb.rowid;
    });
    base::PageVector<Slot> sorted;
    sorted.reserve(n);
    for (std::uint32_t row : order) sorted.push_back(acc.slots_[row]);
    acc.slots_ = std::move(sorted);
    acc.block_off_.resize((n >> kBlockShift) + 1);
    acc.step_off_.resize(n + 1);
    std::uint32_t at = 0;
    for (std::size_t s = 0; s <= n; ++s) {
      if ((s & ((1u << kBlockShift) - 1)) == 0) acc.block_off_[s >> kBlockShift] = at;
      acc.step_off_[s] = static_cast<std::uint16_t>(at - acc.block_off_[s >> kBlockShift]);
      if (s < n) at += lens_[order[s]] + 1u;  // each tail is followed by a NUL
    }
    lens_ = {};
    slot_of_.resize(n);
    for (std::uint32_t s = 0; s < n; ++s) slot_of_[order[s]] = s;
    for (std::uint32_t s = 0; s < n; ++s) {
      Dir& dir = acc.dirs_[row_dir_[order[s]]];
      if (dir.count == 0) dir.first = s;
      ++dir.count;
    }
    row_dir_ = {};
  }
  for (auto& [at, name] : names_) at = slot_of_[at];
  std::sort(names_.begin(), names_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  acc.name_slots_.reserve(names_.size());
  acc.names_.reserve(names_.size());
  for (auto& [slot, name] : names_) {
    acc.name_slots_.push_back(slot);
    acc.names_.push_back(std::move(name));
  }
  names_ = {};
  // The NULs between the tails and the padding after the last (a tail may be
  // read 16 bytes at a time) are in place from the start: the array comes
  // zeroed, and takes memory only as the second pass writes the tails.
  acc.lower_.resize(acc.off(static_cast<std::uint32_t>(n)) + kPad);
  filling_ = true;
}

bool FileAccelerator::Builder::fill_row(std::int64_t rowid, std::string_view tail) {
  FileAccelerator& acc = *acc_;
  if (next_ >= slot_of_.size()) {
    differed_ = true;
    return false;
  }
  const std::uint32_t s = slot_of_[next_++];
  const std::uint32_t at = acc.off(s);
  if (acc.slots_[s].rowid != rowid || acc.off(s + 1) - at - 1 != tail.size()) {
    differed_ = true;
    return false;
  }
  char* out = acc.lower_.data() + at;
  std::memcpy(out, tail.data(), tail.size());
  to_like_form(out, tail.size());
  if ((acc.slots_[s].word & kSlotFold) != 0) folded_.emplace_back(s, fts_detail::fold_text({out, tail.size()}));
  return true;
}

std::shared_ptr<const FileAccelerator> FileAccelerator::Builder::finish() {
  if (!filling_ || differed_ || next_ != slot_of_.size()) return nullptr;
  FileAccelerator& acc = *acc_;
  slot_of_ = {};
  std::sort(folded_.begin(), folded_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t bytes = 0;
  for (const auto& f : folded_) bytes += f.second.size();
  acc.fold_slots_.reserve(folded_.size());
  acc.fold_off_.reserve(folded_.size() + 1);
  acc.folded_.reserve(bytes);
  acc.fold_off_.push_back(0);
  for (const auto& [slot, text] : folded_) {
    acc.fold_slots_.push_back(slot);
    acc.folded_.append(text);
    acc.fold_off_.push_back(static_cast<std::uint32_t>(acc.folded_.size()));
  }
  folded_ = {};
  const std::size_t n = acc.slots_.size();
  // The shortest paths, by length(path) then rowid: the lengths are counted
  // first, so that only the slots up to the length where enough of them are
  // found are listed and sorted (not every slot).
  const std::size_t kept = std::min<std::size_t>(n, chunking().shortest_kept);
  std::vector<std::uint32_t> at_length(kMax16 + 1, 0);
  acc.each_slot([&](std::uint32_t s, std::uint32_t d) {
    ++at_length[acc.path_chars(s, d)];
    return true;
  });
  std::uint32_t longest = 0;  // the length at which `kept` paths are reached
  for (std::size_t seen = 0; longest < kMax16 && seen + at_length[longest] < kept; ++longest) {
    seen += at_length[longest];
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> picked;  // ((length, rowid), slot)
  acc.each_slot([&](std::uint32_t s, std::uint32_t d) {
    const std::uint32_t chars = acc.path_chars(s, d);
    if (chars <= longest) picked.emplace_back((std::uint64_t{chars} << 32) | acc.slots_[s].rowid, s);
    return true;
  });
  const auto cut = picked.begin() + static_cast<std::ptrdiff_t>(kept);
  std::nth_element(picked.begin(), cut, picked.end());
  std::sort(picked.begin(), cut);
  acc.shortest_.reserve(kept);
  for (auto it = picked.begin(); it != cut; ++it) acc.shortest_.push_back(it->second);
  return std::move(acc_);
}

// ---------------------------------------------------------------------------
// Reading

void FileAccelerator::use_small_chunks(bool on) { small_chunks = on; }

std::uint32_t FileAccelerator::dir_of(std::uint32_t slot) const {
  const auto after = std::ranges::upper_bound(dirs_, slot, {}, &Dir::first);
  return static_cast<std::uint32_t>(after - dirs_.begin()) - 1;
}

std::uint32_t FileAccelerator::path_chars(std::uint32_t slot, std::uint32_t dir) const {
  // The tails are stored with ASCII lower-cased, which keeps their length.
  return dirs_[dir].chars + chars_of(tail(slot));
}

std::string_view FileAccelerator::folded_tail(std::uint32_t slot) const {
  if ((slots_[slot].word & kSlotFold) == 0) return tail(slot);
  const auto it = std::lower_bound(fold_slots_.begin(), fold_slots_.end(), slot);
  const auto k = static_cast<std::size_t>(it - fold_slots_.begin());
  return std::string_view(folded_).substr(fold_off_[k], fold_off_[k + 1] - fold_off_[k]);
}

std::optional<std::string_view> FileAccelerator::name_override(std::uint32_t slot) const {
  if ((slots_[slot].word & kSlotName) == 0) return std::nullopt;
  const auto it = std::lower_bound(name_slots_.begin(), name_slots_.end(), slot);
  return names_[static_cast<std::size_t>(it - name_slots_.begin())];
}

std::size_t FileAccelerator::memory_bytes() const {
  std::size_t bytes = sizeof(*this) + lower_.capacity() + folded_.capacity();
  {
    std::lock_guard lock(recent_mu_);
    for (const Recent& r : recent_) {
      bytes += r.phrase.capacity() + r.tails->cands.capacity() * sizeof(Cand) +
               r.tails->dirs.capacity() * sizeof(r.tails->dirs.front());
    }
  }
  for (const Dir& d : dirs_) bytes += sizeof(Dir) + d.lower.capacity() + d.folded.capacity();
  for (const std::string& s : names_) bytes += sizeof(std::string) + s.capacity();
  bytes += slots_.capacity() * sizeof(Slot);
  bytes += step_off_.capacity() * sizeof(std::uint16_t);
  bytes += (block_off_.capacity() + shortest_.capacity() + fold_slots_.capacity() +
            fold_off_.capacity() + name_slots_.capacity()) * sizeof(std::uint32_t);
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

FileAccelerator::Cand FileAccelerator::cand_of(std::uint32_t slot, std::uint32_t count, std::uint32_t dir) const {
  const Slot& s = slots_[slot];
  return Cand{slot, s.rowid, dir | s.flags(), s.tokens(), static_cast<std::uint16_t>(count)};
}

bool FileAccelerator::scan_tails(const std::string& phrase, TailHits& out) const {
  const auto n = static_cast<std::uint32_t>(size());
  const auto nd = static_cast<std::uint32_t>(dirs_.size());
  // Each chunk of tails lists its own hits, and the lists are put end to
  // end. The lower-cased tails are the folded ones except where flagged:
  // those are counted on their own. The folders are chunks of the same run.
  const Chunking& size = chunking();
  const std::uint32_t tail_chunks = chunks_of(n, size.slots);
  const std::uint32_t dir_chunks = chunks_of(nd, size.dirs);
  std::vector<std::vector<Cand>> parts(tail_chunks);
  std::vector<Cand> odd;
  std::vector<Counts> found_dirs(dir_chunks);
  const bool scanned = in_chunks(tail_chunks + dir_chunks + 1, [&](std::size_t c) {
    if (c < tail_chunks) {
      const std::uint32_t from = tail_chunks == 1 ? 0 : static_cast<std::uint32_t>(c) * size.slots;
      const std::uint32_t to = tail_chunks == 1 ? n : std::min(n, from + size.slots);
      // Built in a list of this chunk's own: the lists' headers in `parts`
      // sit side by side, and threads writing to their own would keep taking
      // the cache line from each other on every hit.
      std::vector<Cand> part;
      const std::string_view range = lower_text().substr(off(from), off(to) - off(from));
      std::uint32_t last = ~0u;
      std::uint32_t d = from < to ? dir_of(from) : 0;  // the hits come in slot order
      for_each_in_texts(range, phrase, [&](std::size_t at, std::uint32_t k) {
        const std::uint32_t slot = from + k;
        if (slot == last) {
          ++part.back().count;
        } else if ((slots_[slot].word & kSlotFold) == 0) {
          last = slot;
          while (dirs_[d].first + dirs_[d].count <= slot) ++d;
          Cand cand = cand_of(slot, 1, d);
          cand.next = bytes_at(range.data() + at + phrase.size());
          part.push_back(cand);
        }
      });
      parts[c] = std::move(part);
    } else if (c < tail_chunks + dir_chunks) {
      const std::size_t k = c - tail_chunks;
      const std::uint32_t from = dir_chunks == 1 ? 0 : static_cast<std::uint32_t>(k) * size.dirs;
      const std::uint32_t to = dir_chunks == 1 ? nd : std::min(nd, from + size.dirs);
      for (std::uint32_t d = from; d < to; ++d) {
        if (const std::uint32_t i = count_in(dir_text(d), phrase); i > 0) found_dirs[k].emplace_back(d, i);
      }
    } else {
      for (std::size_t k = 0; k < fold_slots_.size(); ++k) {
        const std::string_view f =
            std::string_view(folded_).substr(fold_off_[k], fold_off_[k + 1] - fold_off_[k]);
        if (const std::uint32_t i = count_in(f, phrase); i > 0) odd.push_back(cand_of(fold_slots_[k], i, dir_of(fold_slots_[k])));
      }
    }
  });
  if (!scanned) return false;
  out.ahead = 4;
  if (!join(parts, out.cands) || !join(found_dirs, out.dirs)) return false;
  if (!odd.empty()) {
    std::vector<Cand> plain = std::move(out.cands);
    out.cands.clear();
    out.cands.reserve(plain.size() + odd.size());
    std::merge(plain.begin(), plain.end(), odd.begin(), odd.end(), std::back_inserter(out.cands),
               [](const Cand& a, const Cand& b) { return a.slot < b.slot; });
  }
  return true;
}

bool FileAccelerator::narrow(const TailHits& base, std::string_view base_phrase, const std::string& phrase,
                             TailHits& out) const {
  // Every tail and folder that holds the phrase holds the shorter one it
  // contains, and so is in `base`. Typed on by at most the bytes known after
  // a single instance, the phrase is in such a tail exactly when those
  // bytes are the ones typed.
  const auto m = static_cast<std::uint32_t>(base.cands.size());
  const Chunking& size = chunking();
  const std::uint32_t chunks = m < size.cand_min ? 1 : (m + size.cands - 1) / size.cands;
  std::vector<std::vector<Cand>> parts(chunks);
  const Bytes first = splat(phrase.front());
  const Bytes last = splat(phrase.back());
  const std::size_t typed = phrase.size() - base_phrase.size();
  const bool typed_on = phrase.starts_with(base_phrase) && typed <= base.ahead;
  const std::uint32_t mask = typed >= 4 ? ~0u : (1u << (8 * typed)) - 1;
  std::uint32_t want = 0;
  for (std::size_t j = 0; typed_on && j < typed; ++j) {
    want |= std::uint32_t{static_cast<unsigned char>(phrase[base_phrase.size() + j])} << (8 * j);
  }
  out.ahead = typed_on ? base.ahead - static_cast<std::uint32_t>(typed) : 4;
  const bool narrowed = in_chunks(chunks, [&](std::size_t c) {
    const std::uint32_t from = chunks == 1 ? 0 : static_cast<std::uint32_t>(c) * size.cands;
    const std::uint32_t to = chunks == 1 ? m : std::min(m, from + size.cands);
    std::vector<Cand> kept;  // this chunk's own, as in a scan
    for (std::uint32_t i = from; i < to; ++i) {
      Cand cand = base.cands[i];
      const bool folded = (cand.dir & kFoldBit) != 0;
      std::uint32_t k;
      if (typed_on && cand.count == 1 && !folded) {
        k = (cand.next & mask) == want ? 1 : 0;
        cand.next = typed >= 4 ? 0 : cand.next >> (8 * typed);
      } else if (folded) {
        k = count_in(folded_tail(cand.slot), phrase);
      } else {
        if (!typed_on) fetch_ahead(base.cands, i);
        const std::string_view text = tail(cand.slot);
        k = count_wide(text.data(), text.size(), phrase, first, last);
        if (k == 1) cand.next = bytes_at(text.data() + text.find(phrase) + phrase.size());
      }
      if (k > 0) {
        cand.count = static_cast<std::uint16_t>(k);
        kept.push_back(cand);
      }
    }
    parts[c] = std::move(kept);
  });
  if (!narrowed || !join(parts, out.cands)) return false;
  for (const auto& [d, c] : base.dirs) {
    if (const std::uint32_t k = count_in(dir_text(d), phrase); k > 0) out.dirs.emplace_back(d, k);
  }
  return true;
}

std::shared_ptr<const FileAccelerator::TailHits> FileAccelerator::hits_of(const std::string& phrase) const {
  std::shared_ptr<const TailHits> base;
  std::string base_phrase;
  {
    std::lock_guard lock(recent_mu_);
    for (const Recent& r : recent_) {
      if (r.phrase == phrase) return r.tails;
      if (r.phrase.size() > base_phrase.size() && phrase.find(r.phrase) != std::string::npos) {
        base_phrase = r.phrase;
        base = r.tails;
      }
    }
  }
  auto out = std::make_shared<TailHits>();
  if (!(base ? narrow(*base, base_phrase, phrase, *out) : scan_tails(phrase, *out))) return nullptr;
  remember(phrase, out);
  return out;
}

void FileAccelerator::remember(const std::string& phrase, std::shared_ptr<const TailHits> tails) const {
  if (tails->cands.size() > std::max<std::size_t>(4096, size() / 4)) return;  // a bound on what the cache holds
  std::lock_guard lock(recent_mu_);
  if (recent_.size() == kRecent) recent_.erase(recent_.begin());
  recent_.push_back(Recent{phrase, std::move(tails)});
}

std::optional<std::vector<AcceleratedHit>> FileAccelerator::full_text(
    const std::vector<std::string>& phrases, const std::vector<std::string>& shorts,
    std::int64_t limit, const async::CancellationToken& cancel) const {
  const auto n = static_cast<std::uint32_t>(size());
  const std::size_t np = phrases.size();
  struct PerPhrase {
    std::vector<std::uint32_t> dir_hits;  // instances in each folder
    std::shared_ptr<const TailHits> tail;  // instances in the last component
    Counts name;                           // instances in names that differ from their tail
    double idf = 0;
  };
  std::vector<PerPhrase> per(np);
  const double nrow = static_cast<double>(n);
  const double avgdl = static_cast<double>(total_tokens_) / nrow;

  for (std::size_t p = 0; p < np; ++p) {
    const std::string& phrase = phrases[p];
    PerPhrase& pp = per[p];
    pp.tail = hits_of(phrase);
    if (!pp.tail) return std::nullopt;
    pp.dir_hits.resize(dirs_.size());
    for (const auto& [d, c] : pp.tail->dirs) pp.dir_hits[d] = c;
    for (std::size_t k = 0; k < name_slots_.size(); ++k) {
      if (const std::uint32_t c = count_in(fts_detail::fold_text(names_[k]), phrase); c > 0) {
        pp.name.emplace_back(name_slots_[k], c);
      }
    }
    if (cancel.is_cancelled()) return std::vector<AcceleratedHit>{};

    // Rows that hold the phrase anywhere: whole folders, then single rows elsewhere.
    std::int64_t hits = 0;
    for (const auto& [d, c] : pp.tail->dirs) hits += dirs_[d].count;
    const std::vector<Cand>& tails = pp.tail->cands;
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < tails.size() || b < pp.name.size()) {
      std::uint32_t dir;
      if (b == pp.name.size() || (a < tails.size() && tails[a].slot < pp.name[b].first)) {
        dir = tails[a++].dir & kDirMask;
      } else if (a == tails.size() || pp.name[b].first < tails[a].slot) {
        dir = dir_of(pp.name[b++].first);
      } else {
        dir = tails[a++].dir & kDirMask;
        ++b;
      }
      if (pp.dir_hits[dir] == 0) ++hits;
    }
    // FTS5's bm25: IDF = log((N - n + 0.5) / (n + 0.5)), floored at 1e-6.
    double idf = std::log((static_cast<double>(static_cast<std::int64_t>(n) - hits) + 0.5) /
                          (static_cast<double>(hits) + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    pp.idf = idf;
  }

  // Whether a folder holds a short token, looked at the first time it is
  // asked (per short token and folder: 0 not yet, 1 no, 2 yes).
  using DirMemo = std::vector<std::vector<std::uint8_t>>;
  auto dir_memo = [&] { return DirMemo(shorts.size(), std::vector<std::uint8_t>(shorts.empty() ? 0 : dirs_.size())); };
  auto dir_has_in = [&](DirMemo& memo, std::size_t j, std::uint32_t dir) {
    std::uint8_t& known = memo[j][dir];
    if (known == 0) known = contains(dirs_[dir].lower, shorts[j]) ? 2 : 1;
    return known == 2;
  };
  // `like_tail` is the component as LIKE sees it.
  auto has_shorts_in = [&](DirMemo& memo, std::uint32_t dir, std::string_view like_tail) {
    for (std::size_t j = 0; j < shorts.size(); ++j) {
      if (!dir_has_in(memo, j, dir) && !contains(like_tail, shorts[j])) return false;
    }
    return true;
  };
  DirMemo short_in_dir = dir_memo();
  auto dir_has = [&](std::size_t j, std::uint32_t dir) { return dir_has_in(short_in_dir, j, dir); };
  auto has_shorts = [&](std::uint32_t dir, std::string_view like_tail) {
    return has_shorts_in(short_in_dir, dir, like_tail);
  };

  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  std::vector<double> freq(np);
  // Written as FTS5 writes it, so that the doubles come out bit for bit the same.
  auto rank_with = [&](const std::vector<double>& fq, std::uint16_t tokens) {
    const double D = static_cast<double>(tokens);
    double score = 0.0;
    for (std::size_t p = 0; p < np; ++p) {
      score += per[p].idf * ((fq[p] * (k1 + 1.0)) / (fq[p] + k1 * (1 - b + b * D / avgdl)));
    }
    return -1.0 * score;
  };
  auto rank_of = [&](std::uint16_t tokens) { return rank_with(freq, tokens); };

  // With one phrase a rank depends on (8 * in name + in path, token count)
  // alone, and tens of thousands of rows share a few hundred such pairs:
  // each pair's rank is worked out once, by the same arithmetic.
  struct Memo {
    std::uint64_t key = 0;  // 0: empty
    double rank = 0;
  };
  // The same arithmetic as rank_of for one phrase, on a memo of its own
  // (the chunks of a ranking run at once).
  auto rank_in = [&](std::vector<Memo>& memo, std::uint32_t f, std::uint16_t tokens) {
    const std::uint64_t key = ((std::uint64_t{f} << 16) | tokens) + 1;
    Memo& m = memo[(key * 0x9E3779B97F4A7C15ull) >> 54];
    if (m.key != key) {
      const double D = static_cast<double>(tokens);
      const double fq = static_cast<double>(f);
      double score = 0.0;
      score += per[0].idf * ((fq * (k1 + 1.0)) / (fq + k1 * (1 - b + b * D / avgdl)));
      m = Memo{key, -1.0 * score};
    }
    return m.rank;
  };

  using Key = std::pair<double, std::uint32_t>;  // (rank, rowid)
  const auto k = static_cast<std::size_t>(std::min<std::int64_t>(limit, n));
  TopK<Key> top(k);

  // Rows with an instance in their own last component or name. With one
  // phrase and no renamed files that is the phrase's own list, texts along.
  const bool plain = np == 1 && per[0].name.empty();
  std::vector<Cand> merged_own;
  const std::vector<Cand>* own = &merged_own;
  // A row holds every phrase, so with several phrases a phrase that no
  // folder holds bounds the rows: they hold it in their own component or
  // name. The fewest such rows are enough; no folder then holds them all.
  const PerPhrase* bound = nullptr;
  for (const PerPhrase& pp : per) {
    if (!pp.tail->dirs.empty()) continue;
    if (!bound || pp.tail->cands.size() + pp.name.size() < bound->tail->cands.size() + bound->name.size()) {
      bound = &pp;
    }
  }
  if (plain || (bound && bound->name.empty())) {
    own = &(plain ? per[0] : *bound).tail->cands;
  } else {
    for (const PerPhrase& pp : per) {
      if (bound && &pp != bound) continue;
      std::vector<Cand> next;
      next.reserve(merged_own.size() + pp.tail->cands.size() + pp.name.size());
      std::size_t a = 0;
      std::size_t t = 0;
      std::size_t m = 0;
      const std::vector<Cand>& tails = pp.tail->cands;
      for (;;) {
        std::uint32_t s = std::numeric_limits<std::uint32_t>::max();
        if (a < merged_own.size()) s = std::min(s, merged_own[a].slot);
        if (t < tails.size()) s = std::min(s, tails[t].slot);
        if (m < pp.name.size()) s = std::min(s, pp.name[m].first);
        if (s == std::numeric_limits<std::uint32_t>::max()) break;
        // Only a row named alone needs its slot read.
        const bool in_merged = a < merged_own.size() && merged_own[a].slot == s;
        const bool in_tails = t < tails.size() && tails[t].slot == s;
        next.push_back(in_tails ? tails[t] : in_merged ? merged_own[a] : cand_of(s, 0, dir_of(s)));
        a += in_merged;
        t += in_tails;
        if (m < pp.name.size() && pp.name[m].first == s) ++m;
      }
      merged_own = std::move(next);
    }
  }

  std::uint32_t steps = 0;
  // The common case on its own: one phrase, no renamed file holds it, so
  // every row here holds it in its own component.
  // Many rows are ranked in chunks by whoever is free, each chunk keeping
  // its own best (and its own memos); the best of those are the same rows.
  const Chunking& size = chunking();
  if (plain && !own->empty()) {
    const auto m = static_cast<std::uint32_t>(own->size());
    const std::uint32_t chunks = m < size.cand_min ? 1 : (m + size.cands - 1) / size.cands;
    const auto ranked = best_of_chunks(chunks, k, top, [&](std::size_t ch, TopK<Key>& best) {
      std::vector<Memo> local(1024);
      DirMemo in_dir = dir_memo();
      const std::uint32_t from = static_cast<std::uint32_t>(ch) * size.cands;
      const std::uint32_t to = chunks == 1 ? m : std::min(m, from + size.cands);
      for (std::uint32_t i = from; i < to; ++i) {
        if ((i - from) % kCheckEvery == 0 && cancel.is_cancelled()) return false;
        const Cand& c = (*own)[i];
        const std::uint32_t dir = c.dir & kDirMask;
        if (!shorts.empty()) {
          fetch_ahead(*own, i);
          if (!has_shorts_in(in_dir, dir, tail(c.slot))) continue;
        }
        const std::uint32_t in_name = (c.dir & kNameBit) != 0 ? 0 : c.count;
        const Key key{rank_in(local, 8 * in_name + per[0].dir_hits[dir] + c.count, c.tokens), c.rowid};
        if (best.can_enter(key)) best.offer(key);
      }
      return true;
    });
    if (!ranked) return std::nullopt;
    if (!*ranked) return std::vector<AcceleratedHit>{};
    steps = m;
  }
  // Otherwise each row's counts come from walking every phrase's lists
  // along with it; many rows are cut into chunks as above, each chunk
  // starting its walks where its first row lies.
  if (!plain && !own->empty()) {
    const auto m = static_cast<std::uint32_t>(own->size());
    const std::uint32_t chunks = m < size.cand_min ? 1 : (m + size.cands - 1) / size.cands;
    const auto ranked = best_of_chunks(chunks, k, top, [&](std::size_t ch, TopK<Key>& best) {
      const std::uint32_t from = static_cast<std::uint32_t>(ch) * size.cands;
      const std::uint32_t to = chunks == 1 ? m : std::min(m, from + size.cands);
      std::vector<Memo> local(np == 1 ? 1024 : 0);
      DirMemo in_dir = dir_memo();
      std::vector<double> fq(np);
      std::vector<std::size_t> t_at(np);
      std::vector<std::size_t> n_at(np);
      const std::uint32_t first = (*own)[from].slot;
      for (std::size_t p = 0; p < np; ++p) {
        const std::vector<Cand>& tails = per[p].tail->cands;
        t_at[p] = static_cast<std::size_t>(
            std::ranges::lower_bound(tails, first, {}, &Cand::slot) - tails.begin());
        const Counts& names = per[p].name;
        n_at[p] = static_cast<std::size_t>(
            std::ranges::lower_bound(names, first, {}, &Counts::value_type::first) - names.begin());
      }
      for (std::uint32_t i = from; i < to; ++i) {
        if ((i - from) % kCheckEvery == 0 && cancel.is_cancelled()) return false;
        const Cand& c = (*own)[i];
        const std::uint32_t s = c.slot;
        const std::uint32_t dir = c.dir & kDirMask;
        bool all = true;
        std::uint32_t f_one = 0;
        for (std::size_t p = 0; p < np; ++p) {
          const PerPhrase& pp = per[p];
          const std::vector<Cand>& tails = pp.tail->cands;
          while (t_at[p] < tails.size() && tails[t_at[p]].slot < s) ++t_at[p];
          while (n_at[p] < pp.name.size() && pp.name[n_at[p]].first < s) ++n_at[p];
          const std::uint32_t in_tail = t_at[p] < tails.size() && tails[t_at[p]].slot == s ? tails[t_at[p]].count : 0;
          std::uint32_t in_name = in_tail;
          if ((c.dir & kNameBit) != 0) {
            in_name = n_at[p] < pp.name.size() && pp.name[n_at[p]].first == s ? pp.name[n_at[p]].second : 0;
          }
          const std::uint32_t in_path = pp.dir_hits[dir] + in_tail;
          if (in_path == 0 && in_name == 0) all = false;
          fq[p] = 8.0 * static_cast<double>(in_name) + static_cast<double>(in_path);
          f_one = 8 * in_name + in_path;
        }
        if (!all) continue;
        if (!shorts.empty() && !has_shorts_in(in_dir, dir, tail(s))) continue;
        const Key key{np == 1 ? rank_in(local, f_one, c.tokens) : rank_with(fq, c.tokens), c.rowid};
        if (best.can_enter(key)) best.offer(key);
      }
      return true;
    });
    if (!ranked) return std::nullopt;
    if (!*ranked) return std::vector<AcceleratedHit>{};
    steps += m;
  }

  // Folders that hold every phrase: their other files share the folder's
  // counts, and come cheapest token count first, so a folder is done at its
  // first file that cannot enter, and passed over when its first file
  // could not.
  std::vector<std::uint64_t> is_own;
  std::vector<std::vector<std::uint64_t>> short_tails(shorts.size());  // filled per folder
  for (std::size_t d = 0; d < dirs_.size(); ++d) {
    bool all = true;
    for (std::size_t p = 0; p < np; ++p) {
      if (per[p].dir_hits[d] == 0) all = false;
      freq[p] = static_cast<double>(per[p].dir_hits[d]);
    }
    const Dir& dir = dirs_[d];
    if (!all || dir.count == 0 || !top.can_enter(Key{rank_of(slots_[dir.first].tokens()), 0})) continue;
    if (is_own.empty()) {  // the rows above, marked once a folder needs them
      is_own.resize((n + 63) / 64);
      for (const Cand& c : *own) is_own[c.slot / 64] |= std::uint64_t{1} << (c.slot % 64);
    }
    const std::uint32_t end = dir.first + dir.count;
    // A short token the folder lacks must be in the file's own component:
    // only the files whose bit is set can match (in the same order).
    const std::vector<std::uint64_t>* only = nullptr;
    for (std::size_t j = 0; j < shorts.size() && only == nullptr; ++j) {
      if (dir_has(j, static_cast<std::uint32_t>(d))) continue;
      if (short_tails[j].empty()) short_tails[j].resize((n + 63) / 64);
      short_bits_in(shorts[j], dir.first, end, short_tails[j]);
      only = &short_tails[j];
    }
    for (std::uint32_t s = dir.first; s < end; ++s) {
      if (only != nullptr) {
        // Jump to the next set bit.
        std::uint32_t w = s / 64;
        std::uint64_t word = (*only)[w] & (~std::uint64_t{0} << (s % 64));
        while (word == 0 && (w + 1) * 64 < end) word = (*only)[++w];
        if (word == 0) break;
        s = w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(word));
        if (s >= end) break;
      }
      if (++steps % kCheckEvery == 0 && cancel.is_cancelled()) return std::vector<AcceleratedHit>{};
      if ((is_own[s / 64] >> (s % 64)) & 1) continue;
      if (!shorts.empty() && !has_shorts(static_cast<std::uint32_t>(d), tail(s))) continue;
      const Key key{rank_of(slots_[s].tokens()), slots_[s].rowid};
      if (!top.can_enter(key)) break;
      top.offer(key);
    }
  }

  std::vector<AcceleratedHit> out;
  for (const auto& [rank, rowid] : std::move(top).sorted()) out.push_back({rowid, rank});
  return out;
}

void FileAccelerator::short_bits_in(const std::string& token, std::uint32_t from, std::uint32_t to,
                                    std::vector<std::uint64_t>& bits) const {
  if (from >= to) return;
  std::uint32_t slot = from;
  const std::uint32_t start = off(from);
  const std::string_view range = lower_text().substr(start, off(to) - start);
  for_each_at(range, token, [&](std::size_t rel) -> std::size_t {
    const std::size_t at = rel + start;
    while (off(slot + 1) <= at) ++slot;
    bits[slot / 64] |= std::uint64_t{1} << (slot % 64);
    return off(slot + 1) - start;  // one hit per tail is enough
  });
}

bool FileAccelerator::short_bits(const std::string& token, std::vector<std::uint64_t>& bits) const {
  const auto n = static_cast<std::uint32_t>(size());
  bits.assign((n + 63) / 64, 0);
  const std::uint32_t per = chunking().slots;
  const std::uint32_t chunks = chunks_of(n, per);
  return in_chunks(chunks, [&](std::size_t c) {
    const std::uint32_t from = chunks == 1 ? 0 : static_cast<std::uint32_t>(c) * per;
    short_bits_in(token, from, chunks == 1 ? n : std::min(n, from + per), bits);
  });
}

std::optional<std::vector<AcceleratedHit>> FileAccelerator::like_shortest_first(
    const std::vector<std::string>& shorts, const std::vector<std::vector<char>>& in_dir,
    std::size_t limit, std::size_t budget) const {
  std::vector<AcceleratedHit> named;  // group 0, already in order
  std::vector<AcceleratedHit> others;
  const std::size_t nj = shorts.size();
  for (std::size_t i = 0; i < shortest_.size() && i < budget; ++i) {
    const std::uint32_t s = shortest_[i];
    const std::string_view t = tail(s);
    const std::uint32_t dir = dir_of(s);
    bool match = true;
    for (std::size_t j = 0; j < nj && match; ++j) {
      match = in_dir[j][dir] || t.find(shorts[j]) != std::string_view::npos;
    }
    if (!match) continue;
    const std::string_view name = name_override(s).value_or(t);
    bool all = true;
    for (std::size_t j = 0; j < nj && all; ++j) all = name.find(shorts[j]) != std::string_view::npos;
    if (all) {
      named.push_back({slots_[s].rowid, 0});
      if (named.size() == limit) return named;
    } else if (others.size() < limit) {
      others.push_back({slots_[s].rowid, 1});
    }
  }
  // Fewer than `limit` in the shortest looked at, and rows left unseen.
  if (budget < size() || shortest_.size() < size()) return std::nullopt;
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
  if (auto quick = like_shortest_first(shorts, in_dir, k, 16 * k + chunking().shortest)) {
    return cancel.is_cancelled() ? std::vector<AcceleratedHit>{} : *quick;
  }
  if (cancel.is_cancelled()) return std::vector<AcceleratedHit>{};

  std::vector<std::vector<std::uint64_t>> in_tail(nj);
  for (std::size_t j = 0; j < nj; ++j) {
    if (!short_bits(shorts[j], in_tail[j])) return std::nullopt;
    if (cancel.is_cancelled()) return std::vector<AcceleratedHit>{};
  }
  auto tail_has = [&](std::size_t j, std::uint32_t s) { return (in_tail[j][s / 64] >> (s % 64)) & 1; };

  // (group, length(path), rowid) in one integer. The folders are cut into
  // runs of about a chunk's worth of rows, each run keeping its own best.
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // [first, last) folder
  for (std::size_t d = 0, rows = 0; d < dirs_.size(); ++d) {
    if (runs.empty() || rows >= chunking().slots) {
      runs.emplace_back(d, d);
      rows = 0;
    }
    runs.back().second = d + 1;
    rows += dirs_[d].count;
  }
  TopK<std::uint64_t> top(k);
  const auto visited = best_of_chunks(runs.size(), k, top, [&](std::size_t r, TopK<std::uint64_t>& best) {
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
      // The path's length is worked out only for a row that could enter.
      const std::uint64_t least = (std::uint64_t{named_all ? 0u : 1u} << 48) | slots_[s].rowid;
      if (!best.can_enter(least)) return;
      const std::uint64_t key = least | (std::uint64_t{path_chars(s, static_cast<std::uint32_t>(d))} << 32);
      if (best.can_enter(key)) best.offer(key);
    };
    for (std::size_t d = runs[r].first; d < runs[r].second; ++d) {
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
          if (++steps % kCheckEvery == 0 && cancel.is_cancelled()) return false;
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
      if (++steps % 64 == 0 && cancel.is_cancelled()) return false;
    }
    return true;
  });
  if (!visited) return std::nullopt;
  if (!*visited) return std::vector<AcceleratedHit>{};
  std::vector<AcceleratedHit> out;
  for (std::uint64_t key : std::move(top).sorted()) {
    out.push_back({static_cast<std::int64_t>(key & 0xFFFFFFFFu), static_cast<double>(key >> 48)});
  }
  return out;
}

}  // namespace tarvell::persistence
