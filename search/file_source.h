#pragma once
// The file source ("files"): asks the file index for five times as many
// candidates as it shows, re-scores them by how the file name relates to the
// query (the name bands with a twentieth of each band's width, so files sit
// below applications of the same band), and sends the best.
#include "domain/ports.h"

#include <cstddef>
#include <memory>
#include <string_view>

namespace tarvell::search {

class FileResultSource final : public domain::ResultSource {
 public:
  static constexpr std::size_t kDefaultLimit = 10;

  explicit FileResultSource(std::shared_ptr<domain::FileIndex> index,
                            std::size_t limit = kDefaultLimit)
      : index_(std::move(index)), limit_(limit) {}

  std::string_view id() const override { return "files"; }
  asio::awaitable<void> query(domain::SearchQuery query, async::CancellationToken cancel,
                              domain::BatchSender sender) override;

  // The score of one file row: `name` the file's name, `normalized` the
  // lower-cased query, `raw` the store's score.
  static float rescore(std::string_view name, std::string_view normalized, float raw);

 private:
  std::shared_ptr<domain::FileIndex> index_;
  std::size_t limit_;
};

}  // namespace tarvell::search
