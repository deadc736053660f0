/*
 * Runs an external command-line tool as one child process per conversation turn and turns its
 * standard output into events for a channel. ClaudeCli::create searches the candidate folders once
 * and keeps the path; send then prepares the working directory, spawns the tool and parses each
 * line from a LineReader into an event. A detached coroutine drains standard error at the same
 * time into an ErrorTail shared with the turn, so an exit without a Done or Error event can be
 * reported with its status and last words. Cancellation or an undelivered event leads to
 * kill_turn, and TurnProcess covers a turn dropped while its child is unreaped.
 */
#include "agents/claude_cli.h"

#include "agents/claude_stream.h"
#include "base/log.h"
#include "base/text.h"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <variant>

namespace tarvell::agents {

namespace {

constexpr std::string_view kTarget = "tarvell_agents::claude_cli";

using namespace asio::experimental::awaitable_operators;

// The event is built outside the co_await expression: g++ 12 destroys an
// aggregate temporary inside one twice.
asio::awaitable<bool> send_error(domain::AgentEventSender events, std::string message) {
  domain::AgentEvent event = domain::agent_event::Error{std::move(message)};
  co_return co_await events.send(std::move(event));
}

// mkdir -p with the mode 0777 (the umask applies); an existing directory is fine.
std::expected<void, int> create_dir_all(const std::filesystem::path& dir) {
  // Ends the recursion for relative paths: "a/b" goes up to "a", whose parent is the empty path.
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  // Saved at once, because the stat below may overwrite errno and the mkdir failure is the one to
  // report.
  int err = errno;
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as an existing directory too.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // Only ENOENT can be cured by making the parent. A regular file in the way gives EEXIST and is
  // reported as that.
  if (err != ENOENT) return std::unexpected(err);
  std::filesystem::path parent = dir.parent_path();
  // The root is its own parent; without this check the recursion would never end there.
  if (parent == dir) return std::unexpected(err);
  if (auto up = create_dir_all(parent); !up) return up;
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  err = errno;
  // Another process may have made the directory between the two mkdir calls, which is as good as
  // making it here.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(err);
}

// The spawn helper reports the system's description of the failure; the
// turn's message also carries the number.
int error_number_of(std::string_view description) {
  // Searches backwards from text to number: "No such file or directory" stops at n = 2. Numbers
  // without a description give null and are passed over.
  for (int n = 1; n < 4096; ++n) {
    const char* d = ::strerrordesc_np(n);
    if (d != nullptr && description == d) return n;
  }
  // 0 is no error number, so it can stand for "no match"; spawn_error_text then passes the text
  // through unchanged.
  return 0;
}

std::string spawn_error_text(std::string_view description) {
  int n = error_number_of(description);
  if (n == 0) return std::string(description);
  return os_error_text(n);
}

std::string directory_display(const std::filesystem::path& p) {
  return text::from_utf8_lossy(p.native());
}

bool is_terminal(const domain::AgentEvent& event) {
  return std::holds_alternative<domain::agent_event::Done>(event) ||
         std::holds_alternative<domain::agent_event::Error>(event);
}

// A descriptor of our own for Asio, which closes what it is given.
std::optional<asio::posix::stream_descriptor> adopt(const asio::any_io_executor& ex, int fd) {
  // A negative descriptor means there is no stream to read; send skips the reading for that stream
  // instead of failing.
  if (fd < 0) return std::nullopt;
  return asio::posix::stream_descriptor(ex, fd);
}

}  // namespace

// ---------------------------------------------------------------------------
// Finding the tool

ToolSearch ToolSearch::from_environment() {
  ToolSearch search;
  // A variable that is set but empty is kept as an empty string, which is not the same as unset:
  // an empty PATH still yields one (empty) entry in candidate_dirs.
  if (const char* p = std::getenv("PATH")) search.path = p;
  if (const char* h = std::getenv("HOME")) search.home = h;
  return search;
}

std::vector<std::string> candidate_dirs(const ToolSearch& search) {
  std::vector<std::string> dirs;
  if (search.path) {
    std::string_view rest = *search.path;
    // Splits without dropping anything: "a::b:" gives "a", "", "b" and "". The last entry is found
    // when no colon is left, where substr with npos takes the whole rest.
    for (;;) {
      std::size_t colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (search.home) {
    // An empty HOME makes these two entries relative (".local/bin"), and find_binary then passes
    // over them.
    std::filesystem::path home(*search.home);
    dirs.push_back((home / ".local/bin").native());
    dirs.push_back((home / ".claude/local").native());
  }
  dirs.insert(dirs.end(), search.fixed_dirs.begin(), search.fixed_dirs.end());
  return dirs;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // One bit of the three is enough; whether this user may run the file is not asked here and shows
  // up only when the tool is spawned.
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<std::filesystem::path> find_binary(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    // A relative entry would depend on the current directory, and the child runs in a different
    // one. The empty string is tested first because front() needs a character.
    if (dir.empty() || dir.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / kToolFileName;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Texts

std::string os_error_text(int error_number) {
  // strerrordesc_np gives untranslated text, so messages do not vary with the locale, and null for
  // a number it does not know.
  const char* description = ::strerrordesc_np(error_number);
  std::string d = description != nullptr ? description : fmt::format("Unknown error {}", error_number);
  return fmt::format("{} (os error {})", d, error_number);
}

std::string status_text(const ProcessEnd& end) {
  if (end.code) return fmt::format("exit status: {}", *end.code);
  if (end.signal) {
    std::string text = fmt::format("signal: {}", *end.signal);
    // The abbreviation comes without its prefix ("KILL" for 9), hence the added SIG. Signals
    // without one, such as real-time signals, show the number alone.
    if (const char* name = ::sigabbrev_np(*end.signal)) text += fmt::format(" (SIG{})", name);
    if (end.core_dumped) text += " (core dumped)";
    return text;
  }
  return "exit status: unknown";
}

std::string debug_text(const domain::Availability& availability) {
  struct Visitor {
    std::string operator()(const domain::availability::Ready&) const { return "Ready"; }
    std::string operator()(const domain::availability::NotInstalled&) const { return "NotInstalled"; }
    std::string operator()(const domain::availability::Error& e) const {
      std::string quoted;
      // Only quotes and backslashes are escaped, so a message of say "hi" becomes Error("say
      // \"hi\"").
      for (char c : e.message) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      return fmt::format("Error(\"{}\")", quoted);
    }
  };
  return std::visit(Visitor{}, availability);
}

std::vector<std::string> turn_arguments(const std::string& prompt,
                                        const std::optional<std::string>& session_id) {
  std::vector<std::string> args = {"-p", "--output-format", "stream-json",
                                   "--include-partial-messages", "--verbose"};
  // Tests for presence, not content: an empty id still adds "--resume" and an empty argument.
  if (session_id) {
    args.emplace_back("--resume");
    args.push_back(*session_id);
  }
  // Everything after "--" is an operand, so a prompt such as "-x" stays the prompt.
  args.emplace_back("--");
  args.push_back(prompt);
  return args;
}

// ---------------------------------------------------------------------------
// Reading standard output

LineReader::LineReader(asio::posix::stream_descriptor pipe)
    : pipe_(std::move(pipe)), buffer_(kStdoutBuffer, '\0') {}

void LineReader::close() {
  // Used after the end of the output while the child may still run. With no reader left, a later
  // write fails in the child instead of filling a pipe that nobody empties.
  std::error_code ignored;
  pipe_.close(ignored);
}

// One read can hold several lines, so the position in buffer_ and the partial line_ live on
// between calls. After reading "ab\ncd" the first call returns "ab" and leaves begin_ at 3; the
// second takes "cd" into line_ and reads on for its LF.
asio::awaitable<LineReader::Next> LineReader::next_line() {
  for (;;) {
    // Refilled only once everything is consumed, since the read overwrites the buffer from its
    // start.
    if (begin_ == end_) {
      auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buffer_),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
      if (ec && ec != asio::error::eof) co_return std::unexpected(ec);
      if (ec == asio::error::eof || n == 0) {
        // A final over-long line without LF goes without a warning.
        if (skipping_ || line_.empty()) co_return std::optional<std::string>();
        // Text left without LF is still delivered as a line. The following call meets the end
        // again with line_ empty and reports the end of the output.
        break;
      }
      begin_ = 0;
      end_ = n;
    }
    const char* start = buffer_.data() + begin_;
    std::size_t available = end_ - begin_;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', available));
    std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - start) : available;
    if (!skipping_) {
      // The limit counts a trailing CR but not the LF: 8388608 bytes pass, one more starts
      // skipping. Testing before the append keeps line_ from ever growing past the limit.
      if (line_.size() + take > kLineLimit) {
        skipping_ = true;
        // Swapping with an empty string gives the memory back; clear() would normally keep
        // megabytes reserved.
        std::string().swap(line_);
      } else {
        line_.append(start, take);
      }
    }
    // Bytes are consumed even while skipping. Without an LF this makes begin_ equal end_, so the
    // next pass reads more.
    begin_ += take + (lf != nullptr ? 1 : 0);
    if (lf == nullptr) continue;
    // The LF ends the skipped line too, so reading resumes normally with the line after it.
    bool skipped = std::exchange(skipping_, false);
    if (skipped) {
      log::warn(kTarget, "skipped an over-long claude stream line", {{"limit", kLineLimit}});
      continue;
    }
    break;
  }
  std::string bytes = std::move(line_);
  // A moved-from string has an unspecified value, and the next call must begin with an empty line.
  line_.clear();
  // Only one CR goes: "x\r\r\n" yields "x\r".
  if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  if (text::is_valid_utf8(bytes)) co_return std::optional<std::string>(std::move(bytes));
  co_return std::optional<std::string>(text::from_utf8_lossy(bytes));
}

// ---------------------------------------------------------------------------
// Standard error

void ErrorTail::append(const char* data, std::size_t size) {
  // The drain coroutine and the turn may run on different runtime threads, so appending and
  // copying are both locked.
  std::lock_guard lock(mutex_);
  bytes_.append(data, size);
  // With 5000 bytes held, the first 904 go. The cut may fall inside a UTF-8 character; text() then
  // replaces the broken part.
  if (bytes_.size() > kErrorTailLimit) bytes_.erase(0, bytes_.size() - kErrorTailLimit);
}

std::string ErrorTail::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::string ErrorTail::text() const {
  // bytes() takes the lock and returns a copy, so decoding runs unlocked. Holding the lock here as
  // well would deadlock, as the mutex is not recursive.
  std::string decoded = text::from_utf8_lossy(bytes());
  return std::string(text::trim(decoded));
}

asio::awaitable<void> drain_tail(asio::posix::stream_descriptor pipe,
                                 std::shared_ptr<ErrorTail> tail, async::CancellationToken stop) {
  // Reading goes on even when nobody needs the text, because a full stderr pipe would block the
  // tool.
  std::vector<char> buffer(kStderrBuffer);
  for (;;) {
    // The operator ends with whichever side finishes first and cancels the other; index 0 means
    // that stop won.
    auto read = co_await (stop.cancelled() ||
                          pipe.async_read_some(asio::buffer(buffer),
                                               asio::experimental::as_tuple(asio::use_awaitable)));
    if (read.index() == 0) co_return;
    auto [ec, n] = std::get<1>(read);
    if (ec || n == 0) co_return;
    tail->append(buffer.data(), n);
  }
}

// ---------------------------------------------------------------------------
// The process

TurnProcess::~TurnProcess() {
  // A reaped process id may already belong to another process, so it must not be signalled.
  if (child_.pid() <= 0 || child_.reaped()) return;
  // Dropped without going through cancellation (the runtime is going away):
  // the process itself goes, and a thread of its own reaps it.
  child_.kill(SIGKILL);
  // Starting a thread can throw, and an exception leaving a destructor would end the program.
  try {
    // The handle moves into the thread, which outlives this object; the blocking wait therefore
    // never holds up the destructor's thread.
    std::thread([c = std::move(child_)]() mutable {
      ::pthread_setname_np(::pthread_self(), "child-reaper");
      c.wait();
    }).detach();
  } catch (...) {
    // Without a thread the zombie stays until the process ends.
  }
}

asio::awaitable<std::expected<ProcessEnd, std::string>> wait_exit(process::Child& child) {
  auto ex = co_await asio::this_coro::executor;
  if (!child.reaped()) {
    // Asio closes the descriptor it is given, so it gets a duplicate and the child keeps its own.
    // When duplicating fails, the polling branch takes over.
    int dup = child.pidfd() >= 0 ? ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0) : -1;
    if (dup >= 0) {
      asio::posix::stream_descriptor pidfd(ex, dup);
      // A pidfd becomes readable when its process ends. Waiting this way does not reap it, so the
      // status is still there below.
      auto [ec] = co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(os_error_text(ec.value()));
    } else {
      // No pidfd from the kernel: look again every few milliseconds.
      asio::steady_timer timer(ex);
      for (;;) {
        // With WNOHANG, waitid succeeds although nothing has ended and leaves si_pid at 0, so info
        // is zeroed on each round for the test to mean something.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
          co_return std::unexpected(os_error_text(errno));
        if (info.si_pid != 0) break;
        timer.expires_after(std::chrono::milliseconds(10));
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(os_error_text(ec.value()));
      }
    }
  }
  // Peek first (the process stays unreaped, so its id cannot be reused) to
  // learn whether a core file was written, then reap through the handle.
  ProcessEnd end;
  if (!child.reaped()) {
    siginfo_t info{};
    // No WNOHANG is needed, as the end of the process has already been observed. WNOWAIT leaves it
    // for child.wait() to collect.
    if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT) == 0)
      end.core_dumped = info.si_code == CLD_DUMPED;
  }
  process::ExitStatus status = child.wait();
  end.code = status.code;
  end.signal = status.signal;
  co_return end;
}

asio::awaitable<void> kill_turn(process::Child& child) {
  if (child.pid() <= 0 || child.reaped()) co_return;
  // The group goes first to take the tool's own children along; this relies on send having started
  // the tool in a new group.
  child.kill(SIGKILL, /*whole_group=*/true);
  // If the process itself could not be signalled, waiting for its end might never finish.
  if (!child.kill(SIGKILL, /*whole_group=*/false)) co_return;
  (void)co_await wait_exit(child);
}

// ---------------------------------------------------------------------------
// ClaudeCli

std::shared_ptr<ClaudeCli> ClaudeCli::create(std::filesystem::path work_dir,
                                             const ToolSearch& search) {
  // The search happens only here; a tool installed later in another folder is not noticed by this
  // object.
  std::optional<std::filesystem::path> tool = find_binary(candidate_dirs(search));
  if (tool) {
    log::info(kTarget, "resolved claude CLI", {{"path", text::from_utf8_lossy(tool->native())}});
  } else {
    log::info(kTarget, "claude CLI not found on PATH or in known install locations");
  }
  return std::make_shared<ClaudeCli>(std::move(work_dir), std::move(tool));
}

ClaudeCli::ClaudeCli(std::filesystem::path work_dir, std::optional<std::filesystem::path> tool_path)
    : work_dir_(std::move(work_dir)), tool_path_(std::move(tool_path)) {}

asio::awaitable<domain::Availability> ClaudeCli::probe() {
  // Named values: g++ 12 mishandles aggregate temporaries in coroutine expressions.
  domain::Availability answer = domain::availability::NotInstalled{};
  // Checks the kept path again without searching or running anything, so a tool removed after
  // start-up is reported as not installed.
  if (tool_path_ && is_executable_file(*tool_path_)) answer = domain::availability::Ready{};
  co_return answer;
}

asio::awaitable<void> ClaudeCli::send(std::string prompt, std::optional<std::string> session_id,
                                      domain::AgentEventSender events,
                                      async::CancellationToken cancel) {
  // Each failure up to the spawn is sent as one Error event and ends the turn. Cancellation, in
  // contrast, ends it without an event.
  if (!tool_path_) {
    co_await send_error(events, "claude CLI not found");
    co_return;
  }
  if (auto made = create_dir_all(work_dir_); !made) {
    co_await send_error(events, fmt::format("cannot create agent working directory {}: {}",
                                            directory_display(work_dir_),
                                            os_error_text(made.error())));
    co_return;
  }

  // A NUL cannot travel inside an argument; the tool would see a cut prompt.
  if (prompt.find('\0') != std::string::npos ||
      (session_id && session_id->find('\0') != std::string::npos)) {
    co_await send_error(events, "spawn: nul byte found in provided data");
    co_return;
  }

  process::SpawnOptions options;
  options.program = tool_path_->native();
  options.args = turn_arguments(prompt, session_id);
  options.cwd = work_dir_;
  // Needed by kill_turn, which signals the whole group.
  options.new_process_group = true;
  options.capture_stdout = true;
  options.capture_stderr = true;
  auto spawned = process::spawn(options);
  if (!spawned) {
    co_await send_error(events, "spawn: " + spawn_error_text(spawned.error()));
    co_return;
  }
  // From here on, leaving this coroutine by any way, even by its destruction, runs ~TurnProcess,
  // which kills a child that was not reaped.
  TurnProcess turn(std::move(*spawned));
  process::Child& child = turn.child();

  auto ex = co_await asio::this_coro::executor;
  auto tail = std::make_shared<ErrorTail>();
  // stop_tail tells the drain to end; tail_finished works the other way and announces that it has
  // ended. Both are passed on as copies and depend on those sharing one state.
  async::CancellationToken stop_tail;
  async::CancellationToken tail_finished;
  // release() gives up the child's ownership, so that the descriptor is closed once, by Asio.
  if (auto err = adopt(ex, child.stderr_fd().release())) {
    // The completion handler runs after a normal end and after an exception alike, so the wait
    // further down is released in both cases.
    asio::co_spawn(ex, drain_tail(std::move(*err), tail, stop_tail),
                   [tail_finished](std::exception_ptr) { tail_finished.cancel(); });
  } else {
    // Nothing will be drained, so the wait below must not use up its full 200 ms.
    tail_finished.cancel();
  }

  // Seeing a terminal event does not end the loop; later lines are still forwarded until the
  // output ends.
  bool terminal_seen = false;
  if (auto out = adopt(ex, child.stdout_fd().release())) {
    LineReader reader(std::move(*out));
    for (;;) {
      // Cancelling can abandon a half-read line, which does no harm because the reader is not used
      // again.
      auto next = co_await (cancel.cancelled() || reader.next_line());
      if (next.index() == 0) {
        co_await kill_turn(child);
        stop_tail.cancel();
        co_return;
      }
      LineReader::Next& line = std::get<1>(next);
      if (!line || !*line) break;  // end of output; a read error counts as one
      std::optional<domain::AgentEvent> event = parse_line(**line);
      // Lines that yield no event, such as text that is not JSON, are passed over without ending
      // the turn.
      if (!event) continue;
      if (is_terminal(*event)) terminal_seen = true;
      // A false result means the event found no receiver, so there is no point in letting the tool
      // work on.
      if (!co_await events.send(std::move(*event))) {
        co_await kill_turn(child);
        stop_tail.cancel();
        co_return;
      }
    }
    reader.close();
  }

  // The end of the output is not the end of the process: the tool may close stdout and keep
  // running, so this wait can be cancelled too.
  auto exited = co_await (cancel.cancelled() || wait_exit(child));
  if (exited.index() == 0) {
    co_await kill_turn(child);
    stop_tail.cancel();
    co_return;
  }
  // The stream has already told how the turn ended, so the exit status is ignored, even a non-zero
  // one.
  if (terminal_seen) {
    stop_tail.cancel();
    co_return;
  }

  {
    // The exit may be seen before the last stderr bytes are read, so the drain gets a moment to
    // reach the end. The limit matters when a surviving grandchild holds the pipe open.
    asio::steady_timer timer(ex, kErrorTailWait);
    (void)co_await (tail_finished.cancelled() ||
                    timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  }
  stop_tail.cancel();
  auto& end = std::get<1>(exited);
  std::string status = end ? status_text(*end) : end.error();
  std::string tail_text = tail->text();
  // Status 1 with "boom" on stderr gives "claude exited early: exit status: 1: boom".
  std::string message = tail_text.empty()
                            ? fmt::format("claude exited early: {}", status)
                            : fmt::format("claude exited early: {}: {}", status, tail_text);
  (void)co_await send_error(events, std::move(message));
}

asio::awaitable<std::vector<std::string>> ready_providers(std::shared_ptr<domain::AgentCli> cli) {
  // The shared pointer is taken by value, which keeps the port alive while this coroutine is
  // suspended.
  domain::Availability answer = co_await cli->probe();
  if (std::holds_alternative<domain::availability::Ready>(answer))
    co_return std::vector<std::string>{std::string(cli->provider())};
  log::info(kTarget, "claude CLI not available; agent command disabled",
            {{"other", debug_text(answer)}});
  co_return std::vector<std::string>{};
}

}  // namespace tarvell::agents
