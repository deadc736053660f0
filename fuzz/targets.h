#pragma once
// One function per parser that takes bytes from outside. Each takes any
// bytes, must return normally (an error value is fine) and must never crash,
// hang or trip a sanitizer. The suite runs them over samples and derived
// mutations; `fuzz_main` runs one for as long as it is asked to.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::fuzz {

struct Target {
  std::string name;
  std::function<void(std::string_view)> run;
  std::vector<std::string> samples;
};

const std::vector<Target>& targets();

// Harnesses count the branches they reach ("manifest: commands"), so a long
// run can show which parts of a parser its inputs got to.
void reached(std::string_view branch);
std::map<std::string, unsigned long long> reached_counts();
// The sum of the counts of `target`'s branches ("<target>: ...").
unsigned long long reached_total(std::string_view target);

// A mutation of `input` (bit flips, inserted and removed bytes, bytes that
// parsers treat specially, pieces of other samples), the same for the same salt.
std::string mutate(std::string input, const std::vector<std::string>& samples, unsigned long long salt);

}  // namespace tarvell::fuzz
