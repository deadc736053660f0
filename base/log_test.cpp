/*
 * Tests the logger through what it makes visible: enabled() for the filter, a Capture for recorded
 * events, and redirected standard output or a temp file for the written text. Filter, colour
 * choice and log file are process-wide, so tests that change them put them back, the LogTest
 * fixture by running init() again under fixed variables. Short checks of the hash and of the
 * identifier generator share the program.
 */
#include "base/log.h"
#include "base/log_file.h"
#include "base/log_limit.h"
#include "base/hash.h"
#include "base/uuid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace tarvell {
namespace {

// A bare level is the fallback, and name=level covers targets that start with the name:
// "tarvell=info" reaches "tarvell_plugins::worker", while "sqlite" stays at warn.
TEST(Log, FilterDirectives) {
  ASSERT_TRUE(log::set_filter("warn,tarvell=info"));
  EXPECT_TRUE(log::enabled(log::Level::Info, "tarvell_plugins::worker"));
  EXPECT_FALSE(log::enabled(log::Level::Debug, "tarvell_plugins::worker"));
  EXPECT_TRUE(log::enabled(log::Level::Warn, "sqlite"));
  EXPECT_FALSE(log::enabled(log::Level::Info, "sqlite"));

  // The space after a comma is accepted, and off silences even errors for the longer name.
  ASSERT_TRUE(log::set_filter("error, tarvell=debug, tarvell_plugins=off"));
  EXPECT_TRUE(log::enabled(log::Level::Debug, "tarvell_search"));
  EXPECT_FALSE(log::enabled(log::Level::Error, "tarvell_plugins::stall"));

  // One bad directive spoils the whole filter: the "warn" in the last string does not take effect.
  for (const char* bad : {"", "loud", "tarvell=", "=info", "warn,x=verbose"}) EXPECT_FALSE(log::set_filter(bad)) << bad;
  EXPECT_TRUE(log::enabled(log::Level::Debug, "tarvell_search"));  // a bad filter changes nothing
  ASSERT_TRUE(log::set_filter("warn,tarvell=info"));
}

TEST(Log, CaptureSeesEventsWithFields) {
  log::Capture cap;
  log::info("tarvell_test", "plugin loaded", {{"plugin", "clock"}, {"count", 3}, {"ok", true}});
  log::trace("tarvell_test", "filtered but captured");
  auto ev = cap.find("plugin loaded");
  // An assertion that ends the test, since ev[0] below needs an element.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].target, "tarvell_test");
  EXPECT_EQ(ev[0].field("count")->value, "3");
  EXPECT_EQ(ev[0].field("ok")->value, "true");
  EXPECT_TRUE(cap.contains("filtered but captured"));
}

TEST(Log, EveryEventIsOneLine) {
  log::set_filter("trace");
  testing::internal::CaptureStdout();
  // Quotes go only around a value that needs them: "error" has spaces and breaks, "plain" is a
  // bare x. The message is escaped but not quoted.
  log::warn("tarvell_test", "multi\nline", {{"error", "line one\nline two\t\"quoted\""}, {"plain", "x"}});
  std::string out = testing::internal::GetCapturedStdout();
  log::set_filter("warn,tarvell=info");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("tarvell_test: multi\\nline"), std::string::npos) << out;
  EXPECT_NE(out.find("error=\"line one\\nline two\\t\\\"quoted\\\"\""), std::string::npos) << out;
  EXPECT_NE(out.find("plain=x"), std::string::npos) << out;
}

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again, not left as an empty string.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Kept as a pointer, so the name must outlive this object; the callers here pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Restores the default filter and colour choice after each test.
class LogTest : public testing::Test {
 protected:
  void TearDown() override {
    ScopedEnv no_color("NO_COLOR", "1");
    ScopedEnv filter("TARVELL_LOG", std::nullopt);
    // Runs while both scoped values hold, so the next test starts from the default filter without
    // colour whatever the user's environment says. The variables themselves get their earlier
    // values back on return.
    log::init();
  }
};

