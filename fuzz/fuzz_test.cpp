// Every parser of outside bytes over its samples and a fixed number of derived
// mutations: fast and the same on every run. TARVELL_FUZZ_SECONDS=<n> (and
// TARVELL_FUZZ_TARGET=<name>) turns it into a long run that keeps mutating
// what it made, for `scripts/fuzz.sh`, and prints the branches it reached.
//
// Each input is written to "<target>.<pid>.in-flight" in the build folder
// before it runs, so a crash leaves it behind; an input that runs longer than
// a second of the harness thread's own time (a busy machine does not count)
// is stopped there too, the process ending with the file's name.
#include <QtGlobal>
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "fuzz/targets.h"

namespace tarvell::fuzz {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kInputLimit = std::chrono::seconds(1);

// Runs inputs one at a time under a watchdog thread.
class Guarded {
 public:
  explicit Guarded(const Target& t)
      : target_(t),
        in_flight_(fs::path(TARVELL_TEST_OUTPUT_DIR) / (t.name + "." + std::to_string(::getpid()) + ".in-flight")) {
    if (pthread_getcpuclockid(pthread_self(), &runner_clock_) != 0) runner_clock_ = CLOCK_THREAD_CPUTIME_ID;
    watchdog_ = std::thread([this] { watch(); });
  }
  ~Guarded() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    std::error_code ec;
    fs::remove(in_flight_, ec);  // every input returned
  }

  void run(std::string_view input) {
    std::ofstream(in_flight_, std::ios::binary | std::ios::trunc)
        .write(input.data(), static_cast<std::streamsize>(input.size()));
    started_.store(runner_time().count());
    target_.run(input);
    started_.store(0);
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    while (!done_) {
      cv_.wait_for(lock, std::chrono::milliseconds(100));
      const auto at = started_.load();
      if (at == 0) continue;
      if (runner_time() - std::chrono::nanoseconds(at) > kInputLimit) {
        std::fprintf(stderr, "%s: an input ran longer than %lld s; it is in %s\n", target_.name.c_str(),
                     static_cast<long long>(kInputLimit.count()), in_flight_.c_str());
        std::fflush(stderr);
        std::_Exit(70);
      }
    }
  }

  // The CPU time the thread that runs the inputs has used.
  std::chrono::nanoseconds runner_time() const {
    timespec ts{};
    clock_gettime(runner_clock_, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  const Target& target_;
  fs::path in_flight_;
  clockid_t runner_clock_{};
  std::atomic<std::int64_t> started_{0};  // 0: no input running
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

class Fuzz : public testing::TestWithParam<Target> {};

TEST_P(Fuzz, SeedsAndMutationsNeverCrash) {
  const Target& t = GetParam();
  const char* seconds_env = std::getenv("TARVELL_FUZZ_SECONDS");
  const char* only = std::getenv("TARVELL_FUZZ_TARGET");
  if (seconds_env && only && t.name != only) GTEST_SKIP();

  // Parsers and decoders complain about what they refuse; a million inputs need no lines.
  (void)log::set_filter("off");
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  Guarded guarded(t);
  for (const auto& sample : t.samples) guarded.run(sample);
  guarded.run("");

  const double seconds = seconds_env ? std::atof(seconds_env) : 0;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::string> pool = t.samples;
  unsigned long long n = 0;
  for (;; ++n) {
    if (seconds <= 0 ? n >= 400 : Clock::now() >= until) break;
    const std::string& from = pool[n % pool.size()];
    std::string input = mutate(from, t.samples, n * 0x9E3779B97F4A7C15ull + 1);
    SCOPED_TRACE(n);
    const auto before = reached_total(t.name);
    guarded.run(input);
    // Long runs build on what they made, capped so inputs stay small; a
    // harness that counts its branches keeps only the inputs that got to one,
    // or the pool fills with what its parser refuses at the first byte.
    const auto after = reached_total(t.name);
    const bool useful = after > before || after == 0;
    if (seconds > 0 && useful && input.size() < 4096 && pool.size() < 4096) pool.push_back(std::move(input));
  }
  if (seconds > 0) {
    std::printf("%s: %llu inputs\n", t.name.c_str(), n);
    for (const auto& [branch, count] : reached_counts())
      if (branch.starts_with(t.name + ":")) std::printf("  reached %s: %llu\n", branch.c_str(), count);
  }
}

// Samples that stop reaching what they were written for are stale: each
// harness's samples reach its branches, without any mutation.
TEST(FuzzSeeds, ReachTheBranchesTheyAreFor) {
  const char* want[] = {
      "manifest: commands",      "manifest: command keys", "theme_toml: font",        "theme_toml: images",
      "theme_toml: applied",     "keys_toml: bindings",    "agent_line: stream_event", "config_toml: read",
      "theme_lua: applied",      "desktop_entry: exec split", "exec_line: split",     "update_feed: items",
      "update_state: skipped version", "markdown: blocks",  "index_theme: parsed",     "icns: decoded",
      "plugin_image: decoded",   "skin_image: loaded",     "keymap_layer: bound",     "info_plist: parsed",
  };
  auto before = reached_counts();
  for (const Target& t : targets())
    for (const auto& sample : t.samples) t.run(sample);
  auto after = reached_counts();
  for (const char* branch : want) {
    SCOPED_TRACE(branch);
    EXPECT_GT(after[branch], before[branch]);
  }
}

INSTANTIATE_TEST_SUITE_P(Parsers, Fuzz, testing::ValuesIn(targets()),
                         [](const testing::TestParamInfo<Target>& info) { return info.param.name; });

}  // namespace
}  // namespace tarvell::fuzz
