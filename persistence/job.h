#pragma once
// The one pattern of every asynchronous store operation: all of its SQL runs
// as one job on the blocking pool; a SQLite error or a failed wait for the
// job reaches the caller as DomainError::Storage.
#include "async/runtime.h"
#include "domain/error.h"
#include "persistence/sqlite.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace tarvell::persistence {

inline domain::DomainError storage_error(SqliteError e) {
  return domain::DomainError::storage(std::move(e));
}

// `job` is a callable () -> SqlResult<T> that owns everything it uses.
template <class F>
auto run_job(std::shared_ptr<async::BlockingPool> pool, F job)
    -> asio::awaitable<domain::DomainResult<typename std::invoke_result_t<F>::value_type>> {
  using T = typename std::invoke_result_t<F>::value_type;
  auto joined = co_await async::spawn_blocking(std::move(pool), std::move(job));
  if (!joined) {
    co_return std::unexpected(
        domain::DomainError::storage(domain::JoinFailure{std::move(joined.error().what)}));
  }
  if (!*joined) co_return std::unexpected(storage_error(std::move(joined->error())));
  if constexpr (std::is_void_v<T>) {
    co_return domain::DomainResult<void>{};
  } else {
    co_return std::move(**joined);
  }
}

}  // namespace tarvell::persistence