TEST_F(LogTest, LongestPrefixWinsAndOffSilences) {
  // "tarvell_plugins::stall" matches three of the named directives and takes the longest, off;
  // "tarvell_plugins::worker" matches two and takes trace.
  ASSERT_TRUE(log::set_filter("info,tarvell=warn,tarvell_plugins=trace,tarvell_plugins::stall=off"));
  EXPECT_TRUE(log::enabled(log::Level::Info, "sqlite"));
  EXPECT_FALSE(log::enabled(log::Level::Debug, "sqlite"));
  EXPECT_FALSE(log::enabled(log::Level::Info, "tarvell_search"));
  EXPECT_TRUE(log::enabled(log::Level::Trace, "tarvell_plugins::worker"));
  EXPECT_FALSE(log::enabled(log::Level::Error, "tarvell_plugins::stall"));
  ASSERT_TRUE(log::set_filter("off"));
  EXPECT_FALSE(log::enabled(log::Level::Error, "anything"));
  ASSERT_TRUE(log::set_filter("TRACE"));  // levels are case-insensitive
  EXPECT_TRUE(log::enabled(log::Level::Trace, "anything"));
}

TEST_F(LogTest, EnvironmentReplacesTheDefaultOnlyWhenItParses) {
  struct Case {
    std::optional<std::string> env;
    bool debug_in_tarvell;
    bool info_elsewhere;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false},          // "warn,tarvell=info"
      {"debug", true, true},
      {"warn,tarvell=debug", true, false},
      {"not a filter", false, false},        // silently the default
      {"", false, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TARVELL_LOG", c.env);
    // The variable must be in place before this call. The target "hyper" below matches no named
    // directive, so it shows the fallback level alone.
    log::init();
    EXPECT_EQ(log::enabled(log::Level::Debug, "tarvell_search"), c.debug_in_tarvell) << c.env.value_or("<unset>");
    EXPECT_EQ(log::enabled(log::Level::Info, "hyper"), c.info_elsewhere) << c.env.value_or("<unset>");
  }
}

// What one event writes to standard output when that is a terminal (a real
// pseudo-terminal, raw, so that its line breaks stay as written) or a file.
std::string logged_to(bool terminal) {
  // One value with a space and one number, so the line shows both a quoted and a bare field.
  auto event = [] { log::info("tarvell_indexing::service", "file index: scanning", {{"root", "/home/a b"}, {"n", 42}}); };
  if (!terminal) {
    testing::internal::CaptureStdout();
    // Comes after the redirect, as in the terminal branch, so that the colour choice is made for
    // the output under test.
    log::init();
    event();
    return testing::internal::GetCapturedStdout();
  }
  // What is written to the slave end can be read back from this one. O_NOCTTY keeps the terminal
  // from becoming the test's controlling one.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(::grantpt(master), 0);
  EXPECT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  EXPECT_GE(slave, 0);
  struct termios raw {};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  // Text still buffered for the old output must leave before descriptor 1 changes, or it would
  // land in the terminal.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(slave, STDOUT_FILENO);
  log::init();
  event();
  // Pushes the event out while descriptor 1 is still the terminal.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(slave);
  std::string out;
  char buf[512];
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  // Without blocking, read returns an error once the output is used up, and the loop ends instead
  // of waiting. Nothing reads before this point, so the event has to fit the terminal's buffer;
  // one short line does.
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(master);
  return out;
}

