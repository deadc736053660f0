#pragma once
// The update source ("updates"): the updater's state as one row. On the home
// view while an update is available, downloading or ready; when the user
// types a beginning of "update" or "check for updates", also a row that
// starts a check. The row's actions carry the user's UpdateChoice.
#include "domain/ports.h"
#include "domain/update.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvell::search {

namespace update_source {

// The first four lines of `highlights` that are not blank, untrimmed, joined
// by line feeds (a carriage return before a line feed is dropped).
std::string notes_preview(std::string_view highlights);

// Whether a lower-cased query asks for the check row.
bool matches_check(std::string_view normalized);

// The row for a state that has one (Available, Downloading, Ready).
std::optional<domain::RankedResult> state_row(const domain::UpdateState& state,
                                              std::string_view current_version);

domain::RankedResult row_with(std::string title, std::string subtitle, std::string id,
                              std::vector<std::pair<domain::UpdateChoice, std::string>> actions,
                              std::optional<std::string> body);

}  // namespace update_source

class UpdateResultSource final : public domain::ResultSource {
 public:
  explicit UpdateResultSource(std::shared_ptr<domain::UpdateHost> host) : host_(std::move(host)) {}

  std::string_view id() const override { return "updates"; }
  asio::awaitable<void> query(domain::SearchQuery query, async::CancellationToken cancel,
                              domain::BatchSender sender) override;

 private:
  std::shared_ptr<domain::UpdateHost> host_;
};

}  // namespace tarvell::search
