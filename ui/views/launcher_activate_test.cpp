// Row activation, the hand-off and the action menu, with real plugins, the
// real launcher and its recording open program, real frecency and the real
// alert broadcast, driven by real key and mouse events.
#include "ui/views/launcher_actions_fixture.h"

#include "base/log.h"
#include "base/text.h"

namespace tarvell::ui::views {
namespace {

using namespace testing;

// Buttons, a toggle and actions that leave their traces in the plugin's store.
constexpr const char* kActions = R"lua(
local function get(k, d) return tarvell.store.get_raw(k) or d end
local function add(k) tarvell.store.set_raw(k, get(k, "") .. "x") end
tarvell.query = function(text)
  local clicks = get("clicks", "0")
  local on = get("on", "1") == "1"
  return {
    { id = "widget", widget = { __kind = "row", children = {
        { __kind = "button", label = "count " .. clicks,
          on_click = function() tarvell.store.set_raw("clicks", tostring(tonumber(clicks) + 1)) end },
        { __kind = "toggle", label = "on", value = on,
          on_change = function(v) tarvell.store.set_raw("on", v and "1" or "0") end } } },
      actions = { { label = "Primary", invoke = function() add("primary") end } } },
    { id = "quiet", keep_open = true, widget = { __kind = "label", text = "quiet" } },
    { id = "leave", widget = { __kind = "label", text = "leave" } },
    { id = "kept", keep_open = true, widget = { __kind = "label", text = "kept" },
      actions = { { label = "Kept", invoke = function() add("kept") end } } },
    { id = "pick", widget = { __kind = "button", label = "Pick",
        pick_folders = function(paths) tarvell.store.set_raw("picked", table.concat(paths, ",")) end } },
  }
end
)lua";

// Builds a plugin row without loading a plugin. Its id is the plugin name plus "-row", so
// index_of_id("act-row") finds the row of "act". It is ranked, which lets a click activate it, and
// its score of 0.9 is above the 0.5 that file_row and app_row use by default.
domain::RankedResult plugin_row(const std::string& plugin, std::vector<domain::NamedAction> actions,
                                std::optional<std::string> query = std::nullopt) {
  domain::PluginRow p;
  p.plugin = plugin;
  p.id = plugin + "-row";
  p.actions = std::move(actions);
  p.query = std::move(query);
  p.ranked = true;
  p.widget = domain::widget::Label{.text = plugin};
  return {p, 0.9f};
}

// Keeps the update choices in the order they arrive. It needs no lock, since invoke_plugin_action
// calls choose() directly and the tests read the list on that same thread.
class RecordingUpdates final : public domain::UpdateHost {
 public:
  domain::UpdateState state() override { return domain::update_state::Idle{}; }
  std::string current_version() override { return "1.0.0"; }
  void choose(domain::UpdateChoice c) override { chosen.push_back(c); }
  std::vector<domain::UpdateChoice> chosen;
};

class LauncherActivateTest : public ActionsTest {
 protected:
  // Creates a real file, because the launcher reports an error for a path that does not exist and
  // then never runs the open program.
  fs::path touch(const std::string& name) {
    fs::path p = base_ / name;
    std::ofstream(p) << "x";
    return p;
  }
  std::vector<std::string> menu_labels() {
    std::vector<std::string> out;
    if (v().menu) {
      for (const auto& i : v().menu->items) out.push_back(i.label);
    }
    return out;
  }
  // Queries a text and not an empty field, so that callbacks on these rows have something to
  // record in the history. The assertion returns only from this helper; the calling test goes on.
  void open_actions() {
    write_plugin("act", kActions, "history = 5\n");
    open();
    query("x");
    ASSERT_EQ(rows_of("act").size(), 5u);
  }
  // Sets the focus after moving the selection and right before the key, so it is the value that
  // activate() sees. It counts from 1 over the row's buttons and toggles; without one, Enter runs
  // the row's primary action.
  void enter_on(const std::string& id, std::optional<unsigned> focus = std::nullopt) {
    select(index_of_id(id));
    with_view([&](LauncherView& lv, gui::Cx<LauncherView>&) { lv.widget_focus = focus; });
    press(Qt::Key_Return);
  }
  // Refers into the current list and relies on the widget row being the plugin's first. A re-query
  // brings new rows, so the tests call this again after settle() and do not keep the reference.
  const domain::widget::Row& widget_row() {
    return std::get<domain::widget::Row>(rows_of("act")[0]->widget.kind);
  }
};

TEST_F(LauncherActivateTest, EnterWithNoRowsOrDuringAHandOffDoesNothing) {
  open();
  ASSERT_TRUE(v().rows.empty());
  press(Qt::Key_Return);
  EXPECT_TRUE(window->visible());

  fixed->set({file_row(touch("a.txt"))});
  query("a");
  // The flag is set by hand with no task behind it, so nothing clears it and the Enter below is
  // sure to meet a hand-off in progress.
  with_view([](LauncherView& lv, gui::Cx<LauncherView>&) { lv.handing_off = true; });
  press(Qt::Key_Return);
  h.app.run_until_idle();
  EXPECT_TRUE(window->visible());
  EXPECT_TRUE(v().handing_off);
  EXPECT_TRUE(open_calls().empty());
}

TEST_F(LauncherActivateTest, WidgetElementsAndPrimaryActionsReachTheRealPlugin) {
  open_actions();
  ASSERT_TRUE(std::get<domain::widget::Toggle>(widget_row().children[1].kind).value);

  // The focused toggle is on: false goes to the plugin; the window stays.
  auto gen = v().generation;
  enter_on("widget", 2);
  // The rise by exactly one comes from the kickoff in on_widget_toggle. It is checked before
  // settle(), so it shows that the key press itself started the query.
  EXPECT_EQ(v().generation, gen + 1) << "re-queried";
  EXPECT_TRUE(window->visible()) << "even though the row does not keep open";
  settle();
  EXPECT_EQ(store("act", "on"), "0");
  EXPECT_FALSE(std::get<domain::widget::Toggle>(widget_row().children[1].kind).value);

  enter_on("widget", 1);
  settle();
  EXPECT_EQ(store("act", "clicks"), "1");
  EXPECT_EQ(std::get<domain::widget::Button>(widget_row().children[0].kind).label, "count 1")
      << "the re-query shows the button's new state";
  // Two Enters have gone to widget elements by now and neither ran the primary action, although
  // the row has one.
  EXPECT_TRUE(store("act", "primary").empty());

  // A focus past the widget's two elements runs the primary action.
  enter_on("widget", 3);
  // Polled, because the window is dismissed without waiting for the plugin's callback to finish.
  EXPECT_TRUE(plugins::testing::eventually([&] { return store("act", "primary") == "x"; }));
  EXPECT_FALSE(window->visible()) << "a callback on a row that does not keep open dismisses";
  // Three Enters but one record: presses on the button and the toggle do not pass through the call
  // history, only the primary action does.
  EXPECT_TRUE(plugins::testing::eventually([&] { return history->records() == 1; })) << "the call was recorded";
}

TEST_F(LauncherActivateTest, RowsWithoutActionsDismissUnlessTheyKeepOpen) {
  open_actions();
  auto gen = v().generation;
  enter_on("quiet");
  EXPECT_TRUE(window->visible());
  // Without actions there is nothing to re-query for, so a row that keeps open leaves the query
  // untouched as well.
  EXPECT_EQ(v().generation, gen) << "nothing happens";
  enter_on("leave");
  EXPECT_FALSE(window->visible());
}

TEST_F(LauncherActivateTest, ACallbackWithAnEmptyFieldRecordsNoCall) {
  // The row comes from the fixed source, so it is listed for an empty field too. What its callback
  // does is of no interest here, only whether the call is recorded.
  fixed->set({plugin_row("act", {{"act", {domain::invocation::Callback{"none"}}, "Run"}})});
  write_plugin("act", kActions, "history = 5\n");
  open();
  ASSERT_EQ(text(), "");
  select(index_of_id("act-row"));
  // Dismisses like any other callback but must leave no record, since the field is empty.
  press(Qt::Key_Return);
  EXPECT_FALSE(window->visible());
  activate(true);
  settle();
  query("y");
  select(index_of_id("act-row"));
  press(Qt::Key_Return);
  // Waits for at least one record and then checks for exactly one. Had the first Enter been
  // recorded too, the count would be 2.
  ASSERT_TRUE(plugins::testing::eventually([&] { return history->records() >= 1; }));
  EXPECT_EQ(history->records(), 1u) << "only the call with a text was recorded";
}

TEST_F(LauncherActivateTest, CompletionsMoveTheNavigationDepth) {
  open();
  struct Case {
    const char* now;
    const char* completion;
    int depth;
  };
  // The fourth case differs only in outer spaces, which are trimmed before comparing, so the depth
  // stays. In the last, "a" is a prefix of the longer completion, which counts as one level down.
  const std::vector<Case> cases = {
      {"sett", "settings ", 1},           {"settings wifi", "settings ", -1}, {"abc", "xyz", 0},
      {" settings ", "settings", 0},      {"a", "a\tb\nc", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    query(c.now);
    // Reset after the query, so each case starts from 0 and its expected depth is the change made
    // by that one completion.
    with_view([&](LauncherView& lv, gui::Cx<LauncherView>&) { lv.nav_depth = 0; });
    auto gen = v().generation;
    with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
      // No plugin named "p" is loaded and none is needed: a completion changes only the field, the
      // depth and the query.
      EXPECT_TRUE(lv.invoke_plugin_action("p", domain::invocation::Complete{c.completion}, *window, cx));
    });
    EXPECT_EQ(v().nav_depth, c.depth);
    EXPECT_EQ(v().generation, gen + 1) << "a completion always re-queries";
    settle();
  }
  // The field holds the text of the last case, "a\tb\nc", with its tab and its line break each
  // turned into a space.
  EXPECT_EQ(text(), "a b c") << "the field's own clean-up of a completion text";
}