TEST_F(LogTest, LineLayoutColouredOnlyOnATerminalWithoutNoColor) {
  struct Case {
    bool terminal;
    const char* no_color;
    bool coloured;
  };
  // Colour needs a terminal and a NO_COLOR that is unset or empty; any other row is plain.
  const Case cases[] = {
      {false, "", false}, {false, "1", false}, {true, "", true}, {true, "1", false}, {true, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.terminal ? "terminal" : "file") + ", NO_COLOR=" + (c.no_color ? c.no_color : "(unset)"));
    // A null pointer unsets the variable, while "" sets it to an empty string.
    ScopedEnv no_color("NO_COLOR", c.no_color ? std::optional<std::string>(c.no_color) : std::nullopt);
    ScopedEnv filter("TARVELL_LOG", "info");
    const std::string out = logged_to(c.terminal);
    // Taking the escape codes out of the coloured layout gives the plain one, since the space
    // before INFO sits inside them. regex_match covers the whole text, so nothing may come before
    // the time or after the line break.
    std::regex layout(c.coloured ? R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z \x1b\[32m INFO\x1b\[0m )"
                                   R"(tarvell_indexing::service: file index: scanning root="/home/a b" n=42\n$)"
                                 : R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO )"
                                   R"(tarvell_indexing::service: file index: scanning root="/home/a b" n=42\n$)");
    EXPECT_TRUE(std::regex_match(out, layout)) << out;
  }
}

TEST_F(LogTest, TimeIsUtc) {
  ScopedEnv tz("TZ", "Asia/Kolkata");  // +05:30 would show in the minutes
  ::tzset();
  ScopedEnv no_color("NO_COLOR", "1");
  log::init();
  std::time_t before = std::time(nullptr);
  testing::internal::CaptureStdout();
  log::warn("tarvell_test", "tick");
  std::string out = testing::internal::GetCapturedStdout();
  std::time_t after = std::time(nullptr);
  std::tm tm{};
  // The first 19 characters are the date and time down to the seconds; the fraction and the Z are
  // left out.
  ASSERT_NE(::strptime(out.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << out;
  std::time_t logged = ::timegm(&tm);
  // timegm reads the fields as UTC, so local time in the zone set above would come out 19800
  // seconds ahead and fail the upper bound. The second of slack allows for clocks that do not tick
  // over together.
  EXPECT_GE(logged, before - 1) << out;
  EXPECT_LE(logged, after + 1) << out;
}

TEST_F(LogTest, ControlCharactersAreEscapedEverywhere) {
  ScopedEnv no_color("NO_COLOR", "1");
  log::init();
  testing::internal::CaptureStdout();
  // The bytes C2 85 are the one character U+0085, so they give a single escape. The explicit
  // length 3 carries the zero byte into the string, which a plain literal would end at.
  log::warn("tarvell_test", "bell\x07", {{"c1", "a\xC2\x85z"}, {"nul", std::string("x\0y", 3)}, {"cafe", "caf\xC3\xA9"}});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tarvell_test: bell\\u{7}"), std::string::npos) << out;
  EXPECT_NE(out.find("c1=\"a\\u{85}z\""), std::string::npos) << out;
  EXPECT_NE(out.find("nul=\"x\\u{0}y\""), std::string::npos) << out;
  EXPECT_NE(out.find("cafe=caf\xC3\xA9"), std::string::npos) << out;  // other text stays as it is
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST_F(LogTest, LinesFromThreadsNeverInterleave) {
  ScopedEnv no_color("NO_COLOR", "1");
  log::init();
  log::set_filter("info");
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // The letter is tied to the thread's number, so thread 2 writes t=2 with 300 times c.
      std::string payload(300, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) log::info("tarvell_test", "burst", {{"t", t}, {"payload", payload}});
    });
  for (auto& th : threads) th.join();
  std::string out = testing::internal::GetCapturedStdout();
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  // The back reference asks for the captured letter 299 more times, so a piece of another thread's
  // payload inside the line breaks the match.
  std::regex one(R"(^\S+  INFO tarvell_test: burst t=(\d) payload=([a-d])\2{299}$)");
  while (std::getline(lines, line)) {
    ++count;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, one)) << line;
    EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a');
  }
  // Four threads with 50 lines each, none lost or split.
  EXPECT_EQ(count, 200);
}

