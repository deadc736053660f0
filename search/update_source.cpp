/*
 * Turns the updater's state into a single launcher row and sends it as one result batch. A query
 * takes a copy of the state and the running version from the host, state_row picks a row by the
 * kind of state, and row_with builds the widget, actions and fixed fields. When the state has no
 * row but the typed text asks for one, the query calls row_with itself for the check row. Nothing
 * is kept between queries, so a row is as fresh as the query that made it.
 */
#include "search/update_source.h"

#include "base/text.h"

#include <fmt/format.h>

namespace tarvell::search {

namespace update_source {

namespace {

using domain::UpdateChoice;
using Actions = std::vector<std::pair<UpdateChoice, std::string>>;

constexpr std::string_view kOwner = "updates";
// Index of the icon that row_with puts on the row. The tests compare it with a literal 26, so the
// two have to change together.
constexpr std::size_t kProductMark = 26;

// Highlights decide the shape: without them there is no Highlights action, with them collapsed the
// subtitle mentions Tab, and expanded they become the Markdown body. The id stays
// "update:available" in the three cases.
domain::RankedResult available_row(const domain::update_state::Available& a,
                                   std::string_view current) {
  const std::string title = fmt::format("tarvell {} is available", a.version);
  if (!a.highlights) {
    return row_with(title, fmt::format("You have {}", current), "update:available",
                    Actions{{UpdateChoice::Install, "Install and relaunch"},
                            {UpdateChoice::Notes, "Full release notes"},
                            {UpdateChoice::Later, "Later"},
                            {UpdateChoice::Skip, "Skip this version"}},
                    std::nullopt);
  }
  if (!a.expanded) {
    return row_with(title, fmt::format("You have {} \u00B7 Tab for what's new", current),
                    "update:available",
                    Actions{{UpdateChoice::Install, "Install and relaunch"},
                            {UpdateChoice::Highlights, "What's new"},
                            {UpdateChoice::Notes, "Full release notes"},
                            {UpdateChoice::Later, "Later"},
                            {UpdateChoice::Skip, "Skip this version"}},
                    std::nullopt);
  }
  // The Highlights choice is the same one as in the collapsed row and just its label differs, so
  // the action itself does not say whether to show or hide.
  return row_with(title, fmt::format("You have {}", current), "update:available",
                  Actions{{UpdateChoice::Install, "Install and relaunch"},
                          {UpdateChoice::Highlights, "Hide what's new"},
                          {UpdateChoice::Notes, "Full release notes"},
                          {UpdateChoice::Later, "Later"},
                          {UpdateChoice::Skip, "Skip this version"}},
                  fmt::format("{}\n\n[Full release notes]({})", notes_preview(*a.highlights),
                              a.notes_url));
}

}  // namespace

std::string notes_preview(std::string_view highlights) {
  std::string out;
  std::size_t taken = 0;
  std::size_t start = 0;
  // start may equal the size: empty input, or input ending in a line feed, gives one last empty
  // line, which is skipped as blank. The fifth non-blank line is never looked at.
  while (taken < 4 && start <= highlights.size()) {
    std::size_t end = highlights.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = highlights.size();
    std::string_view line = highlights.substr(start, end - start);
    // "b\r\n" gives "b", but "x\r" at the very end keeps its carriage return because no line feed
    // follows.
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    // The cleaned copy serves the blank test alone; the original bytes of the line go into the
    // result, indentation included.
    const std::string clean = text::from_utf8_lossy(line);
    if (!text::trim(clean).empty()) {
      if (taken > 0) out.push_back('\n');
      out.append(line);
      ++taken;
    }
    if (last) break;
    start = end + 1;
  }
  return out;
}

bool matches_check(std::string_view normalized) {
  // An empty string is a beginning of everything, and one letter such as "u" or "c" would bring
  // the row up too early.
  if (normalized.size() < 2) return false;
  // The query must be a beginning of the phrase, not the reverse: "upd" matches, "updates" is
  // longer than "update" and does not.
  return std::string_view("update").starts_with(normalized) ||
         std::string_view("check for updates").starts_with(normalized);
}

std::optional<domain::RankedResult> state_row(const domain::UpdateState& state,
                                              std::string_view current_version) {
  namespace us = domain::update_state;
  if (const auto* a = std::get_if<us::Available>(&state)) return available_row(*a, current_version);
  if (const auto* d = std::get_if<us::Downloading>(&state)) {
    return row_with(fmt::format("Downloading tarvell {}\u2026", d->version),
                    fmt::format("You have {}", current_version), "update:downloading", Actions{},
                    std::nullopt);
  }
  if (const auto* r = std::get_if<us::Ready>(&state)) {
    return row_with("Restart to finish updating", fmt::format("tarvell {} is installed", r->version),
                    "update:ready", Actions{{UpdateChoice::Relaunch, "Relaunch"}}, std::nullopt);
  }
  // Idle and Checking end here; what to show for them depends on the typed text, which query
  // knows.
  return std::nullopt;
}

domain::RankedResult row_with(std::string title, std::string subtitle, std::string id,
                              std::vector<std::pair<domain::UpdateChoice, std::string>> actions,
                              std::optional<std::string> body) {
  domain::widget::Label title_label;
  title_label.text = std::move(title);
  title_label.bold = true;
  domain::widget::Label subtitle_label;
  subtitle_label.text = std::move(subtitle);
  subtitle_label.muted = true;
  domain::widget::Row labels;
  labels.spread = false;
  labels.children.emplace_back(std::move(title_label));
  labels.children.emplace_back(std::move(subtitle_label));

  domain::PluginRow row;
  row.plugin = std::string(kOwner);
  // actions is this function's own copy, so the labels can be moved out of it; the row keeps the
  // given order.
  for (auto& [choice, label] : actions) {
    domain::NamedAction action;
    action.plugin = std::string(kOwner);
    action.invocation = domain::PluginInvocation(domain::invocation::Update{choice});
    action.label = std::move(label);
    row.actions.push_back(std::move(action));
  }
  row.id = std::move(id);
  row.query = std::nullopt;
  // The labels are moved into exactly one place: the first child of a column with the body below
  // them, or the widget itself.
  if (body) {
    domain::widget::Column column;
    column.children.emplace_back(std::move(labels));
    column.children.emplace_back(domain::widget::Markdown{std::move(*body)});
    row.widget = domain::PluginWidget(std::move(column));
  } else {
    row.widget = domain::PluginWidget(std::move(labels));
  }
  row.ranked = false;
  row.keep_open = true;
  row.icon = domain::Icon::from_index(kProductMark);

  domain::RankedResult result;
  result.item = std::move(row);
  result.score = 1.0f;
  return result;
}

}  // namespace update_source

asio::awaitable<void> UpdateResultSource::query(domain::SearchQuery query,
                                                async::CancellationToken cancel,
                                                domain::BatchSender sender) {
  if (cancel.is_cancelled()) co_return;
  // One copy of the state serves both state_row and the Checking test below, so the two cannot
  // disagree if the updater moves on meanwhile.
  const domain::UpdateState state = host_->state();
  const std::string current = host_->current_version();
  const bool matches = update_source::matches_check(query.normalized);

  domain::ResultBatch batch;
  batch.source = "updates";
  auto row = update_source::state_row(state, current);
  if (query.text.empty()) {
    // On the home view a state without a row sends no batch at all.
    if (!row) co_return;
    batch.results.push_back(std::move(*row));
  } else if (matches) {
    // A state's own row wins over the check row: typing "update" while a version is available
    // shows that version.
    if (!row) {
      const bool checking = std::holds_alternative<domain::update_state::Checking>(state);
      std::vector<std::pair<domain::UpdateChoice, std::string>> actions;
      // While a check runs the row has no actions, so it cannot start a second one.
      if (!checking) actions.emplace_back(domain::UpdateChoice::Check, "Check for updates");
      row = update_source::row_with(checking ? "Checking for updates\u2026" : "Check for updates",
                                    fmt::format("You have {}", current), "update:check",
                                    std::move(actions), std::nullopt);
    }
    batch.results.push_back(std::move(*row));
  }
  // Text that does not match also gets here and sends a batch with the source name and no results.
  co_await sender.send(std::move(batch));
}

}  // namespace tarvell::search
