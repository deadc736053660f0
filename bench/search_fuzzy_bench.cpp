// The fuzzy matcher alone over 1,000,000 generated file names, set beside
// `fzf --filter` on the same names in the same run.
//
// Ours: one thread scores every prepared name (a packed corpus, prepared
// once, as the application cache prepares its snapshot), keeps the matches
// and sorts them best first, as fzf does. fzf: a child process reading the
// names from a file and writing the sorted matches to /dev/null, timed by
// wall clock, once with GOMAXPROCS=1 (one core, the comparison we care
// about) and once with every core; its time includes starting up and reading
// its input, which BM_FzfNoMatch (a query that matches nothing) shows alone.
// The table at the end gives fzf's time over ours per query.
#include "search/fuzzy.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; time_fzf() copies the child's environment from it.
extern char** environ;

namespace {

using namespace tarvell;

// The labels and the table heading spell this number out, so they must change with it. It must
// also fit the 32-bit index in Hit.
constexpr std::size_t kNames = 1'000'000;
// These strings are also the keys of the result maps and the rows of the final table.
const char* const kQueries[] = {"s", "rep", "cfgjs", "budget2023", "mtngnotes"};

// Builds names of one to four words, at times with a year and a version, then an extension:
// "main_config_2020_v3.js", for example. The seed is fixed, so every run with the same standard
// library gets the same list. Duplicates can occur and are kept.
std::vector<std::string> generate_names() {
  static const char* const kWords[] = {
      "report", "main",    "config",  "util",    "test",    "readme",  "index",   "data",
      "image",  "photo",   "invoice", "notes",   "draft",   "final",   "backup",  "project",
      "src",    "lib",     "build",   "server",  "client",  "user",    "admin",   "setup",
      "install", "music",  "video",   "summary", "budget",  "meeting", "resume",  "letter",
      "chapter", "design", "model",   "schema",  "script",  "style",   "theme",   "layout",
      "café",   "résumé",  "naïve",   "straße",
  };
  static const char* const kExt[] = {".txt", ".pdf", ".md",  ".cpp", ".h",    ".py",   ".js",
                                     ".png", ".jpg", ".docx", ".xlsx", ".json", ".toml", ".log"};
  static const char* const kSep[] = {"_", "-", " ", "", "."};
  constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> word(0, kWordCount - 1);
  std::uniform_int_distribution<std::size_t> ext(0, sizeof(kExt) / sizeof(kExt[0]) - 1);
  std::uniform_int_distribution<std::size_t> sep(0, sizeof(kSep) / sizeof(kSep[0]) - 1);
  std::uniform_int_distribution<int> words(1, 4);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> year(2015, 2026);
  std::vector<std::string> names;
  names.reserve(kNames);
  while (names.size() < kNames) {
    std::string name;
    const bool camel = percent(rng) < 20;
    // Drawn for camel-case names too, since the year below uses it: "mainConfig_2020.js".
    const char* s = kSep[sep(rng)];
    for (int w = words(rng); w > 0; --w) {
      std::string part = kWords[word(rng)];
      if (part.size() > 2 && static_cast<unsigned char>(part[0]) >= 0x80) {
        // keep non-ASCII words as they are
      } else if (!name.empty() && camel) {
        // Changes only the first byte. That is enough because every word in the list starts with
        // an ASCII letter, so no multi-byte character is split. The first word of a name stays
        // lowercase.
        part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
      }
      if (!name.empty() && !camel) name += s;
      name += part;
    }
    if (percent(rng) < 30) name += std::string(s) + std::to_string(year(rng));
    // The remainder plus one gives versions 1 to 9; a draw of 14 becomes "_v6".
    if (percent(rng) < 15) name += "_v" + std::to_string(percent(rng) % 9 + 1);
    name += kExt[ext(rng)];
    names.push_back(std::move(name));
  }
  return names;
}

// Built on first use and kept until exit. The corpus, the lengths and fzf's input file are all
// made from this one list, so both matchers see the same names in the same order.
const std::vector<std::string>& names() {
  static const std::vector<std::string> n = generate_names();
  return n;
}

// Adds the names in list order, so entry i here is names()[i]; run_query() relies on that. A first
// pass adds up the bytes so that the space can be reserved before anything is added.
const fuzzy::Corpus& corpus() {
  static const fuzzy::Corpus c = [] {
    fuzzy::Corpus out;
    std::size_t bytes = 0;
    for (const auto& n : names()) bytes += n.size();
    out.reserve(names().size(), bytes);
    for (const auto& n : names()) out.add(n);
    return out;
  }();
  return c;
}

// One match, small enough to sort by value: the position in names(), the score, where higher is
// better, and the byte length that settles ties.
struct Hit {
  std::uint32_t index;
  std::uint32_t score;
  std::uint32_t length;
};

// Lengths are in bytes, not characters: "café.txt" counts as 9. The index matches names() and the
// corpus.
const std::vector<std::uint32_t>& lengths() {
  static const std::vector<std::uint32_t> l = [] {
    std::vector<std::uint32_t> out;
    for (const auto& n : names()) out.push_back(static_cast<std::uint32_t>(n.size()));
    return out;
  }();
  return l;
}

// One query over the whole corpus: matches, best first (ties: shorter name, then order).
std::size_t run_query(fuzzy::Matcher& m, const fuzzy::Pattern& p, std::vector<Hit>& hits) {
  // Clearing keeps the capacity, so the space reserved by BM_Matcher serves every iteration
  // without a new allocation.
  hits.clear();
  const fuzzy::Corpus& c = corpus();
  const std::size_t n = c.size();
  const auto& len = lengths();
  for (std::size_t i = 0; i < n; ++i) {
    // Tests whether there is a score, not its value, so a match that scores zero would still
    // count.
    if (auto s = m.score(p, c[i])) hits.push_back({static_cast<std::uint32_t>(i), *s, len[i]});
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.length != b.length) return a.length < b.length;
    // The index makes the order total, so std::sort, which is not stable, still gives one fixed
    // result.
    return a.index < b.index;
  });
  return hits.size();
}

