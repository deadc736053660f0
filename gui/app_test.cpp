/*
 * Drives an App through a test harness: entities, events, windows, tasks, key bindings, the
 * clipboard and quitting. Entities are made by the app, changed inside update and looked at
 * through read, so a check placed inside an update pins what must not have happened yet. Renders
 * and timers wait until a test runs the app to idle or runs its executor, and time moves when the
 * test advances the clock, so the order of those calls decides the outcome. The quit tests build
 * their own App in order to count how often the loop ends.
 */
#include "gui/app.h"

#include "gui/test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvell::gui {
namespace {

using namespace std::chrono_literals;
using testing::Harness;

struct Edited {
  int n;
};

struct Field {
  int value = 0;
  // Raises value before emitting, so two edits of a fresh Field carry 1 and then 2. The event
  // holds its own copy of the number, which a later edit can't change.
  void edit(Cx<Field>& cx) {
    ++value;
    cx.emit(Edited{value});
    cx.notify();
  }
};

struct Owner {
  Entity<Field> field;
  std::vector<std::string> log;
  Subscription sub;
  Element render(Window&, Cx<Owner>&) { return div().id("root").size_full(); }
};

TEST(AppTest, EventsArriveAfterTheEmittingUpdateInAFreshUpdate) {
  Harness h;
  auto field = h.app.new_entity<Field>([](Cx<Field>&) { return Field{}; });
  auto owner = h.app.new_entity<Owner>([&](Cx<Owner>& cx) {
    Owner o;
    o.field = field;
    // The subscription is stored in the Owner so that it lives as long as the Owner does. The
    // handler receives the Owner as self; a captured reference to o would dangle once this builder
    // returns.
    o.sub = cx.subscribe<Edited>(field, [](Owner& self, const Edited& e, Cx<Owner>&) {
      // The field's update is over: reading it here is allowed.
      self.log.push_back("edited " + std::to_string(e.n));
    });
    return o;
  });
  field.update(h.app, [&](Field& f, Cx<Field>& cx) {
    f.edit(cx);
    f.edit(cx);
    EXPECT_TRUE(owner.read().log.empty());  // not delivered inside the emitting update
  });
  // Both events have arrived by the time update returns, with no idle run, in the order of
  // emission and not merged into one.
  EXPECT_EQ(owner.read().log, (std::vector<std::string>{"edited 1", "edited 2"}));
}

TEST(AppTest, DroppedSubscriptionAndDroppedEntityStopDelivery) {
  Harness h;
  auto field = h.app.new_entity<Field>([](Cx<Field>&) { return Field{}; });
  int seen = 0;
  // The count is kept in a local of the test and not in the Watcher, so it can still be read once
  // the watcher is gone.
  struct Watcher {
    Subscription sub;
  };
  auto watcher = h.app.new_entity<Watcher>([&](Cx<Watcher>& cx) {
    return Watcher{cx.subscribe<Edited>(field, [&](Watcher&, const Edited&, Cx<Watcher>&) { ++seen; })};
  });
  field.update(h.app, [](Field& f, Cx<Field>& cx) { f.edit(cx); });
  EXPECT_EQ(seen, 1);
  watcher = {};  // the entity and its subscription go
  // The field is still alive and emits again; a count of 2 would mean the handler had outlived its
  // watcher.
  field.update(h.app, [](Field& f, Cx<Field>& cx) { f.edit(cx); });
  EXPECT_EQ(seen, 1);
}

TEST(AppTest, WeakUpdateFailsOnceTheEntityIsGone) {
  Harness h;
  auto e = h.app.new_entity<Field>([](Cx<Field>&) { return Field{}; });
  auto weak = e.downgrade();
  EXPECT_TRUE(weak.update(h.app, [](Field& f, Cx<Field>&) { f.value = 5; }));
  // This was the one strong handle; the weak one does not keep the entity alive, and its update
  // then returns false.
  e = {};
  EXPECT_FALSE(weak.update(h.app, [](Field& f, Cx<Field>&) { f.value = 6; }));
}

TEST(AppTest, NotifyRendersOncePerFrameOnlyForWindowsThatRenderTheEntity) {
  Harness h;
  struct Counter {
    int renders = 0;
    Element render(Window&, Cx<Counter>&) {
      ++renders;
      return div().size_full();
    }
  };
  auto a = h.app.new_entity<Counter>([](Cx<Counter>&) { return Counter{}; });
  auto b = h.app.new_entity<Counter>([](Cx<Counter>&) { return Counter{}; });
  Window wa(h.app, nullptr), wb(h.app, nullptr);
  wa.set_root(a);
  wb.set_root(b);
  // The first idle run draws each window once, which gives the baseline of 1 for both counters.
  h.app.run_until_idle();
  EXPECT_EQ(a.read().renders, 1);
  EXPECT_EQ(b.read().renders, 1);
  // Two notifies before the next idle run cost one render: a goes from 1 to 2, and b, shown only
  // in the other window, stays at 1.
  a.update(h.app, [](Counter&, Cx<Counter>& cx) {
    cx.notify();
    cx.notify();
  });
  h.app.run_until_idle();
  EXPECT_EQ(a.read().renders, 2);
  EXPECT_EQ(b.read().renders, 1);
}

TEST(AppTest, SpawnedTaskHoldsTheViewWeakly) {
  Harness h;
  struct View {
    int ticks = 0;
    TaskHandle task;
  };
  auto v = h.app.new_entity<View>([](Cx<View>&) { return View{}; });
  v.update(h.app, [](View& self, Cx<View>& cx) {
    // The lambda captures nothing. What it needs comes as parameters, which are kept in the
    // coroutine frame across each co_await, whereas captures would live in the lambda object. A
    // strong handle here would form a cycle with the task stored in the view.
    self.task = cx.spawn([](WeakEntity<View> me, AsyncCx acx) -> Task<void> {
      for (;;) {
        co_await timer(33ms);
        if (!me.update(acx.app(), [](View& s, Cx<View>&) { ++s.ticks; })) co_return;
      }
    });
  });
  // Lets the task reach its first timer before the clock moves, so each advance of 33 ms then
  // yields one tick.
  h.app.run_until_idle();
  h.clock->advance(33ms);
  h.app.run_until_idle();
  h.clock->advance(33ms);
  h.app.run_until_idle();
  EXPECT_EQ(v.read().ticks, 2);
  v = {};  // the view, its handle and so the task go
  h.clock->advance(33ms);
  h.app.run_until_idle();
  EXPECT_EQ(h.app.executor().pending_timers(), 0u);
}

TEST(AppTest, WindowActivationObserversRunAsUpdates) {
  Harness h;
  struct View {
    std::vector<bool> seen;
    Subscription sub;
    Element render(Window&, Cx<View>&) { return div(); }
  };
  Window w(h.app, nullptr);
  auto v = h.app.new_entity<View>([&](Cx<View>& cx) {
    View o;
    o.sub = cx.observe_window_activation(w, [](View& s, bool active, Window&, Cx<View>&) { s.seen.push_back(active); });
    return o;
  });
  // Three calls leave two entries, because setting a window active that already is changes
  // nothing.
  w.set_active(true);
  w.set_active(true);
  w.set_active(false);
  EXPECT_EQ(v.read().seen, (std::vector<bool>{true, false}));
}

TEST(AppTest, KeyBindingsSkipUnreadableTextAndMatchContexts) {
  Harness h;
  h.app.register_action("tarvell::TogglePreview");
  std::vector<KeyBinding> bs{{"cmd-y", "tarvell::TogglePreview", std::nullopt},
                             {"ctrl-space", "tarvell::TogglePreview", std::nullopt},
                             {"hyper-q", "x", std::nullopt},
                             {"", "x", std::nullopt},
                             {"escape", "close", std::string("Launcher")}};
  // Three of the five bindings are found again below, so the 2 returned counts those left out, not
  // those taken.
  EXPECT_EQ(h.app.bind_keys(bs), 2u);
  auto keys = h.app.bindings_for_action("tarvell::TogglePreview");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].text(), "cmd-y");
  EXPECT_EQ(keys[1].text(), "ctrl-space");
  auto esc = *parse_keystroke("escape");
  std::vector<std::string> none, launcher{"Launcher"};
  EXPECT_FALSE(h.app.match_binding(esc, none));
  EXPECT_EQ(h.app.match_binding(esc, launcher), "close");
  h.app.clear_key_bindings();
  EXPECT_TRUE(h.app.bindings_for_action("tarvell::TogglePreview").empty());
}

