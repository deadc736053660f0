// Every parser of outside bytes over its seeds and a fixed number of seeded
// mutations: fast and the same on every run. TARVELL_FUZZ_SECONDS=<n> (and
// TARVELL_FUZZ_TARGET=<name>) turns it into a long run that keeps mutating
// what it made, for `scripts/fuzz.sh`.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "fuzz/targets.h"

namespace tarvell::fuzz {
namespace {

class Fuzz : public testing::TestWithParam<Target> {};

TEST_P(Fuzz, SeedsAndMutationsNeverCrash) {
  const Target& t = GetParam();
  for (const auto& seed : t.seeds) t.run(seed);
  t.run("");

  const char* seconds_env = std::getenv("TARVELL_FUZZ_SECONDS");
  const char* only = std::getenv("TARVELL_FUZZ_TARGET");
  if (seconds_env && only && t.name != only) GTEST_SKIP();
  const double seconds = seconds_env ? std::atof(seconds_env) : 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::string> pool = t.seeds;
  unsigned long long n = 0;
  for (;; ++n) {
    if (seconds <= 0 ? n >= 400 : std::chrono::steady_clock::now() >= until) break;
    const std::string& from = pool[n % pool.size()];
    std::string input = mutate(from, t.seeds, n * 0x9E3779B97F4A7C15ull + 1);
    SCOPED_TRACE(n);
    t.run(input);
    // Long runs build on what they made, capped so inputs stay small.
    if (seconds > 0 && input.size() < 4096 && pool.size() < 4096) pool.push_back(std::move(input));
  }
  if (seconds > 0) std::printf("%s: %llu inputs\n", t.name.c_str(), n);
}

INSTANTIATE_TEST_SUITE_P(Parsers, Fuzz, testing::ValuesIn(targets()),
                         [](const testing::TestParamInfo<Target>& info) { return info.param.name; });

}  // namespace
}  // namespace tarvell::fuzz
