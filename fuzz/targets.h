#pragma once
// One function per parser that takes bytes from outside. Each takes any
// bytes, must return normally (an error value is fine) and must never crash,
// hang or trip a sanitizer. The suite runs them over seeds and seeded
// mutations; `fuzz_main` runs one for as long as it is asked to.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::fuzz {

struct Target {
  std::string name;
  std::function<void(std::string_view)> run;
  std::vector<std::string> seeds;
};

const std::vector<Target>& targets();

// A mutation of `input` (bit flips, inserted and removed bytes, bytes that
// parsers treat specially, pieces of other seeds), the same for the same seed.
std::string mutate(std::string input, const std::vector<std::string>& seeds, unsigned long long seed);

}  // namespace tarvell::fuzz