// This map and the two accessors below carry results from the benchmarks to print_ratios(), keyed
// by query text. A missing key means that benchmark did not finish or did not run.
std::map<std::string, double>& ours_ms() {
  static std::map<std::string, double> m;
  return m;
}
std::map<std::string, double>& fzf_ms(bool one_core) {
  static std::map<std::string, double> single, all;
  return one_core ? single : all;
}
std::map<std::string, std::size_t>& our_hits() {
  static std::map<std::string, std::size_t> m;
  return m;
}

// Nothing is reserved here, so the time includes the corpus growing as names are added. The names
// themselves are generated before the loop.
void BM_PrepareCorpus(benchmark::State& state) {
  const auto& ns = names();
  for (auto _ : state) {
    fuzzy::Corpus c;
    for (const auto& n : ns) c.add(n);
    benchmark::DoNotOptimize(c.size());
  }
  state.SetLabel("1,000,000 names, once per snapshot");
}
BENCHMARK(BM_PrepareCorpus)->Unit(benchmark::kMillisecond)->Iterations(1);

// Touches the corpus and the lengths before the loop, so that building them is not timed. It keeps
// its own fastest time next to the library's average, because the table compares best runs. The
// library may call this function several times while it settles on an iteration count; the values
// from the last call stay.
void BM_Matcher(benchmark::State& state, const char* query) {
  (void)corpus();
  (void)lengths();
  fuzzy::Matcher m;
  const fuzzy::Pattern p = fuzzy::Pattern::parse(query);
  std::vector<Hit> hits;
  hits.reserve(kNames);
  std::size_t found = 0;
  // Larger than any real time, so the first iteration replaces it.
  double best = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    found = run_query(m, p, hits);
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    benchmark::DoNotOptimize(found);
  }
  ours_ms()[query] = best;
  our_hits()[query] = found;
  state.SetLabel(std::to_string(found) + " matches");
}

// --- fzf as a child process -------------------------------------------------

bool names_file_written = false;

// Writes the names on first use, one per line, and returns the same path afterwards. The process
// id in the name keeps simultaneous runs apart. The stream closes when the lambda returns, so the
// file is complete before a child reads it. The flag tells main() that there is a file to remove.
const std::filesystem::path& names_file() {
  static const std::filesystem::path path = [] {
    names_file_written = true;
    auto p = std::filesystem::temp_directory_path() /
             ("tarvell-fuzzy-bench-" + std::to_string(::getpid()) + ".txt");
    std::ofstream out(p, std::ios::binary);
    for (const auto& n : names()) out << n << '\n';
    return p;
  }();
  return path;
}

// Walks PATH by hand and returns the first executable "fzf", or an empty string. For "/a:/b" it
// tries "/a/fzf", then "/b/fzf". The loop runs while `start` is at most the size, so an empty last
// entry is tried too; an empty entry gives the relative path "fzf", which means the current
// directory, as it does in a shell.
std::string find_fzf() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / "fzf";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// Wall milliseconds of one `fzf --filter <query>` over the names file; < 0 on failure.
double time_fzf(const std::string& fzf, const std::string& query, bool one_core) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child opens these as its own standard input and output, so this process keeps its own.
  // Standard error is inherited.
  posix_spawn_file_actions_addopen(&actions, 0, names_file().c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited value would limit the run meant for every core, or stand beside the one added
    // below.
    if (std::string_view(*e).starts_with("GOMAXPROCS=")) continue;
    env_store.emplace_back(*e);
  }
  if (one_core) env_store.emplace_back("GOMAXPROCS=1");
  // Pointers are taken only once `env_store` is complete, since growing it could move the strings.
  // The list must end in a null pointer.
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  // argv needs writable char pointers, so the arguments live in local strings that last beyond the
  // spawn.
  std::string arg0 = "fzf", arg1 = "--filter", arg2 = query;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  // The clock starts after the arguments and environment are ready, so it covers only the child's
  // start, run and exit.
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, fzf.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // Waits again if a signal interrupts the call; the end time is read after this loop.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const auto t1 = std::chrono::steady_clock::now();
  // fzf --filter exits 1 when nothing matched; both are normal ends.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Times fzf for one query. The search for the program runs once and serves all the fzf benchmarks.
