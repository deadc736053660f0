#pragma once
// Waits for started children on short-lived threads of their own, so no child
// is left unreaped and no caller blocks on it. Each thread owns its child and
// whatever its callback captured, shares nothing and is never joined.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/process.h"

namespace tarvell::process {

// The end of a waited-for child: its status, or why waiting failed.
using WaitResult = std::expected<ExitStatus, std::string>;

// Hands `child` to a new detached thread named `thread_name` (cut to the 15
// bytes Linux keeps), which waits for it and then calls `on_end` there.
// When the thread cannot start, the child is not waited for and the error
// text comes back; the caller decides what to log.
std::expected<void, std::string> reap_in_background(Child child, std::string thread_name,
                                                    std::function<void(const WaitResult&)> on_end);

// The same for a child whose standard error was captured: the thread reads
// it to its end before waiting (so a child that writes much never blocks on
// a full pipe) and hands its last `keep` bytes to `on_end`.
std::expected<void, std::string> reap_in_background(Child child, std::string thread_name, std::size_t keep,
                                                    std::function<void(const WaitResult&, std::string_view)> on_end);

// The exit status in its usual text form: "exit status: 3", "signal: 9".
std::string describe(const ExitStatus& status);

}  // namespace tarvell::process