TEST_F(LogTest, SpdlogRecordsJoinTheSameOutput) {
  ScopedEnv filter("TARVELL_LOG", "warn,tarvell=info");
  log::init();
  log::Capture cap;
  // A record from spdlog's default logger gets the target "spdlog", which falls under the bare
  // warn. The debug record is dropped before a capture can see it, unlike a filtered line given to
  // the logger's own functions.
  spdlog::warn("from a library {}", 7);
  spdlog::debug("too verbose for the filter");
  auto ev = cap.find("from a library 7");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, log::Level::Warn);
  EXPECT_EQ(ev[0].target, "spdlog");
  EXPECT_FALSE(cap.contains("too verbose for the filter"));
}

TEST_F(LogTest, CapturesNestAndTheInnermostRecords) {
  log::Capture outer;
  log::info("tarvell_test", "first");
  {
    log::Capture inner;
    log::info("tarvell_test", "second");
    EXPECT_TRUE(inner.contains("second"));
    EXPECT_FALSE(inner.contains("first"));
  }
  // The inner capture is gone, so the outer one records again; it is not given what the inner one
  // took.
  log::info("tarvell_test", "third");
  EXPECT_TRUE(outer.contains("first"));
  EXPECT_FALSE(outer.contains("second"));
  EXPECT_TRUE(outer.contains("third"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) log::trace("tarvell_test", "many");
    });
  for (auto& th : threads) th.join();
  // A capture takes events from all threads, so 4 times 100 lines must be there.
  EXPECT_EQ(outer.find("many").size(), 400u);
}

// Whatever a caller passes, a line stays small: the message and each value
// are cut, escapes counted, at a character, naming the full length.
TEST_F(LogTest, MessagesAndValuesAreCappedEscapesIncluded) {
  ScopedEnv no_color("NO_COLOR", "1");
  log::init();
  const std::size_t cap = log::kMaxValueBytes;
  struct Case {
    std::string name;
    std::string text;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"short", "a few words", false},
      {"exactly the cap", std::string(cap - 2, 'x'), false},  // room for the quotes
      {"4 MB of letters", std::string(4'000'000, 'x'), true},
      {"4 MB of controls", std::string(4'000'000, '\x01'), true},
      {"C1 controls", [] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "\xC2\x85";
         return s;
       }(), true},
      {"two-byte letters", [] {
         // No escapes here, but a cut at an odd byte would split a letter.
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "\xC3\xA9";
         return s;
       }(), true},
      {"quotes and newlines", std::string(3000, '"') + std::string(3000, '\n'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    testing::internal::CaptureStdout();
    // Each field takes a different text constructor of Field: string, view and C string. All must
    // be cut alike.
    log::warn("tarvell_test", c.text, {{"one", c.text}, {"two", std::string_view(c.text)}, {"three", c.text.c_str()}});
    std::string out = testing::internal::GetCapturedStdout();
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    const std::string marker = "\u2026 (" + std::to_string(c.text.size()) + " bytes)";
    const std::string& kept = events[0].fields[0].value;
    EXPECT_EQ(kept, c.cut ? std::string(kept.substr(0, kept.size() - marker.size())) + marker : c.text);
    if (c.cut) {
      EXPECT_TRUE(kept.ends_with(marker)) << kept.substr(kept.size() > 40 ? kept.size() - 40 : 0);
      EXPECT_TRUE(c.text.starts_with(kept.substr(0, kept.size() - marker.size())));
      // Gives back the full length only when the cut falls between two characters.
      EXPECT_EQ(log::cut_at_char(kept, kept.size() - marker.size()).size(), kept.size() - marker.size());
    }
    EXPECT_EQ(events[0].message, kept);
    EXPECT_EQ(events[0].fields[1].value, kept);
    EXPECT_EQ(events[0].fields[2].value.size(), c.text.find('\0') == std::string::npos ? kept.size() : 0u);
    // Four texts, each written in at most the cap, and the line's frame.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_LT(out.size(), 4 * cap + 200) << c.name;
    EXPECT_EQ(log::capped(c.text), kept);
  }
  // A number keeps its text.
  EXPECT_EQ(log::Field("n", 42).value, "42");
}