TEST_F(LauncherActivateTest, UpdateChoicesNotesDismissesCheckDoesNot) {
  auto updates = std::make_shared<RecordingUpdates>();
  update_host = updates;
  fixed->set({plugin_row("updates", {{"updates", {domain::invocation::Update{domain::UpdateChoice::Check}}, "Check"},
                                     {"updates", {domain::invocation::Update{domain::UpdateChoice::Notes}}, "Notes"}})});
  open();
  query("u");
  // Enter runs the first action, Check. An update invocation reports itself as settled, so
  // activate() does not dismiss even though the row does not keep open.
  press(Qt::Key_Return);
  EXPECT_TRUE(window->visible());
  // The menu lists the row's actions in order, so the digit 2 picks Notes, the one choice that
  // dismisses.
  press(Qt::Key_K, Qt::ControlModifier);
  type('2');
  EXPECT_FALSE(window->visible());
  EXPECT_EQ(updates->chosen,
            (std::vector<domain::UpdateChoice>{domain::UpdateChoice::Check, domain::UpdateChoice::Notes}));
}

TEST_F(LauncherActivateTest, FolderPickerPassesEveryChosenFolderAndNothingWhenCancelled) {
  open_actions();
  // The pick row has no actions, only a button that asks for folders. With the focus on that
  // button, Enter opens the dialog and does not dismiss the launcher.
  enter_on("pick", 1);
  ASSERT_TRUE(h.prompt->waiting());
  EXPECT_TRUE(v().picking_folders);
  const auto& asked = h.prompt->asked.back();
  EXPECT_FALSE(asked.files);
  EXPECT_TRUE(asked.directories);
  EXPECT_TRUE(asked.multiple);
  EXPECT_EQ(asked.accept_label, "Add");
  // Sends the deactivation that a real dialog causes when it takes the focus; picking_folders must
  // hold the window open through it.
  activate(false);
  EXPECT_TRUE(window->visible()) << "the picker's focus does not dismiss";

  auto gen = v().generation;
  // An empty optional is the answer of a cancelled dialog. The plugin is not called, yet the view
  // re-queries.
  h.prompt->answer(std::optional<std::vector<fs::path>>{});
  h.app.run_until_idle();
  EXPECT_FALSE(v().picking_folders);
  EXPECT_EQ(v().generation, gen + 1) << "a cancelled picker re-queries";
  settle();

  enter_on("pick", 1);
  ASSERT_TRUE(h.prompt->waiting());
  // Both folders arrive in one call. The script joins them with a comma, so two separate calls
  // would leave only the last folder in the store.
  h.prompt->answer(std::optional<std::vector<fs::path>>{{base_ / "one", base_ / "two"}});
  h.app.run_until_idle();
  EXPECT_TRUE(plugins::testing::eventually([&] { return !store("act", "picked").empty(); }));
  EXPECT_EQ(store("act", "picked"), (base_ / "one").string() + "," + (base_ / "two").string())
      << "only the second picking reached the plugin, with both folders";
}