TEST(AppTest, ClipboardAndOpenUrlGoThroughTheirServices) {
  Harness h;
  EXPECT_FALSE(h.app.read_clipboard_text());
  h.app.write_clipboard_text("/tmp/a b.txt");
  EXPECT_EQ(h.app.read_clipboard_text(), "/tmp/a b.txt");
  h.app.open_url("https://example.org");
  EXPECT_EQ(h.opened, std::vector<std::string>{"https://example.org"});
}

TEST(AppTest, SystemClipboardRoundTrips) {
  QtClipboard cb;
  cb.write_text("tarvell clip");
  EXPECT_EQ(cb.read_text(), "tarvell clip");
}

}  // namespace
}  // namespace tarvell::gui

namespace tarvell::gui {
namespace {

// Members are initialised in declaration order, so clock and loop_ended must stand before app,
// whose options use them. The quit callback captures this, so the harness must stay where it was
// built.
struct QuitHarness {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  int loop_ended = 0;
  App app{App::Options{.clock = clock,
                       .clipboard = std::make_shared<MemoryClipboard>(),
                       .open_url = {},
                       .quit = [this] { ++loop_ended; },
                       .image_limits = {}}};
};

TEST(QuitTest, HooksRunInOrderAndAPendingCompletionIsGivenUpAfter200Ms) {
  QuitHarness h;
  std::vector<std::string> order;
  Completion never;
  h.app.on_quit([&] {
    order.push_back("agent");
    return never;
  });
  h.app.on_quit([&] {
    order.push_back("shell");
    return Completion::ready();
  });
  h.app.quit();
  h.app.quit();  // a second quit does nothing
  EXPECT_EQ(order, (std::vector<std::string>{"agent", "shell"}));
  h.app.executor().run_ready();
  EXPECT_EQ(h.loop_ended, 0);
  // One millisecond short of kQuitWait the loop still runs, and the next one ends it: the limit
  // itself counts as elapsed.
  h.clock->advance(App::kQuitWait - std::chrono::milliseconds(1));
  h.app.executor().run_ready();
  EXPECT_EQ(h.loop_ended, 0);
  h.clock->advance(std::chrono::milliseconds(1));
  h.app.executor().run_ready();
  EXPECT_EQ(h.loop_ended, 1);
  never.complete();  // too late: changes nothing
  h.app.executor().run_ready();
  EXPECT_EQ(h.loop_ended, 1);
}

TEST(QuitTest, CompletionsFinishedOnAnotherThreadEndTheLoopAtOnce) {
  QuitHarness h;
  Completion a, b;
  h.app.on_quit([&] { return a; });
  h.app.on_quit([&] { return b; });
  h.app.quit();
  std::thread([&] {
    b.complete();
    a.complete();
  }).join();
  // The manual clock is not advanced here, so the quit wait can't be what ends the loop. The 60
  // seconds merely bound a failing run.
  EXPECT_TRUE(h.app.executor().run_until([&] { return h.loop_ended == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(h.app.executor().pending_timers(), 0u);
}

TEST(QuitTest, WithoutHooksTheLoopEndsAtOnce) {
  QuitHarness h;
  h.app.quit();
  // No executor run is needed: without hooks the quit callback runs inside quit itself.
  EXPECT_EQ(h.loop_ended, 1);
}

}  // namespace
}  // namespace tarvell::gui