// One line per plugin and kind in each window; the count of those left out
// comes before the next one, and before any other plugin's next line.
TEST_F(LogTest, LimiterWritesOneLinePerWindowThenTheCount) {
  using namespace std::chrono_literals;
  ScopedEnv no_color("NO_COLOR", "1");
  log::init();
  log::Limiter limiter(10s);
  // Times are passed in as offsets from this point, so the windows go by without waiting.
  const auto t0 = std::chrono::steady_clock::now();
  log::Capture capture;
  // With `what` empty the message itself is the kind, as the what= field of the count line below
  // shows.
  auto line = [&](std::string_view plugin, std::string_view message, std::chrono::milliseconds at,
                  std::string_view what = {}) {
    limiter.write(log::Level::Warn, "tarvell_test", plugin, what, message, {{"plugin", plugin}}, t0 + at);
  };
  std::vector<std::string> want;
  auto expect_written = [&](const std::function<void()>& lines) {
    testing::internal::CaptureStdout();
    lines();
    std::istringstream out(testing::internal::GetCapturedStdout());
    std::vector<std::string> got;
    // Drops the time and level: the text searched for is 15 characters long, and message and
    // fields follow it.
    for (std::string l; std::getline(out, l);) got.push_back(l.substr(l.find(" tarvell_test: ") + 15));
    EXPECT_EQ(got, want);
  };
  want = {
      "tarvell.json.parse failed plugin=a",
      "tarvell.json.parse failed plugin=b",
      "results dropped during conversion plugin=a",
      "tarvell.launch.app refused: app name \"-x\" plugin=a",
  };
  expect_written([&] {
    line("a", "tarvell.json.parse failed", 0ms);
    // Only the line at 0 ms is written; these thousand are left out but captured. With plugin b's
    // line that makes the 1002 found below.
    for (int i = 1; i <= 1000; ++i) line("a", "tarvell.json.parse failed", std::chrono::milliseconds(i));
    line("b", "tarvell.json.parse failed", 5ms);          // another plugin: its own count
    line("a", "results dropped during conversion", 6ms);  // another kind: its own count
    line("a", "tarvell.launch.app refused: app name \"-x\"", 7ms, "tarvell.launch.app refused");
    line("a", "tarvell.launch.app refused: app name \"-y\"", 8ms, "tarvell.launch.app refused");
  });
  // A capture still sees every line, those left out included.
  EXPECT_EQ(capture.find("tarvell.json.parse failed").size(), 1002u);

  // Still inside the window: nothing; after it, the count, then the line.
  want = {"log lines left out plugin=a what=\"tarvell.json.parse failed\" count=1001",
          "tarvell.json.parse failed plugin=a"};
  expect_written([&] {
    // The window is still open at 9999 ms, so this is the 1001st line left out. At 10000 ms it has
    // ended and a new one begins.
    line("a", "tarvell.json.parse failed", 9999ms);
    line("a", "tarvell.json.parse failed", 10000ms);
  });
  // The refusal's count comes out with the next limited line of any kind.
  want = {"log lines left out plugin=a what=\"tarvell.launch.app refused\" count=1",
          "tarvell.json.parse failed plugin=b"};
  // The refusal's window ran from 7 ms to 10007 ms, so its count was not yet due in the step at
  // 10000 ms.
  expect_written([&] { line("b", "tarvell.json.parse failed", 20000ms); });
}

TEST(Hash, Xxh3OfEmptyInput) {
  // The fixed number pins the hash, so a changed algorithm or seed shows up. The default view
  // below has a null data pointer and must hash the same.
  EXPECT_EQ(xxh3_64(""), 3244421341483603138ull);
  EXPECT_EQ(xxh3_64(std::string_view()), 3244421341483603138ull);
  EXPECT_NE(xxh3_64("a"), xxh3_64("b"));
  EXPECT_EQ(xxh3_64("/Applications/Safari.app"), xxh3_64(std::string("/Applications/Safari.app")));
}