// If fzf is absent or a run fails, nothing is stored, and print_ratios() leaves out what it lacks.
// The names file is made before the loop.
void BM_Fzf(benchmark::State& state, const char* query, bool one_core) {
  static const std::string fzf = find_fzf();
  if (fzf.empty()) {
    state.SkipWithError("fzf is not installed; comparison skipped");
    return;
  }
  (void)names_file();
  double best = 1e300;
  for (auto _ : state) {
    const double ms = time_fzf(fzf, query, one_core);
    if (ms < 0) {
      state.SkipWithError("fzf failed");
      return;
    }
    best = std::min(best, ms);
    // The library expects seconds: 250 ms is passed as 0.25. This is the time reported, because
    // these benchmarks are registered with UseManualTime().
    state.SetIterationTime(ms / 1000.0);
  }
  fzf_ms(one_core)[query] = best;
}

// Registers at run time because the names come from kQueries. Our matcher runs for at least one
// second per query, while fzf gets five runs each, as every run starts a process and reads the
// whole file.
void register_all() {
  for (const char* q : kQueries) {
    benchmark::RegisterBenchmark((std::string("BM_Matcher/") + q).c_str(), BM_Matcher, q)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
  }
  for (bool one_core : {true, false}) {
    for (const char* q : kQueries) {
      benchmark::RegisterBenchmark(
          (std::string("BM_Fzf/") + (one_core ? "1core/" : "allcores/") + q).c_str(), BM_Fzf, q,
          one_core)
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime()
          ->Iterations(5);
    }
    // print_ratios() looks this query up by the same literal, so the two must stay equal.
    benchmark::RegisterBenchmark((std::string("BM_FzfNoMatch/") + (one_core ? "1core" : "allcores")).c_str(),
                                 BM_Fzf, "qqqqzzzz", one_core)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(5);
  }
}

void print_ratios() {
  if (ours_ms().empty()) return;
  if (fzf_ms(true).empty()) {
    std::printf("\nfzf comparison skipped: fzf is not installed (apt-get install fzf)\n");
    return;
  }
  // count() is asked first because operator[] would insert a zero entry. With no baseline the
  // value is 0, and the net ratio equals the plain one.
  const double base1 = fzf_ms(true).count("qqqqzzzz") ? fzf_ms(true)["qqqqzzzz"] : 0.0;
  std::printf("\n1,000,000 names, best of the runs, milliseconds per query\n");
  std::printf("%-12s %9s %10s %12s %12s %14s %10s\n", "query", "matches", "ours(1c)", "fzf(1c)",
              "fzf(all)", "fzf(1c)/ours", "net ratio");
  for (const char* q : kQueries) {
    // A row needs both our time and fzf's one-core time, so a filtered run prints only the queries
    // that have both; a missing all-cores time shows as 0.0.
    if (!ours_ms().count(q) || !fzf_ms(true).count(q)) continue;
    const double ours = ours_ms()[q];
    const double one = fzf_ms(true)[q];
    const double all = fzf_ms(false).count(q) ? fzf_ms(false)[q] : 0.0;
    // With ours at 50 ms, fzf at 400 ms and a baseline of 150 ms, the ratios are 8.0x and 5.0x.
    std::printf("%-12s %9zu %10.1f %12.1f %12.1f %13.1fx %9.1fx\n", q, our_hits()[q], ours, one, all,
                one / ours, (one - base1) / ours);
  }
  std::printf("net ratio: fzf's one-core time less its time for a query that matches nothing "
              "(%.1f ms: start-up, reading the input, prefilter), over ours\n", base1);
}

}  // namespace

// Initialize() takes its own flags out of the arguments, so anything left is unknown and ends the
// program before any names are generated. The table comes after the runs because they fill its
// maps.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  std::error_code ec;
  // The flag is checked first because names_file() would otherwise create the file just to delete
  // it. With the error code, a failed removal does not throw.
  if (names_file_written) std::filesystem::remove(names_file(), ec);
  return 0;
}
