/*
 * Keeps one executor slot per thread; a scope swaps its own in, and its destructor puts the
 * earlier one back.
 */
#include "async/current_runtime.h"

#include <utility>

namespace tarvell::async {
namespace {
thread_local std::optional<asio::any_io_executor> g_current;
}

std::optional<asio::any_io_executor> current_runtime() { return g_current; }

RuntimeScope::RuntimeScope(asio::any_io_executor ex) : previous_(std::exchange(g_current, std::move(ex))) {}

RuntimeScope::~RuntimeScope() { g_current = std::move(previous_); }

}  // namespace tarvell::async
