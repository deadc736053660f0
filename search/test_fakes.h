/*
 * Lets a test drive a source without a database: it sets fields or calls setters, runs a query,
 * then reads back the counters and limits that were recorded. Writes through the storage ports
 * succeed but store nothing, so data must go in through the setters or fields. FakeRepository
 * guards its state with a mutex and atomics, so a test can change it while a read is held; the
 * plain fields of the other fakes have no lock and should be set between queries.
 */
#pragma once
// Small fakes of the ports the sources read, and a helper that runs one
// source query to its end and collects the batches it sent.
#include "async/runtime.h"
#include "domain/ports.h"
#include "domain/update.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvell::search::testing {

// Blocks until the query has ended and receives the batches afterwards. Nothing drains the channel
// meanwhile, so a source run here must fit its batches into the 8 places.
inline std::vector<domain::ResultBatch> run_query(async::Runtime& rt, domain::ResultSource& source,
                                                  std::string_view text,
                                                  async::CancellationToken cancel = {}) {
  auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(8);
  rt.block_on(source.query(domain::SearchQuery::create(text), cancel, std::move(tx)));
  std::vector<domain::ResultBatch> out;
  while (auto b = rx.try_recv()) out.push_back(std::move(*b));
  return out;
}

inline domain::Application app(std::string path, std::string name,
                               std::optional<std::string> bundle = std::nullopt) {
  return domain::Application::create(std::move(path), std::move(name), std::move(bundle),
                                     std::nullopt, std::nullopt);
}

class FakeRepository final : public domain::ApplicationRepository {
 public:
  explicit FakeRepository(std::vector<domain::Application> apps = {}) : apps_(std::move(apps)) {}

  void set_apps(std::vector<domain::Application> apps) {
    std::lock_guard l(mutex_);
    apps_ = std::move(apps);
  }
  // The next read fails with a storage error.
  void fail_next() { fail_.store(true); }
  // Reads wait until the gate is opened (cancelled).
  void hold(async::CancellationToken gate) {
    std::lock_guard l(mutex_);
    gate_ = gate;
  }
  int reads() const { return reads_.load(); }

  asio::awaitable<std::expected<void, domain::DomainError>> upsert(domain::Application) override {
    co_return std::expected<void, domain::DomainError>{};
  }
  asio::awaitable<std::expected<void, domain::DomainError>> upsert_all(
      std::vector<domain::Application>) override {
    co_return std::expected<void, domain::DomainError>{};
  }
  asio::awaitable<std::expected<void, domain::DomainError>> remove(domain::AppId) override {
    co_return std::expected<void, domain::DomainError>{};
  }
  asio::awaitable<std::expected<std::vector<domain::Application>, domain::DomainError>> all()
      override {
    // Counted before the gate, so a test can see that a read has begun while it is still held.
    ++reads_;
    // The gate is copied out so that the mutex isn't held across the co_await; otherwise set_apps
    // and hold would block while a read waits.
    std::optional<async::CancellationToken> gate;
    {
      std::lock_guard l(mutex_);
      gate = gate_;
    }
    if (gate) co_await gate->cancelled();
    // The exchange clears the flag, so one fail_next fails one read. It comes after the gate, so a
    // failure set while a read is held still hits that read.
    if (fail_.exchange(false)) {
      domain::JoinFailure cause;
      cause.what = "disk gone";
      co_return std::unexpected(domain::DomainError::storage(std::move(cause)));
    }
    // Copied after the gate as well: a held read returns the applications set in the meantime.
    std::lock_guard l(mutex_);
    co_return apps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<domain::Application> apps_;
  std::optional<async::CancellationToken> gate_;
  std::atomic<bool> fail_{false};
  std::atomic<int> reads_{0};
};

class FakeFileIndex final : public domain::FileIndex {
 public:
  std::vector<domain::RankedResult> rows;
  // Stays in force for each search until reset, unlike fail_next above.
  std::optional<domain::DomainError> error;
  // Cancels this token while the search runs (a query overtaken mid-search).
  std::optional<async::CancellationToken> cancel_during_search;
  std::atomic<int> searches{0};
  std::size_t last_limit = 0;

  asio::awaitable<std::expected<void, domain::DomainError>> replace_all(domain::FilePaths) override {
    co_return std::expected<void, domain::DomainError>{};
  }
  asio::awaitable<std::expected<std::vector<domain::RankedResult>, domain::DomainError>> search(
      domain::SearchQuery, std::size_t limit, async::CancellationToken) override {
    ++searches;
    last_limit = limit;
    // Cancels before the result is chosen, so rows or error reach the caller with the token
    // already cancelled.
    if (cancel_during_search) cancel_during_search->cancel();
    if (error) co_return std::unexpected(*error);
    // The limit is recorded but not applied: rows come back whole.
    co_return rows;
  }
};

class FakeFrecency final : public domain::FrecencyStore {
 public:
  std::vector<domain::UsageEntry> entries;  // in the store's order
  std::optional<domain::DomainError> error;
  // Empty until top is first called, which tells a test whether the source asked at all.
  std::optional<std::size_t> last_limit;

  asio::awaitable<std::expected<void, domain::DomainError>> record(domain::UsageKind,
                                                                    std::string) override {
    co_return std::expected<void, domain::DomainError>{};
  }
  asio::awaitable<std::expected<float, domain::DomainError>> boost(domain::UsageKind,
                                                                   std::string) override {
    co_return 0.0f;
  }
  asio::awaitable<std::expected<std::vector<domain::UsageEntry>, domain::DomainError>> top(
      std::optional<domain::UsageKind> kind, std::size_t limit) override {
    last_limit = limit;
    if (error) co_return std::unexpected(*error);
    std::vector<domain::UsageEntry> out;
    for (const auto& e : entries) {
      // Tested before adding, so a limit of 0 gives no entries; entries of another kind don't
      // count towards it.
      if (out.size() >= limit) break;
      if (!kind || e.kind == *kind) out.push_back(e);
    }
    co_return out;
  }
};

class FakeUpdateHost final : public domain::UpdateHost {
 public:
  domain::UpdateState current = domain::update_state::Idle{};
  std::string version = "1.4.0";
  domain::UpdateState state() override { return current; }
  std::string current_version() override { return version; }
  // Ignores the choice, so current keeps its value until a test assigns another.
  void choose(domain::UpdateChoice) override {}
};

}  // namespace tarvell::search::testing