TEST_F(LauncherActivateTest, AFailedOpenAlertsAndKeepsTheWindowAndTheSelection) {
  fs::path missing = base_ / "missing.txt";
  // The scores put the existing file first and the missing one second, so a single Down selects
  // index 1. That is not the default selection, which makes the later check that it was kept
  // meaningful.
  fixed->set({file_row(touch("here.txt"), 0.9f), file_row(missing, 0.5f)});
  open();
  log::Capture logs;
  press(Qt::Key_Down);
  ASSERT_EQ(v().selected, 1u);
  press(Qt::Key_Return);
  // hand_off() sets the flag during the key press itself, so this wait cannot pass before the
  // hand-off has started.
  ASSERT_TRUE(wait([&] { return !v().handing_off; }));
  auto failed = logs.find("handoff to the OS failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("what")->value, "missing.txt");
  // The toast gets its own wait because the alert travels through the broadcast and may reach the
  // view after the flag is cleared.
  ASSERT_TRUE(wait([&] { return !v().toasts.empty(); }));
  EXPECT_EQ(v().toasts[0].alert.source, "open");
  const auto* e = std::get_if<domain::alert::Error>(&v().toasts[0].alert.kind);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->message.starts_with("could not open missing.txt: not found: ")) << e->message;
  EXPECT_TRUE(window->visible());
  EXPECT_EQ(v().selected, 1u);
  // The failure comes before the open program is run, so its log stays empty.
  EXPECT_TRUE(open_calls().empty());
}

TEST_F(LauncherActivateTest, OpeningRecordsTheLaunchAndRevealingDoesNot) {
  fs::path f = touch("doc.txt");
  fixed->set({file_row(f)});
  open();
  query("d");
  press(Qt::Key_K, Qt::ControlModifier);
  ASSERT_EQ(menu_labels(), (std::vector<std::string>{"Open doc.txt", "Open folder", "Copy path"}));
  // The second item, "Open folder", is a reveal and not an open.
  type('2');
  ASSERT_TRUE(wait([&] { return !window->visible(); }));
  ASSERT_TRUE(wait([&] { return !v().handing_off; }));
  ASSERT_TRUE(wait([&] { return open_calls().size() == 1; }));
  // The recording script prints a space after every argument, hence the one at the end of the
  // line.
  ASSERT_EQ(open_calls(), std::vector<std::string>{"-R " + f.string() + " "});
  // The fixture returns -1 when the store cannot be read, so 0 also shows that the lookup worked
  // and found no usage.
  EXPECT_EQ(boost(domain::UsageKind::File, f.string()), 0.0f) << "revealing changes no usage";

  window->show();
  activate(true);
  settle();
  press(Qt::Key_Return);
  // A resident launcher is dismissed before the usage is written, so the window being hidden says
  // nothing about the record. The boost is therefore waited for separately below.
  ASSERT_TRUE(wait([&] { return !window->visible(); })) << "a resident launcher is dismissed";
  EXPECT_TRUE(wait([&] { return boost(domain::UsageKind::File, f.string()) > 0; })) << "and the launch is recorded";
  EXPECT_TRUE(wait([&] { return open_calls().size() == 2; }));
}

