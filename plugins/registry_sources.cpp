/*
 * Answers a search text with ranked rows built from the registry's loaded list. Each query() drops
 * a cancelled or empty request, calls its own rows() and sends the outcome as one batch. rows()
 * walks the list through a registry view, picks a band by how well the text matches, scores it
 * with band_score and lets make_row build the row. The view ends with rows(), so the list's read
 * lock is gone before the coroutine can suspend in send.
 */
#include "plugins/registry_sources.h"

#include "base/text.h"
#include "plugins/matching.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

namespace tarvell::plugins {

namespace {

constexpr float kOffset[4] = {0.10f, 0.50f, 0.70f, 0.90f};
constexpr float kWidth[4] = {0.38f, 0.18f, 0.18f, 0.10f};
constexpr domain::Icon kPuzzlePiece{domain::Icon::Glyph::PuzzlePiece};

// Gives the rows of all three sources one shape: a bold title, a muted detail and a single action
// addressed to the plugin. Without an icon the row gets the puzzle piece.
domain::RankedResult make_row(const std::string& plugin, std::string id, std::string action_label,
                              domain::PluginInvocation invocation, std::string first, std::string second,
                              bool keep_open, std::optional<domain::Icon> icon, float score) {
  domain::PluginRow row;
  row.plugin = plugin;
  row.actions.push_back(domain::NamedAction{plugin, std::move(invocation), std::move(action_label)});
  row.id = std::move(id);
  domain::widget::Label title{std::move(first), std::nullopt, true, false, false};
  domain::widget::Label detail{std::move(second), std::nullopt, false, true, false};
  domain::widget::Row widget;
  widget.children.emplace_back(std::move(title));
  widget.children.emplace_back(std::move(detail));
  widget.spread = false;
  row.widget = domain::PluginWidget(std::move(widget));
  row.ranked = true;
  row.keep_open = keep_open;
  row.icon = icon ? icon : kPuzzlePiece;
  return domain::RankedResult{std::move(row), score};
}

}  // namespace

// The band indexes both tables unchecked, so it must be 0 to 3. Band 3 with q 0.1 gives 0.90 +
// 0.10 x 0.1 = 0.91.
float band_score(int band, float q) {
  float scaled = kWidth[band] * q;
  return kOffset[band] + scaled;
}

// ---- plugin-launcher ---------------------------------------------------------------

std::vector<domain::RankedResult> PluginPrefixSource::rows(const domain::SearchQuery& query) const {
  std::vector<domain::RankedResult> out;
  PluginRegistry::View view = registry_->plugins();
  for (const auto& p : view) {
    if (!p->launch_query) continue;
    // Already typing into the plugin: no row that offers to open it.
    if (query.text.starts_with(text::trim_end(*p->launch_query))) continue;
    // Tier 0 is the whole name, 1 its start, 2 a part of it and 3 its letters in order with gaps:
    // for calculator, "ca" is tier 1 and "clc" tier 3.
    std::uint8_t tier = matching::match_tier(query.text, p->name(), true);
    if (tier > 3) continue;
    // Tiers grow as matches get worse and bands as they get better, hence 3 - tier: "ca" lands in
    // band 2 with 0.70 + 0.018 = 0.718.
    float score = band_score(3 - tier, 0.1f);
    std::string detail = fmt::format("{} · {}…", p->description.value_or("plugin"), *p->launch_query);
    out.push_back(make_row(p->name(), fmt::format("plugin-launcher:{}", p->name()), fmt::format("Open {}", p->name()),
                           domain::invocation::Complete{*p->launch_query}, p->name(), std::move(detail), true,
                           p->icon_glyph(), score));
  }
  return out;
}

asio::awaitable<void> PluginPrefixSource::query(domain::SearchQuery query, async::CancellationToken cancel,
                                        domain::BatchSender out) {
  // Nothing for a cancelled token or an empty text; otherwise one batch, even an empty one.
  if (cancel.is_cancelled() || query.text.empty()) co_return;
  domain::ResultBatch batch{std::string(id()), rows(query)};
  (void)co_await out.send(std::move(batch));
}

// ---- commands -------------------------------------------------------------------------

std::vector<domain::RankedResult> CommandResultSource::rows(const domain::SearchQuery& query) const {
  std::vector<domain::RankedResult> out;
  PluginRegistry::View view = registry_->plugins();
  for (const auto& p : view) {
    for (const auto& [command, label] : p->commands) {
      std::uint8_t tier = matching::match_tier(query.text, command, false);
      float score = 0;
      // Tiers 0 to 2 map to bands 3 to 1. A looser match falls through to the plugin name and then
      // to the label.
      if (tier <= 2) {
        score = band_score(3 - tier, 0.08f);
      } else if (matching::contains_ci(query.text, p->name())) {
        // A hit on the plugin's name lists each of its commands, at 0.5072, just below the 0.5144
        // of a command name that contains the text.
        score = band_score(1, 0.04f);
      } else if (matching::contains_ci(query.text, label)) {
        score = band_score(0, 0.85f);
      } else {
        continue;
      }
      out.push_back(make_row(p->name(), fmt::format("command:{}:{}", p->name(), command), fmt::format("Run {}", label),
                             domain::invocation::Command{command}, fmt::format("{} · {}", p->name(), label),
                             fmt::format("plugin:{}:{}", p->name(), command), false, p->icon_glyph(), score));
    }
  }
  return out;
}

asio::awaitable<void> CommandResultSource::query(domain::SearchQuery query, async::CancellationToken cancel,
                                        domain::BatchSender out) {
  // Nothing for a cancelled token or an empty text; otherwise one batch, even an empty one.
  if (cancel.is_cancelled() || query.text.empty()) co_return;
  domain::ResultBatch batch{std::string(id()), rows(query)};
  (void)co_await out.send(std::move(batch));
}

// ---- targets ----------------------------------------------------------------------------

std::vector<domain::RankedResult> TargetResultSource::rows(const domain::SearchQuery& query) const {
  std::vector<domain::RankedResult> out;
  const std::string q = text::to_lower(text::trim(query.text));
  // An empty string is found in every title, so blank text has to stop here.
  if (q.empty()) return out;
  PluginRegistry::View view = registry_->plugins();
  for (const auto& p : view) {
    const TargetList& targets = *p->worker.targets();
    // This mutex is taken while the registry's read lock is held. Code holding it must not wait
    // for the registry's write lock, or the two can deadlock.
    std::shared_lock lock(targets.mutex);
    for (const TargetEntry& t : targets.items) {
      float score = 0;
      if (t.title_lower == q) {
        score = band_score(3, 0.06f);
      } else if (t.title_lower.starts_with(q)) {
        score = band_score(2, 0.06f);
      } else if (t.title_lower.find(q) != std::string::npos) {
        score = band_score(1, 0.06f);
      } else if (t.keywords_lower.find(q) != std::string::npos) {
        // Keywords count only when the title fails, at 0.10 + 0.38 x 0.8 = 0.404.
        score = band_score(0, 0.8f);
      } else {
        continue;
      }
      // The plugin name in the row id keeps equal target ids of two plugins apart. The target's
      // own icon wins over the plugin's.
      out.push_back(make_row(p->name(), fmt::format("target:{}:{}", p->name(), t.id), fmt::format("Open {}", t.title),
                             domain::invocation::Target{t.id}, t.title, t.subtitle, false,
                             t.icon ? t.icon : p->icon_glyph(), score));
    }
  }
  return out;
}

asio::awaitable<void> TargetResultSource::query(domain::SearchQuery query, async::CancellationToken cancel,
                                        domain::BatchSender out) {
  // Nothing for a cancelled token or an empty text; otherwise one batch, even an empty one.
  if (cancel.is_cancelled() || query.text.empty()) co_return;
  // Text of spaces alone passes the check above but sends no batch, unlike text that matches
  // nothing, which sends an empty one.
  if (text::trim(query.text).empty()) co_return;
  domain::ResultBatch batch{std::string(id()), rows(query)};
  (void)co_await out.send(std::move(batch));
}

}  // namespace tarvell::plugins
