#pragma once
// The agent tool `claude` behind the AgentCli port: found once at start-up,
// probed, and run as one child process per conversation turn whose standard
// output is read line by line into agent events.
#include "async/cancellation.h"
#include "base/process.h"
#include "domain/agent.h"

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarvell::agents {

inline constexpr std::string_view kToolFileName = "claude";
inline constexpr std::string_view kClaudeProvider = "claude";
inline constexpr std::string_view kWorkDirName = "agent";
inline constexpr std::size_t kStdoutBuffer = 8192;
inline constexpr std::size_t kLineLimit = 8388608;
inline constexpr std::size_t kStderrBuffer = 4096;
inline constexpr std::size_t kErrorTailLimit = 4096;
inline constexpr std::chrono::milliseconds kErrorTailWait{200};

// Where to look for the tool. Tests fill it by hand; start-up reads the
// process environment once.
struct ToolSearch {
  std::optional<std::string> path;  // PATH, unset when absent
  std::optional<std::string> home;  // HOME, unset when absent
  std::vector<std::string> fixed_dirs = {"/opt/homebrew/bin", "/usr/local/bin"};

  static ToolSearch from_environment();
};

// Every PATH entry in order (empty ones included), then HOME/.local/bin and
// HOME/.claude/local, then the fixed folders. Nothing is filtered here.
std::vector<std::string> candidate_dirs(const ToolSearch& search);

// A regular file (symbolic links followed) with at least one execute bit.
bool is_executable_file(const std::filesystem::path& path);

// The first "<dir>/claude" that qualifies; folders that are not absolute
// paths are passed over.
std::optional<std::filesystem::path> find_binary(const std::vector<std::string>& dirs);

// "{description} (os error {n})".
std::string os_error_text(int error_number);

// How a process ended, as a turn reports it.
struct ProcessEnd {
  std::optional<int> code = std::nullopt;
  std::optional<int> signal = std::nullopt;
  bool core_dumped = false;
};
// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string status_text(const ProcessEnd& end);

// "Ready", "NotInstalled", "Error(\"...\")".
std::string debug_text(const domain::Availability& availability);

// Reads the tool's standard output for one turn, a line at a time.
class LineReader {
 public:
  // The next line (LF and one final CR removed, invalid UTF-8 replaced),
  // nothing at the end of the output, or the read error.
  using Next = std::expected<std::optional<std::string>, std::error_code>;

  explicit LineReader(asio::posix::stream_descriptor pipe);
  asio::awaitable<Next> next_line();
  // Closes the pipe.
  void close();

 private:
  asio::posix::stream_descriptor pipe_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // first unconsumed byte of buffer_
  std::size_t end_ = 0;    // one past the last buffered byte
  std::string line_;
  bool skipping_ = false;
};

// The last bytes the tool wrote to standard error.
class ErrorTail {
 public:
  void append(const char* data, std::size_t size);
  std::string bytes() const;
  // Lossy UTF-8, white space trimmed at both ends.
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
};

// Appends everything read from `pipe` to `tail` until the end of the input, a
// read error, or `stop`.
asio::awaitable<void> drain_tail(asio::posix::stream_descriptor pipe,
                                 std::shared_ptr<ErrorTail> tail, async::CancellationToken stop);

// A turn's process: SIGKILLed (the process alone) and reaped on a thread of
// its own when dropped while it still runs.
class TurnProcess {
 public:
  explicit TurnProcess(process::Child child) : child_(std::move(child)) {}
  TurnProcess(TurnProcess&&) = default;
  ~TurnProcess();
  process::Child& child() { return child_; }

 private:
  process::Child child_;
};

// Waits for the process to end and reaps it; the error text when waiting failed.
asio::awaitable<std::expected<ProcessEnd, std::string>> wait_exit(process::Child& child);

// SIGKILL to the process group, then to the process, then waits until it is
// reaped. Failures are ignored.
asio::awaitable<void> kill_turn(process::Child& child);

class ClaudeCli : public domain::AgentCli {
 public:
  // Resolves the tool and logs the outcome; never fails. `work_dir` is
  // created before each turn, not here.
  static std::shared_ptr<ClaudeCli> create(std::filesystem::path work_dir,
                                           const ToolSearch& search = ToolSearch::from_environment());

  ClaudeCli(std::filesystem::path work_dir, std::optional<std::filesystem::path> tool_path);

  std::string_view provider() const override { return kClaudeProvider; }
  asio::awaitable<domain::Availability> probe() override;
  asio::awaitable<void> send(std::string prompt, std::optional<std::string> session_id,
                             domain::AgentEventSender events,
                             async::CancellationToken cancel) override;

  const std::filesystem::path& work_dir() const { return work_dir_; }
  const std::optional<std::filesystem::path>& tool_path() const { return tool_path_; }

 private:
  std::filesystem::path work_dir_;
  std::optional<std::filesystem::path> tool_path_;
};

// The tool's command line after the program: the fixed options, "--resume"
// with the session id when there is one, "--" and the prompt.
std::vector<std::string> turn_arguments(const std::string& prompt,
                                        const std::optional<std::string>& session_id);

// Start-up: asks the probe and answers the names of the ready providers
// (the tool's provider name, or nothing after logging why).
asio::awaitable<std::vector<std::string>> ready_providers(std::shared_ptr<domain::AgentCli> cli);

}  // namespace tarvell::agents