TEST(Uuid, VersionFourShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string u = uuid_v4();
    // 32 hex digits in groups of 8, 4, 4, 4 and 12 with four dashes. Position 14 holds the
    // version; position 19 starts with the variant bits 10, which leaves 8, 9, a or b.
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    EXPECT_EQ(u[18], '-');
    EXPECT_EQ(u[23], '-');
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
    seen.insert(u);
  }
  // A repeated identifier would leave the set smaller than the 64 draws.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(LogFile, DefaultPlaceFollowsXdgStateHome) {
  struct Case {
    const char* state;
    const char* home;
    std::optional<std::filesystem::path> want;
  };
  // A relative or empty value is passed over like an unset one, because only a leading slash
  // counts.
  const Case cases[] = {
      {"/x/state", "/home/u", "/x/state/tarvell/tarvell.log"},
      {nullptr, "/home/u", "/home/u/.local/state/tarvell/tarvell.log"},
      {"relative/state", "/home/u", "/home/u/.local/state/tarvell/tarvell.log"},
      {"", "", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state ? c.state : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    EXPECT_EQ(log::default_log_file(c.state, c.home), c.want);
  }
}

// A real file in a temp folder: every line arrives whole and plain, the file
// and its new folders are the user's alone, and at its size it is cut with
// one older file kept.
TEST_F(LogTest, TheFileGetsEveryLinePlainAndIsCutAtItsSize) {
  ScopedEnv color("NO_COLOR", std::nullopt);
  log::init();
  char tmpl[] = "/tmp/tarvell-log-XXXXXX";
  // mkdtemp writes the folder's name over the Xs, so it needs a writable array.
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto path = dir / "state/tarvell/tarvell.log";
  ASSERT_TRUE(log::log_to_file(path, 1000));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "state/tarvell").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  testing::internal::CaptureStdout();
  // Lines of about 95 bytes, so some ten fit under the cap of 1000 and the file is cut three
  // times. Later cuts must replace the ".1" file, not add a ".2".
  for (int i = 0; i < 40; ++i) log::warn("tarvell_test", "a line of the log", {{"n", i}, {"pad", std::string(20, 'x')}});
  const std::string out = testing::internal::GetCapturedStdout();
  // Closed here so that lines of later tests do not go on to this file.
  log::stop_log_file();

  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const std::string older = slurp(path.string() + ".1"), current = slurp(path);
  EXPECT_LE(older.size(), 1000u);
  EXPECT_LE(current.size(), 1000u);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".2"));
  for (const std::string* text : {&older, &current, &out}) {
    EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;  // a file or a pipe: no colour
    EXPECT_TRUE(text->ends_with("\n"));
  }
  // The newest lines, whole, in order; standard output had them all.
  EXPECT_TRUE(current.ends_with("n=39 pad=xxxxxxxxxxxxxxxxxxxx\n")) << current;
  // The current file must equal the end of the output byte for byte, times included.
  EXPECT_TRUE(out.ends_with(current)) << "the file holds the same lines";
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 40);
  std::filesystem::remove_all(dir);
}

TEST_F(LogTest, AnExistingFileIsMadePrivateAndABadPlaceIsAnError) {
  char tmpl[] = "/tmp/tarvell-log-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto path = dir / "tarvell.log";
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // log opens it.
  std::ofstream(path) << "an earlier line\n";
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(log::log_to_file(path));
  log::warn("tarvell_test", "appended");
  log::stop_log_file();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "an earlier line");
  EXPECT_NE(second.find("tarvell_test: appended"), std::string::npos) << second;

  std::ofstream(dir / "file") << "x";
  // mkdir on "file" reports that it exists, which is accepted, so the refusal comes from the open,
  // which cannot go through a regular file.
  auto refused = log::log_to_file(dir / "file/tarvell.log");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not a directory");
  // Opening a folder for writing already fails, before the check for a regular file.
  EXPECT_FALSE(log::log_to_file(dir));  // a folder where the file should be
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvell
