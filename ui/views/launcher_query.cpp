// The query road: kickoff, the result pump, storing deliveries, the merge,
// icon resolution, the refresh timer and the selection.
#include "async/current_runtime.h"
#include "base/duration.h"
#include "base/log.h"
#include "ui/views/launcher.h"

#include <algorithm>
#include <cmath>

namespace tarvell::ui::views {
namespace {

// Runs a search for each kickoff and turns the answers into the list on show. Kickoff cancels the
// last query, raises generation and starts a pump on the runtime; the pump posts batches to
// store_delivery, which keeps the latest batch per source and has remerge sort, cap and select.
// Remerge may set a timer that leads back to kickoff. The view is changed on the UI thread, where
// a delivery counts only if its generation is still current.
constexpr const char* kLogTarget = "tarvell_ui::launcher";

// Tied to the variant's order: moving its types changes how ties sort without a build error.
int kind_rank(const domain::RankedItem& item) {
  // Application, plugin, file on ties (the variant holds App, File, Plugin).
  switch (item.index()) {
    case 0: return 0;
    case 2: return 1;
    default: return 2;
  }
}

// NaN compares false with everything, which would break the strict order stable_sort needs. As 0
// it has a definite place.
float merge_score(float s) { return std::isnan(s) ? 0.0f : s; }

// The pump's waiting side, on the runtime: it owns the receiver and the rows
// while the frecency blend works on them, and posts each delivery (and the
// end of the stream) to the UI thread, where the generation is checked.
asio::awaitable<void> pump_on_runtime(domain::BatchReceiver rx, std::shared_ptr<frecency::FrecencyService> frecency,
                                      std::shared_ptr<gui::Inbox> inbox, gui::App* app,
                                      gui::WeakEntity<LauncherView> view, std::uint64_t gen) {
  for (;;) {
    auto first = co_await rx.recv();
    if (!first) {
      inbox->post([app, view, gen] {
        view.update(*app, [gen](LauncherView& v, gui::Cx<LauncherView>& cx) { v.end_of_stream(gen, cx); });
      });
      co_return;
    }
    std::vector<domain::ResultBatch> delivery;
    // Batches already waiting join the first, so a burst of three costs one merge and not three.
    delivery.push_back(std::move(*first));
    while (auto more = rx.try_recv()) delivery.push_back(std::move(*more));
    if (frecency) {
      for (auto& batch : delivery) {
        // A failed blend loses no batch: the warning is logged and the delivery is still posted.
        auto blended = co_await frecency->apply(batch.results);
        if (!blended) {
          log::warn(kLogTarget, "frecency blend failed; using raw scores", {{"error", blended.error().message()}});
        }
      }
    }
    // The shared pointer keeps the posted callable copyable. The rows are moved out when it runs,
    // so it is good for one run.
    auto shared = std::make_shared<std::vector<domain::ResultBatch>>(std::move(delivery));
    inbox->post([app, view, gen, shared] {
      view.update(*app, [&](LauncherView& v, gui::Cx<LauncherView>& cx) {
        v.store_delivery(gen, std::move(*shared), cx);
      });
    });
  }
}

gui::Task<void> await_pump(asio::any_io_executor ex, asio::awaitable<void> work) {
  co_await gui::on_runtime(std::move(ex), std::move(work));
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys and order

bool operator==(const SelectionKey& a, const SelectionKey& b) {
  // Past this line both sides hold the same kind, which the std::get calls on b rely on.
  if (a.v.index() != b.v.index()) return false;
  if (const auto* x = std::get_if<SelectionKey::App>(&a.v)) return x->id == std::get<SelectionKey::App>(b.v).id;
  if (const auto* x = std::get_if<SelectionKey::File>(&a.v)) {
    return normalize_path_key(x->path) == normalize_path_key(std::get<SelectionKey::File>(b.v).path);
  }
  const auto& x = std::get<SelectionKey::Plugin>(a.v);
  const auto& y = std::get<SelectionKey::Plugin>(b.v);
  return x.plugin_id == y.plugin_id && x.action_id == y.action_id;
}

// Names a row apart from its score and place, so remerge can find it again. A plugin row goes by
// its id, else its first action's key, else an empty text; two rows of one plugin with neither
// count as the same.
SelectionKey key_of(const domain::RankedResult& row) {
  if (const auto* app = std::get_if<domain::Application>(&row.item)) return {SelectionKey::App{app->id}};
  if (const auto* file = std::get_if<domain::IndexedFile>(&row.item)) return {SelectionKey::File{file->path}};
  const auto& p = std::get<domain::PluginRow>(row.item);
  std::string action;
  if (p.id) {
    action = *p.id;
  } else if (!p.actions.empty()) {
    action = p.actions.front().invocation.key();
  }
  return {SelectionKey::Plugin{p.plugin, std::move(action)}};
}

// An unranked answer scored 0.1 stands before a ranked row at 0.9. Ranked rows at 0.5 each go
// application, plugin, file.
bool merge_before(const domain::RankedResult& a, const domain::RankedResult& b) {
  bool a_answer = !domain::is_ranked(a.item), b_answer = !domain::is_ranked(b.item);
  if (a_answer != b_answer) return a_answer;
  float sa = merge_score(a.score), sb = merge_score(b.score);
  if (sa != sb) return sa > sb;
  return kind_rank(a.item) < kind_rank(b.item);
}

void merge_rows(std::vector<SharedRow>& rows) {
  std::ranges::stable_sort(rows, [](const SharedRow& a, const SharedRow& b) { return merge_before(*a, *b); });
}

// ---------------------------------------------------------------------------
// Kickoff and the pump

void LauncherView::kickoff(gui::Cx<LauncherView>& cx) {
  log::trace(kLogTarget, "kickoff");
  if (cancel) cancel->cancel();
  cancel.reset();
  // Cancelling does not take back deliveries already posted; the new number makes store_delivery
  // drop them.
  ++generation;
  std::erase_if(path_exists, [](const auto& kv) { return !kv.second; });

  auto query = domain::SearchQuery::create(input.read().text());
  std::optional<std::string_view> filter;
  if (!query.text.empty() || conversation) {
    // Home rows stay up until the first batch with rows replaces them, so typing does not blank
    // the list. The flag is carried over because at_home is already false at the next keystroke.
    replace_pending = replace_pending || at_home;
    at_home = false;
    if (conversation) {
      query = domain::SearchQuery{};
      filter = "agent";
    }
  } else {
    // Results of an earlier text are cleared at once. If a swap is still pending, the old rows may
    // stay.
    if (!at_home && !replace_pending) {
      batches.clear();
      rows.clear();
      set_selected(0);
      cx.notify();
    }
    at_home = true;
    replace_pending = false;
  }

  auto runtime = async::current_runtime();
  if (!deps.orchestrator || !runtime) {
    log::error(kLogTarget, "no search runtime; the query did not run");
    pump.reset();
    return;
  }
  auto [token, rx] = deps.orchestrator->query_filtered(query, filter);
  cancel = token;
  auto work = pump_on_runtime(std::move(rx), deps.frecency, cx.app().executor().inbox(), &cx.app(),
                              cx.weak_entity(), generation);
  auto shared_work = std::make_shared<std::optional<asio::awaitable<void>>>(std::move(work));
  auto ex = *runtime;
  pump = cx.spawn([ex, shared_work](gui::WeakEntity<LauncherView>, gui::AsyncCx) {
    return await_pump(ex, std::move(**shared_work));
  });
}

void LauncherView::store_delivery(std::uint64_t gen, std::vector<domain::ResultBatch> delivery,
                                  gui::Cx<LauncherView>& cx) {
  if (gen != generation) return;
  bool changed = false;
  for (auto& batch : delivery) {
    SourceBatch entry{gen, {}};
    entry.rows.reserve(batch.results.size());
    for (auto& r : batch.results) entry.rows.push_back(std::make_shared<const domain::RankedResult>(std::move(r)));
    // An empty batch does not trigger the swap, since another source may still have rows.
    if (!entry.rows.empty() && replace_pending) {
      replace_pending = false;
      batches.clear();
    }
    auto it = batches.find(batch.source);
    // Read before the entry is overwritten: an empty batch is a change only when it takes away
    // rows its source had.
    bool had_rows = it != batches.end() && !it->second.rows.empty();
    changed = changed || had_rows || !entry.rows.empty();
    batches.insert_or_assign(std::move(batch.source), std::move(entry));
  }
  if (changed) remerge(cx);
}

// Sources silent in this query lose their old rows here and not at kickoff. When generation 7
// ends, an entry from 6 goes and one from 7 stays.
void LauncherView::end_of_stream(std::uint64_t gen, gui::Cx<LauncherView>& cx) {
  if (gen != generation) return;
  replace_pending = false;
  auto removed = std::erase_if(batches, [gen](const auto& kv) { return kv.second.generation != gen; });
  if (removed > 0) remerge(cx);
}

// ---------------------------------------------------------------------------
// The merge

void LauncherView::remerge(gui::Cx<LauncherView>& cx) {
  log::trace(kLogTarget, "remerge", {{"sources", batches.size()}});
  std::vector<SharedRow> flat;
  for (const auto& [source, entry] : batches) flat.insert(flat.end(), entry.rows.begin(), entry.rows.end());
  merge_rows(flat);
  // The cut follows the sort, so with 12 rows and a limit of 8 the last four in order fall off.
  std::size_t cap = theme ? static_cast<std::size_t>(theme->max_results) : flat.size();
  if (flat.size() > cap) flat.resize(cap);
  rows = std::move(flat);

  resolve_icons(cx);

  std::size_t index = 0;
  // A selection the user moved follows its row: if that row goes from 2 to 4, so does the index.
  // Otherwise, or if the row is gone, the top is selected.
  if (selected_key && selection_moved) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (key_of(*rows[i]) == *selected_key) {
        index = i;
        break;
      }
    }
  }
  set_selected(rows.empty() ? 0 : std::min(index, rows.size() - 1));

  std::optional<std::uint64_t> smallest;
  if (deps.plugin_host) {
    for (const auto& row : rows) {
      const auto* p = std::get_if<domain::PluginRow>(&row->item);
      if (!p) continue;
      // The shortest interval wins: 5000 and 2000 give 2000. Plugins whose rows were cut have no
      // say.
      if (auto ms = deps.plugin_host->refresh_ms(p->plugin)) smallest = smallest ? std::min(*smallest, *ms) : *ms;
    }
  }
  // An interval too long for the clock never comes round: no timer for it.
  const auto wait = base::duration_from_ms(smallest ? std::max(*smallest, kRefreshFloorMs) : 0);
  if (smallest && !base::is_never(wait)) {
    refresh_timer = cx.spawn([wait](gui::WeakEntity<LauncherView> me, gui::AsyncCx acx) -> gui::Task<void> {
      co_await gui::timer(wait);
      me.update(acx.app(), [](LauncherView& v, gui::Cx<LauncherView>& c) {
        if (v.active) v.kickoff(c);
      });
    });
  } else {
    refresh_timer.reset();
  }
  cx.notify();
}

void LauncherView::resolve_icons(gui::Cx<LauncherView>& cx) {
  std::vector<std::filesystem::path> wanted;
  for (const auto& row : rows) {
    std::filesystem::path path;
    if (const auto* app = std::get_if<domain::Application>(&row->item)) {
      if (app->icon_path) continue;
      path = app->path;
    } else if (const auto* file = std::get_if<domain::IndexedFile>(&row->item)) {
      path = file->path;
    } else {
      continue;
    }
    // A path without an icon is kept in icons as an empty optional, so it is not looked up with
    // each merge.
    if (icons.contains(path) || icons_pending.contains(path)) continue;
    if (std::ranges::find(wanted, path) != wanted.end()) continue;
    wanted.push_back(std::move(path));
  }
  if (wanted.empty() || !deps.icon_provider) return;
  for (const auto& p : wanted) icons_pending.insert(p);
  auto provider = deps.icon_provider;
  cx.spawn([provider, wanted = std::move(wanted)](gui::WeakEntity<LauncherView> me,
                                                 gui::AsyncCx acx) -> gui::Task<void> {
    using Answers = std::vector<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>>;
    auto job = [provider, paths = wanted]() {
      Answers out;
      for (const auto& p : paths) out.emplace_back(p, provider->icon_for_path(p));
      return out;
    };
    auto awaiter = gui::background(acx.background(), std::move(job));
    Answers answers = co_await awaiter;
    me.update(acx.app(), [&](LauncherView& v, gui::Cx<LauncherView>& c) {
      // The cache is emptied whole, not trimmed: were the cap 100, 90 held and 20 new would leave
      // the 20. An oversized first batch is still stored.
      if (!v.icons.empty() && v.icons.size() + answers.size() > kIconCap) v.icons.clear();
      bool found = false;
      for (auto& [path, icon] : answers) {
        v.icons_pending.erase(path);
        found = found || icon.has_value();
        v.icons.insert_or_assign(std::move(path), std::move(icon));
      }
      if (found) c.notify();
    });
  }).detach();
}

// ---------------------------------------------------------------------------
// Selection

void LauncherView::set_selected(std::size_t index) {
  std::optional<SelectionKey> key;
  if (index < rows.size()) key = key_of(*rows[index]);
  // Focus inside a row survives a merge that merely moves the row, but not a change to another
  // one.
  if (key != selected_key) widget_focus.reset();
  selected = index;
  selected_key = std::move(key);
}

void LauncherView::move_selection(std::size_t index, gui::Cx<LauncherView>& cx) {
  selection_moved = true;
  set_selected(index);
  scroll.scroll_to_item(index);
  cx.notify();
}

}  // namespace tarvell::ui::views