TEST_F(LauncherActivateTest, ALauncherThatIsNotResidentRecordsFirstThenQuits) {
  fs::path app = base_ / "Mail.app";
  // The bundle folder must exist, or the open would fail and the launcher would stay up without
  // quitting.
  fs::create_directories(app);
  auto row = app_row(app, "Mail");
  // Takes the key from the row's own id, the same value run_handoff records under, and not from
  // the path or the display name.
  const std::string key = std::get<domain::Application>(row.item).id.to_string();
  fixed->set({row});
  std::optional<float> boost_at_quit;
  // Reads the boost inside the quit handler, at the very moment that matters. Reading it after the
  // quit would not show that the record came first.
  h.app.on_quit([&] {
    boost_at_quit = boost(domain::UsageKind::App, key);
    return gui::Completion::ready();
  });
  open(false);
  press(Qt::Key_Return);
  ASSERT_TRUE(wait([&] { return boost_at_quit.has_value(); }));
  EXPECT_GT(*boost_at_quit, 0.0f) << "the launch was recorded before the quit";
}

TEST_F(LauncherActivateTest, ClicksActivateRankedRowsOnly) {
  fs::path f = touch("c.txt");
  auto answer = plugin_row("ans", {{"ans", {domain::invocation::Command{"go"}}, "Go"}});
  // An unranked plugin row is an answer row. It is still drawn and can be found by its path, but
  // clicking it must not run its command.
  std::get<domain::PluginRow>(answer.item).ranked = false;
  const auto file = file_row(f);
  fixed->set({file, answer});
  open();
  query("c");
  // Rebuilds the element id from the row's identity. An id taken from the list position would not
  // tell the two rows apart once the order changes.
  auto id = [](const domain::RankedResult& r) { return gui::ElementId("row", row_identity(r)); };
  ASSERT_TRUE(click({"launcher", "results", id(answer)}));
  EXPECT_TRUE(window->visible()) << "a click on an answer row does nothing";
  ASSERT_TRUE(click({"launcher", "results", id(file)}));
  ASSERT_TRUE(wait([&] { return open_calls().size() == 1; })) << "a click on a ranked row activates it";

  // A row that left the list between the frame and the click.
  window->show();
  activate(true);
  settle();
  frame();
  auto b = window->bounds_of({"launcher", "results", id(file)});
  ASSERT_TRUE(b);
  // Delivers an empty batch under the current generation, so the file leaves the list while the
  // last drawn frame still shows it. The mouse events below are sent by hand because click() would
  // draw a new frame first, and the row would be gone from that one too.
  with_view([&](LauncherView& lv, gui::Cx<LauncherView>& cx) {
    lv.store_delivery(lv.generation, {domain::ResultBatch{"fixed", {}}}, cx);
  });
  log::Capture logs;
  QPointF p(b->x + b->w / 2, b->y + b->h / 2);
  // Moves the test clock on so that this press is a new click and not the second half of a double
  // click.
  h.clock->advance(2s);
  for (auto t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    Qt::MouseButtons held = t == QEvent::MouseButtonPress ? Qt::MouseButtons(Qt::LeftButton) : Qt::NoButton;
    QMouseEvent e(t, p, qw()->mapToGlobal(p), Qt::LeftButton, held, {});
    QCoreApplication::sendEvent(qw(), &e);
  }
  h.app.run_until_idle();
  EXPECT_EQ(logs.find("clicked item no longer listed; ignoring click").size(), 1u);
  EXPECT_TRUE(window->visible());
  // Still the one call from the earlier click on the file.
  EXPECT_EQ(open_calls().size(), 1u);
}

