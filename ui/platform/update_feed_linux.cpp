// Versions, the JSON feed and the remembered skipped version.
#include "base/atomic_write.h"
#include "base/read_file.h"
#include "ui/platform/update_steps.h"

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <sstream>
#include <system_error>

namespace tarvell::ui::update_fw {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Accepts digits between single dots: "1.10.0" gives {1, 10, 0}, while "", "1.", "1..2" and "v1"
// give nothing. Leading zeros are allowed, so "01" equals "1".
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (;;) {
    // Without another dot, find returns npos, which min turns into the text's end; that value
    // marks the last part below.
    const std::size_t dot = std::min(text.find('.', start), text.size());
    std::string_view part = text.substr(start, dot - start);
    // Nineteen digits reach at most 9999999999999999999, which still fits in 64 bits, so no
    // accepted part can overflow.
    if (part.empty() || part.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars stops at the first character that is not a digit, so the end must be checked too,
    // or "1a" would pass as 1.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(n);
    if (dot == text.size()) return parts;
    start = dot + 1;
  }
}

// Compares numbers from the left and counts missing parts as 0: {1, 10} is above {1, 9}, and {1,
// 2} equals {1, 2, 0}.
int compare_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

namespace {

// Keeps three outcomes apart: a missing or null key is an empty optional, a text is its value, and
// another type is an error that ends the parsing.
std::expected<std::optional<std::string>, std::string> optional_text(const json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(fmt::format("\"{}\" is not a text", key));
  return it->get<std::string>();
}

StringPtr text_object(const std::optional<std::string>& text) {
  return text ? std::make_shared<const String>(*text) : nullptr;
}

UrlPtr url_object(const std::optional<std::string>& text) { return Url::with_string(text_object(text)); }

std::expected<AppcastItem, std::string> parse_item(const json& item) {
  if (!item.is_object()) return std::unexpected("an item is not an object");
  AppcastItem out;
  auto version = optional_text(item, "version");
  if (!version) return std::unexpected(version.error());
  // The version is required and must parse, because newest_offer orders items by it.
  if (!*version || !parse_version(**version)) return std::unexpected("an item has no valid \"version\"");
  out.version = **version;

  std::optional<std::string> texts[5];
  // The order of the keys fixes the indexes used below; a change here must be made there as well.
  const char* keys[5] = {"display_version", "description", "full_release_notes_url", "release_notes_url",
                         "info_url"};
  for (int i = 0; i < 5; ++i) {
    auto t = optional_text(item, keys[i]);
    if (!t) return std::unexpected(t.error());
    texts[i] = std::move(*t);
  }
  out.display_version_string = text_object(texts[0] ? texts[0] : version.value());
  out.item_description = text_object(texts[1]);
  // The results for the three links are not checked, so a text that gives no Url leaves a null
  // pointer and the item is still accepted.
  out.full_release_notes_url = url_object(texts[2]);
  out.release_notes_url = url_object(texts[3]);
  out.info_url = url_object(texts[4]);

  auto archive = item.find("archive");
  if (archive == item.end() || !archive->is_object()) return std::unexpected("an item has no \"archive\"");
  auto url = optional_text(*archive, "url");
  if (!url) return std::unexpected(url.error());
  if (!*url) return std::unexpected("an archive has no \"url\"");
  out.archive_url = **url;
  auto length = archive->find("length");
  // Only a non-negative JSON integer passes: -5, 10.0 and "10" are refused, while 0 is accepted.
  if (length == archive->end() || !length->is_number_unsigned()) {
    return std::unexpected("an archive has no whole \"length\"");
  }
  out.archive_length = length->get<std::uint64_t>();
  auto signature = optional_text(*archive, "ed25519");
  if (!signature) return std::unexpected(signature.error());
  // A missing signature is not an error at this stage; it stays an empty optional for the later
  // steps.
  out.archive_signature = std::move(*signature);
  return out;
}

}  // namespace

// One invalid item fails the whole feed, so callers never get a partial list. An empty "items"
// list is valid and gives an empty vector.
std::expected<std::vector<AppcastItem>, std::string> parse_feed(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected("the update feed is not valid JSON");
  // For a document that is not an object the search is replaced by end(), so one test covers both
  // the wrong type and the missing key.
  auto items = doc.is_object() ? doc.find("items") : doc.end();
  if (items == doc.end() || !items->is_array()) return std::unexpected("the update feed has no \"items\" list");
  std::vector<AppcastItem> out;
  for (const json& item : *items) {
    auto parsed = parse_item(item);
    if (!parsed) return std::unexpected("the update feed is not valid: " + parsed.error());
    out.push_back(std::move(*parsed));
  }
  return out;
}

// Running 1.2 with 1.4 skipped, a feed of 1.2.0, 1.3 and 1.4 offers 1.3: the first equals the
// running version and the last is the skipped one. A running version that does not parse gives no
// offer.
std::optional<AppcastItem> newest_offer(const std::vector<AppcastItem>& items, std::string_view running,
                                        const std::optional<std::string>& skipped) {
  const auto current = parse_version(running);
  if (!current) return std::nullopt;
  const auto skip = skipped ? parse_version(*skipped) : std::nullopt;
  const AppcastItem* best = nullptr;
  std::vector<std::uint64_t> best_version;
  for (const AppcastItem& item : items) {
    const auto v = parse_version(item.version);
    if (!v || compare_versions(*v, *current) <= 0) continue;
    // Only the exact skipped version is passed over, so a later one is offered again. A skipped
    // text that does not parse skips nothing.
    if (skip && compare_versions(*v, *skip) == 0) continue;
    // The comparison is strict, so of two equal versions the earlier in the feed wins. The pointer
    // refers into the caller's list, and the item is copied on return.
    if (best == nullptr || compare_versions(*v, best_version) > 0) {
      best = &item;
      best_version = *v;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// An absent, unreadable or malformed file, or a value that is not a text, reads as no skipped
// version, so damaged state cannot stop an update check.
std::optional<std::string> read_skipped_version(const fs::path& state_file) {
  if (state_file.empty()) return std::nullopt;
  auto bytes = read_file(state_file, kConfigCap);
  if (!bytes) return std::nullopt;
  try {
    toml::table table = toml::parse(*bytes);
    return table["skipped_version"].value<std::string>();
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

std::expected<void, std::string> write_skipped_version(const fs::path& state_file, std::string_view version) {
  if (state_file.empty()) return std::unexpected("no place for the update state");
  std::error_code ec;
  fs::create_directories(state_file.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // The table starts empty and replaces the whole file, so any other key in it is lost.
  toml::table table;
  table.insert("skipped_version", std::string(version));
  std::ostringstream out;
  out << "# Written by tarvell's updater.\n" << table << "\n";
  return write_atomic(state_file, out.str());
}

}  // namespace tarvell::ui::update_fw
