/*
 * Turns log calls into single text lines on stdout and passes them on to the log file. write()
 * caps the texts, hands the event to the newest Capture, then applies the filter, formats and
 * prints; records from spdlog's default logger join it through a bridge that init() installs. A
 * Limiter sits in front of write() and holds back repeats of one kind within a window, later
 * reporting how many. Filter, captures and output have separate locks in one State shared by the
 * whole process.
 */
#include "base/log.h"
#include "base/log_file.h"
#include "base/log_limit.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <ctime>

namespace tarvell::log {
namespace {

constexpr std::string_view kDefaultFilter = "warn,tarvell=info";

enum class Max : int { Off = -1, Error = 0, Warn, Info, Debug, Trace };

struct Directive {
  std::string prefix;  // empty: the default
  int max;             // most verbose level allowed, -1 for off
};

struct Filter {
  std::vector<Directive> directives;  // longest prefix first
  int default_max = static_cast<int>(Level::Error);
};

// Letter case is ignored, surrounding blanks are not; callers trim first. The numbers are compared
// with Level's own in enabled(), so the two orders must agree.
std::optional<int> parse_level(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (l == "off") return -1;
  if (l == "error") return 0;
  if (l == "warn") return 1;
  if (l == "info") return 2;
  if (l == "debug") return 3;
  if (l == "trace") return 4;
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits at commas: "warn,tarvell=info" gives default_max 1 and the directive {tarvell, 2}. Empty
// parts are skipped, but one bad part rejects the whole text, and so does a text with no part at
// all. Of several bare levels the last counts.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  bool any = false;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view part = trim_ascii(text.substr(0, comma));
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto lvl = parse_level(part);
        if (!lvl) return std::nullopt;
        f.default_max = *lvl;
      } else {
        std::string_view target = trim_ascii(part.substr(0, eq));
        auto lvl = parse_level(trim_ascii(part.substr(eq + 1)));
        if (target.empty() || !lvl) return std::nullopt;
        f.directives.push_back({std::string(target), *lvl});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Longest first lets enabled() stop at its first match. The sort is stable, so of two directives
  // for the same prefix the one written first wins.
  std::stable_sort(f.directives.begin(), f.directives.end(),
                   [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
  return f;
}

struct State {
  std::shared_mutex filter_lock;
  // Dereferenced unchecked, so kDefaultFilter must stay parseable.
  Filter filter = *parse_filter(kDefaultFilter);
  std::mutex out_lock;
  std::atomic<bool> color{true};
  std::atomic<bool> bridged{false};  // spdlog's default logger forwards to us
  std::mutex capture_lock;
  // Mirrors captures.size(), so write() can skip capture_lock while no Capture exists.
  std::atomic<int> capture_count{0};
  std::vector<Capture*> captures;
};

// The most verbose level any directive lets through, for libraries that
// filter before they call us.
int most_verbose(const Filter& f) {
  // For "warn,tarvell=info" this gives 2: spdlog must pass info records on, and enabled() then
  // drops those of other targets.
  int m = f.default_max;
  for (const auto& d : f.directives) m = std::max(m, d.max);
  return m;
}

spdlog::level::level_enum to_spdlog(int max) {
  switch (max) {
    case -1: return spdlog::level::off;
    case 0: return spdlog::level::err;
    case 1: return spdlog::level::warn;
    case 2: return spdlog::level::info;
    case 3: return spdlog::level::debug;
    default: return spdlog::level::trace;
  }
}

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

// Its own lock lets events() copy while other threads write. write() takes capture_lock first and
// this one second; keep that order.
struct CaptureStore {
  std::mutex lock;
  std::vector<Event> events;
};

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

std::string_view level_color(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// UTF-8 writes U+0080 to U+009F as C2 followed by a byte equal to the code point, so the second
// byte is the number to print in the escape.
bool is_c1_pair(std::string_view v, std::size_t i) {
  return static_cast<unsigned char>(v[i]) == 0xC2 && i + 1 < v.size() &&
         static_cast<unsigned char>(v[i + 1]) >= 0x80 && static_cast<unsigned char>(v[i + 1]) <= 0x9F;
}

// How many bytes the unit at `i` takes once escaped (at most; the value
// forms and the message form escape alike or less), and how many bytes of
// the text it is.
std::pair<std::size_t, std::size_t> escaped_unit(std::string_view v, std::size_t i) {
  if (is_c1_pair(v, i)) return {6, 2};  // \u{9f}
  auto c = static_cast<unsigned char>(v[i]);
  if (c == '\n' || c == '\r' || c == '\t' || c == '"' || c == '\\') return {2, 1};
  if (c < 0x20 || c == 0x7F) return {6, 1};  // \u{1f}
  return {1, 1};
}

// Field values stay on one line: control characters are escaped, and values
// with spaces, quotes or '=' are quoted.
void append_value(std::string& out, std::string_view v) {
  // Settled before anything is appended, since the opening quote comes first. An empty value
  // becomes "", so the field does not look cut off.
  bool quote = v.empty() || v.find_first_of(" \"=\\") != std::string_view::npos;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c == 0x7F) quote = true;
    if (is_c1_pair(v, i)) quote = true;
  }
  if (quote) out += '"';
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto c = static_cast<unsigned char>(v[i]);
    if (is_c1_pair(v, i)) {  // C1 controls (U+0080..U+009F)
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(v[++i]));
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += quote ? "\\\"" : "\""; break;
      case '\\': out += quote ? "\\\\" : "\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  if (quote) out += '"';
}

void append_message(std::string& out, std::string_view m) {
  for (std::size_t i = 0; i < m.size(); ++i) {
    auto c = static_cast<unsigned char>(m[i]);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
    else if (is_c1_pair(m, i)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(m[++i]));
    } else out += static_cast<char>(c);
  }
}

// Routes records of code that logs through spdlog's default logger into our
// output; the logger's name is the target.
class BridgeSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Level l;
    switch (msg.level) {
      case spdlog::level::critical:
      case spdlog::level::err: l = Level::Error; break;
      case spdlog::level::warn: l = Level::Warn; break;
      case spdlog::level::info: l = Level::Info; break;
      case spdlog::level::debug: l = Level::Debug; break;
      case spdlog::level::trace: l = Level::Trace; break;
      default: return;
    }
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    // init() gives the default logger an empty name, so its records arrive here as target "spdlog"
    // and are filtered under that name.
    write(l, target.empty() ? "spdlog" : target, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// Set while a Limiter hands write() a line it leaves out.
thread_local bool t_left_out = false;

struct LimitEntry {
  Limiter::Clock::time_point start;
  std::uint64_t left_out = 0;
  Level level = Level::Warn;
  std::string target;
  std::string plugin;
  std::string what;
};

// A copy of an entry's count, so it can be written after the Limiter's lock is released, when the
// entry may be gone.
struct LeftOut {
  Level level;
  std::string target;
  std::string plugin;
  std::string what;
  std::uint64_t count;
};

void write_left_out(const LeftOut& l) {
  write(l.level, l.target, "log lines left out", {{"plugin", l.plugin}, {"what", l.what}, {"count", l.count}});
}

}  // namespace

std::string_view cut_at_char(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte dropped. While it is a continuation byte the cut lies inside a
  // character, so it moves back: "é" (C3 A9) cut at 1 gives an empty text, not a lone C3.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Limits the width as append_value would write it, with escapes and two quotes. Thirty letters a
// at max_bytes 20: the tail takes 14 bytes, leaving 20 - 14 - 2 = 4, so the result is "aaaa… (30
// bytes)", 18 bytes and 20 once quoted.
std::string capped(std::string_view text, std::size_t max_bytes) {
  constexpr std::size_t kQuotes = 2;
  // No unit gets shorter when escaped, so a text already too long unescaped need not be measured.
  if (text.size() + kQuotes <= max_bytes) {
    std::size_t width = kQuotes;
    for (std::size_t i = 0; i < text.size();) {
      auto [w, n] = escaped_unit(text, i);
      width += w;
      i += n;
    }
    if (width <= max_bytes) return std::string(text);
  }
  const std::string tail = fmt::format("\u2026 ({} bytes)", text.size());
  const std::size_t budget = max_bytes > tail.size() + kQuotes ? max_bytes - tail.size() - kQuotes : 0;
  std::size_t width = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    auto [w, n] = escaped_unit(text, end);
    if (width + w > budget) break;
    width += w;
    end += n;
  }
  // The loop steps through multi-byte characters byte by byte, so end may lie inside one.
  std::string out(cut_at_char(text, end));
  out += tail;
  return out;
}

const Field* Event::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

void init() {
  State& s = state();
  const char* no_color = std::getenv("NO_COLOR");
  // Escapes only for a terminal: a file or a pipe gets the plain text.
  s.color = !(no_color && *no_color) && ::isatty(STDOUT_FILENO) == 1;
  // The exchange makes the bridge go in once, however often init() runs.
  if (!s.bridged.exchange(true)) {
    auto logger = std::make_shared<spdlog::logger>("", std::make_shared<BridgeSink>());
    spdlog::set_default_logger(std::move(logger));
  }
  const char* env = std::getenv("TARVELL_LOG");
  // Comes after the bridge, because set_filter passes the level to spdlog only once bridged is
  // set. An unset or unparseable variable falls back to the default.
  if (!env || !set_filter(env)) set_filter(kDefaultFilter);
}

bool set_filter(std::string_view directives) {
  auto f = parse_filter(directives);
  if (!f) return false;
  State& s = state();
  int verbose = most_verbose(*f);
  {
    std::unique_lock lock(s.filter_lock);
    s.filter = std::move(*f);
  }
  if (s.bridged) spdlog::set_level(to_spdlog(verbose));
  return true;
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  std::shared_lock lock(s.filter_lock);
  int max = s.filter.default_max;
  for (const auto& d : s.filter.directives) {
    // The longest matching prefix decides, even when it allows less than the default: with
    // "debug,net=off", net::x is silent.
    if (target.starts_with(d.prefix)) {
      max = d.max;
      break;
    }
  }
  return static_cast<int>(level) <= max;
}

void write(Level level, std::string_view target, std::string_view whole_message, std::initializer_list<Field> fields) {
  State& s = state();
  const std::string message = capped(whole_message);
  std::vector<Field> kept;
  kept.reserve(fields.size());
  for (const Field& f : fields) kept.emplace_back(f.name, capped(f.value));
  // Before the filter, so a Capture also sees lines that are not printed. Only the newest Capture
  // records; older ones resume when it is gone.
  if (s.capture_count.load(std::memory_order_acquire) > 0) {
    std::lock_guard lock(s.capture_lock);
    if (!s.captures.empty()) {
      auto* store = reinterpret_cast<CaptureStore*>(s.captures.back()->store_);
      std::lock_guard l2(store->lock);
      store->events.push_back(Event{level, std::string(target), message, kept});
    }
  }
  if (t_left_out || !enabled(level, target)) return;
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // At 0.25 s before the epoch the cast gives 0, which is later than now; stepping to -1 leaves
  // 750000 microseconds instead of a negative count.
  if (now < secs) secs -= std::chrono::seconds(1);  // before the epoch: floor, not truncate
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  const std::size_t level_at = line.size();
  line += level_name(level);
  line += ' ';
  line += target;
  line += ": ";
  append_message(line, message);
  for (const auto& f : kept) {
    line += ' ';
    line += f.name;
    line += '=';
    append_value(line, f.value);
  }
  line += '\n';
  std::lock_guard lock(s.out_lock);
  if (s.color) {
    std::string coloured = line;
    // The later position is filled first, so level_at still holds for the second insertion.
    coloured.insert(level_at + level_name(level).size(), "\x1b[0m");
    coloured.insert(level_at, level_color(level));
    std::fwrite(coloured.data(), 1, coloured.size(), stdout);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  std::fflush(stdout);
  // Still under out_lock, so lines are handed over in the order they were printed, and without the
  // colour escapes.
  detail::to_file(line);
}

struct Limiter::Impl {
  Clock::duration window;
  std::mutex lock;
  std::map<std::string, LimitEntry, std::less<>> entries;  // by plugin, NUL, kind
};

Limiter::Limiter(Clock::duration window) : impl_(std::make_unique<Impl>()) { impl_->window = window; }

Limiter::~Limiter() = default;

// With a 10 s window, a line at 0 s is written, lines at 3 s and 7 s are counted, and one at 12 s
// first writes "log lines left out" with count 2, then itself, and opens a new window. Without
// `what`, the message is the kind. A count waits for a later line that gets through, of this kind
// or another.
void Limiter::write(Level level, std::string_view target, std::string_view plugin, std::string_view what,
                    std::string_view message, std::initializer_list<Field> fields, Clock::time_point now) {
  if (what.empty()) what = message;
  // Bounded, so that a plugin's own texts in `what` never make a large key;
  // reused, so that a line left out costs no allocation.
  thread_local std::string key;
  key.assign(cut_at_char(plugin, 256));
  // Keeps the parts apart: plugin ab with c and plugin a with bc get different keys.
  key += '\0';
  key += cut_at_char(what, 256);
  std::vector<LeftOut> left_out;
  {
    std::lock_guard guard(impl_->lock);
    // A now earlier than start also ends the window, so an entry from a later time cannot hold
    // lines back.
    auto ended = [&](const LimitEntry& e) { return now - e.start >= impl_->window || now < e.start; };
    auto it = impl_->entries.find(key);
    if (it != impl_->entries.end() && !ended(it->second)) {
      ++it->second.left_out;
      // Recorded for a Capture all the same, as filtered lines are.
      if (state().capture_count.load(std::memory_order_acquire) > 0) {
        // Makes write() return after recording. Thread-local, so lines of other threads are still
        // printed meanwhile.
        t_left_out = true;
        log::write(level, target, message, fields);
        t_left_out = false;
      }
      return;
    }
    if (it == impl_->entries.end()) {
      if (impl_->entries.size() >= 4096) {
        // Entries with a count still to report stay, or the count would be lost; an ended one
        // without a count tells no more than a new entry would.
        std::erase_if(impl_->entries, [&](const auto& kv) { return kv.second.left_out == 0 && ended(kv.second); });
      }
      it = impl_->entries.emplace(key, LimitEntry{now, 0, level, std::string(target), std::string(cut_at_char(plugin, 256)),
                                                  std::string(cut_at_char(what, 256))})
               .first;
    }
    // The count of this kind first, then the counts of other kinds whose
    // window has ended since.
    if (it->second.left_out > 0) {
      left_out.push_back({it->second.level, it->second.target, it->second.plugin, it->second.what, it->second.left_out});
    }
    it->second.start = now;
    it->second.left_out = 0;
    it->second.level = level;
    for (auto& [k, e] : impl_->entries) {
      if (e.left_out == 0 || !ended(e)) continue;
      left_out.push_back({e.level, e.target, e.plugin, e.what, e.left_out});
      // start stays as it is, so this kind's window remains ended and its next line is written.
      e.left_out = 0;
    }
  }
  // Written after the lock is released, so other threads need not wait for this output to use the
  // Limiter.
  for (const LeftOut& l : left_out) write_left_out(l);
  log::write(level, target, message, fields);
}

Limiter& plugin_lines() {
  static Limiter* limiter = new Limiter(kPluginLineWindow);  // never destroyed: threads may log during exit
  return *limiter;
}

void plugin_warn(std::string_view plugin, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields, std::string_view what) {
  plugin_lines().write(Level::Warn, target, plugin, what, message, fields);
}

Capture::Capture() : store_(new CaptureStore()) {
  State& s = state();
  std::lock_guard lock(s.capture_lock);
  s.captures.push_back(this);
  s.capture_count.fetch_add(1, std::memory_order_release);
}

Capture::~Capture() {
  State& s = state();
  {
    // write() uses the store under capture_lock, so once this Capture is off the list no writer
    // still holds its store and it can be deleted.
    std::lock_guard lock(s.capture_lock);
    s.captures.erase(std::remove(s.captures.begin(), s.captures.end(), this), s.captures.end());
    s.capture_count.fetch_sub(1, std::memory_order_release);
  }
  delete reinterpret_cast<CaptureStore*>(store_);
}

std::vector<Event> Capture::events() const {
  auto* store = reinterpret_cast<CaptureStore*>(store_);
  std::lock_guard lock(store->lock);
  return store->events;
}

std::vector<Event> Capture::find(std::string_view message) const {
  std::vector<Event> out;
  for (auto& e : events())
    if (e.message == message) out.push_back(std::move(e));
  return out;
}

}  // namespace tarvell::log