// --- The action menu and the badge

TEST_F(LauncherActivateTest, FileMenuWithoutAPreviewerHasThreeItems) {
  fixed->set({file_row(touch("a.txt"))});
  open();
  press(Qt::Key_K, Qt::ControlModifier);
  EXPECT_EQ(menu_labels(), (std::vector<std::string>{"Open a.txt", "Open folder", "Copy path"}));
}

TEST_F(LauncherActivateTest, FileMenuWithAPreviewerEndsWithQuickLook) {
  // Must be set before open(), which hands the previewer to the window before it creates the view.
  preview = std::make_shared<FakePreview>();
  fixed->set({file_row(touch("a.txt"))});
  open();
  ASSERT_TRUE(v().can_preview);
  press(Qt::Key_K, Qt::ControlModifier);
  EXPECT_EQ(menu_labels(), (std::vector<std::string>{"Open a.txt", "Open folder", "Copy path", "Quick Look"}));
}

TEST_F(LauncherActivateTest, PinItemsFollowThePinsInConfigToml) {
  write_plugin("act", kActions, "history = 5\n");
  open();
  // Pins the query "x" for the plugin, the same text queried next, so the row's menu offers to
  // unpin it.
  registry_->toggle_pin("act", "x");
  query("x");
  select(index_of_id("kept"));
  press(Qt::Key_K, Qt::ControlModifier);
  EXPECT_EQ(menu_labels(), (std::vector<std::string>{"Kept", "Unpin from home"}))
      << "a pinned query shows no plugin-level item";

  // The second item is "Unpin from home".
  type('2');
  EXPECT_TRUE(window->visible()) << "pinning keeps the window";
  ASSERT_TRUE(plugins::testing::eventually([&] { return !registry_->is_pinned("act", "x"); }));
  auto toml = [&] {
    std::ifstream in(base_ / "config.toml");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // Looks for the quoted query, so an x inside some other word of the file does not count.
  EXPECT_EQ(toml().find("\"x\""), std::string::npos) << toml();
  h.app.run_until_idle();
  press(Qt::Key_K, Qt::ControlModifier);
  // With the query no longer pinned, the menu offers to pin either this query or the plugin as a
  // whole; the digit 3 below takes the plugin.
  EXPECT_EQ(menu_labels(), (std::vector<std::string>{"Kept", "Pin “x” to home", "Pin act to home"}));
  type('3');
  ASSERT_TRUE(plugins::testing::eventually([&] { return registry_->is_pinned("act", ""); }));
  EXPECT_NE(toml().find("pinned"), std::string::npos) << toml();
}

TEST_F(LauncherActivateTest, APluginRowWithoutAQueryOffersOnlyThePluginPin) {
  // The row carries no query of its own, so there is no text to pin and just the item for the
  // whole plugin follows its action.
  fixed->set({plugin_row("p", {{"p", {domain::invocation::Command{"go"}}, "Go"}})});
  open();
  ASSERT_EQ(text(), "");
  press(Qt::Key_K, Qt::ControlModifier);
  EXPECT_EQ(menu_labels(), (std::vector<std::string>{"Go", "Pin p to home"}));
}

TEST_F(LauncherActivateTest, AMenuCallbackDismissesEvenARowThatKeepsOpen) {
  open_actions();
  select(index_of_id("kept"));
  press(Qt::Key_Return);
  EXPECT_TRUE(window->visible()) << "Enter on it keeps the window";
  // Enter re-queried the row that keeps open, so the new rows must be in before the row is looked
  // up and selected again.
  settle();
  select(index_of_id("kept"));
  press(Qt::Key_K, Qt::ControlModifier);
  type('1');
  EXPECT_FALSE(window->visible()) << "the same callback from the menu dismisses";
  // One x from Enter and one from the menu: both ran the callback, and they differ only in what
  // happens to the window.
  EXPECT_TRUE(plugins::testing::eventually([&] { return store("act", "kept") == "xx"; }));
}

// Without a running clipboard manager the copy lasts only as long as the
// process; so the launcher never ends it itself, it quits through the app,
// after the copy.
TEST_F(LauncherActivateTest, CopyPathWritesTheFullPathAndThenQuitsThroughTheApp) {
  fs::path f = touch("deep name.txt");
  fixed->set({file_row(f)});
  // The outer optional tells whether the quit handler ran, the inner one what the clipboard held
  // at that moment, so a quit with an empty clipboard is not mistaken for no quit.
  std::optional<std::optional<std::string>> clipboard_at_quit;
  h.app.on_quit([&] {
    clipboard_at_quit = h.clipboard->read_text();
    return gui::Completion::ready();
  });
  // Not resident, so the dismissal after the copy quits the app.
  open(false);
  press(Qt::Key_K, Qt::ControlModifier);
  type('3');
  ASSERT_TRUE(clipboard_at_quit.has_value()) << "the app's quit ran";
  EXPECT_EQ(*clipboard_at_quit, std::optional<std::string>(f.string())) << "the full path, before the quit";
}

TEST(LauncherBadge, LabelCutAndSuffix) {
  // The last two characters take two bytes each, so this text is 28 characters but 30 bytes long.
  // A limit counted in bytes would cut it, and the first case would fail.
  const std::string s28 = "abcdefghijklmnopqrstuvwxyzäö";  // 28 scalar values
  ASSERT_EQ(text::count_chars(s28), 28u);
  struct Case {
    std::string label, suffix, want;
  };
  // A label of 28 characters stays whole, while one of 29 keeps its first 28 and gets an ellipsis.
  // The suffix follows after two spaces and does not count towards the limit; with no suffix the
  // spaces are left out too.
  const std::vector<Case> cases = {
      {s28, "↵", s28 + "  ↵"},
      {s28 + "ü", "↵", s28 + "…  ↵"},
      {"Open a.txt", "", "Open a.txt"},
      {"Actions", "⇥", "Actions  ⇥"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(launcher::badge_label(c.label, c.suffix), c.want);
  }
}

TEST_F(LauncherActivateTest, BadgeNamesWhatEnterDoes) {
  fs::path app = base_ / "Mail.app";
  // The application and both plugin rows score 0.9 and the file 0.8, so the file comes last in the
  // list although it is given second. Row "q" has no actions, which is why its badge points to the
  // action menu.
  fixed->set({app_row(app, "Mail", 0.9f), file_row(touch("a.txt"), 0.8f),
              plugin_row("p", {{"p", {domain::invocation::Command{"go"}}, "Go now"}}), plugin_row("q", {})});
  theme.enter_hint = "";
  open();
  std::vector<std::string> badges;
  for (std::size_t i = 0; i < v().rows.size(); ++i) {
    select(i);
    badges.push_back(v().badge_text().value_or("<none>"));
  }
  EXPECT_EQ(badges, (std::vector<std::string>{"Launch Mail", "Go now", "Actions  ⇥", "Open a.txt"}));
  // There are four rows, so index 9 lies past the end, and the badge must be absent and not read
  // beyond the list.
  with_view([](LauncherView& lv, gui::Cx<LauncherView>&) { lv.selected = 9; });
  EXPECT_FALSE(v().badge_text());
}

}  // namespace
}  // namespace tarvell::ui::views
