// The query field with real fonts (QtTextSystem), headless:
// - one keystroke into a field that holds 4,000 bytes of words, or 4 KiB of
//   one word without spaces, or 4 KiB of Hebrew, from the key event to the
//   painted field (edit, event to the root view, a newly shaped line,
//   prepaint and paint). Goal: under 1 ms on one core in each.
// - one frame of an unchanged 20-character field.
#include "gui/gui.h"
#include "ui/views/query_input.h"

#include <QGuiApplication>
#include <QPainter>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace tarvell;
using namespace tarvell::gui;
using ui::views::QueryInput;
using ui::views::QueryInputEvent;

// The launcher's shape in small: a root with the focus, a query row, and an
// edit handler that reads the text at once.
struct Root {
  FocusHandle focus;
  Entity<QueryInput> field;
  Subscription sub;
  size_t seen = 0;
  Element render(Window& w, Cx<Root>&) {
    return div().size_full().track_focus(focus).text_color(Rgba{0.95f, 0.95f, 0.95f, 1}).child(
        div().flex_row().h(56).pad_x(16).child(w.view(field)));
  }
};

struct Fixture {
  App app{App::Options{.clock = std::make_shared<ManualClock>(),
                       .clipboard = std::make_shared<MemoryClipboard>(),
                       .open_url = {},
                       .quit = [] {},
                       .image_limits = {}}};
  std::unique_ptr<Window> window;
  Entity<Root> root;
  QImage img{750, 56, QImage::Format_ARGB32_Premultiplied};

  Fixture() {
    Window::Options o;
    o.size = {750, 56};
    window = std::make_unique<Window>(app, nullptr, o);
    auto theme = std::make_shared<const ui::Theme>(ui::Theme::dark());
    root = app.new_entity<Root>([&](Cx<Root>& cx) {
      Root r;
      r.focus = cx.focus_handle();
      r.field = ui::views::new_query_input(cx.app(), r.focus, theme);
      r.sub = cx.subscribe<QueryInputEvent>(r.field, [](Root& s, const QueryInputEvent&, Cx<Root>& c) {
        s.seen += s.field.read().text().size();
        (void)c;
      });
      return r;
    });
    window->set_root(root);
    window->focus(root.read().focus);
    window->set_active(true);
    draw();
  }
  void set_text(const std::string& t) {
    root.read().field.update(app, [&](QueryInput& q, Cx<QueryInput>& cx) { q.set_text_silent(t, cx); });
  }
  void draw() {
    app.run_until_idle();
    QPainter p(&img);
    window->draw(p);
  }
};

// Texts that no earlier round shaped: the round number is in every group.
enum class Kind { Words, NoSpaces, Hebrew };

// `room`: bytes left free of the field's 4,096, so that the keystroke fits.
std::string fresh_text(uint64_t round, Kind kind = Kind::Words, size_t room = 1) {
  const std::string tag = std::to_string(round);
  std::string text;
  const size_t size = kind == Kind::Words ? 4000 : 4096 - room;
  while (text.size() < size) {
    switch (kind) {
      case Kind::Words: text += tag + " lorem ipsum dolor "; break;
      case Kind::NoSpaces: text += tag + "loremipsumdolorsitamet"; break;
      case Kind::Hebrew: text += tag + " \u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd "; break;
    }
  }
  size_t cut = size;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

void keystroke_into(benchmark::State& state, Kind kind, std::string typed) {
  Fixture f;
  const KeyDownEvent key{Keystroke{{}, typed, typed}, false};
  uint64_t round = 0;
  size_t want = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = fresh_text(round++, kind, typed.size());
    want = text.size() + typed.size();
    f.set_text(text);
    f.draw();  // the frame before the keystroke
    state.ResumeTiming();
    f.window->dispatch_key_down(key);
    QPainter p(&f.img);
    f.window->draw(p);
  }
  if (f.root.read().field.read().text().size() != want) state.SkipWithError("the keystroke was not typed");
}

void BM_KeystrokeInto4000Bytes(benchmark::State& state) { keystroke_into(state, Kind::Words, "x"); }
BENCHMARK(BM_KeystrokeInto4000Bytes)->Unit(benchmark::kMicrosecond);

void BM_KeystrokeInto4KiBWithoutSpaces(benchmark::State& state) { keystroke_into(state, Kind::NoSpaces, "x"); }
BENCHMARK(BM_KeystrokeInto4KiBWithoutSpaces)->Unit(benchmark::kMicrosecond);

void BM_KeystrokeInto4KiBOfHebrew(benchmark::State& state) {
  keystroke_into(state, Kind::Hebrew, "\u05e9");  // shin
}
BENCHMARK(BM_KeystrokeInto4KiBOfHebrew)->Unit(benchmark::kMicrosecond);

// For comparison: a whole new 4,000-byte text (a paste), every piece of the line shaped cold.
void BM_New4000ByteText(benchmark::State& state) {
  Fixture f;
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = fresh_text(round++);
    state.ResumeTiming();
    f.set_text(text);
    QPainter p(&f.img);
    f.window->draw(p);
  }
}
BENCHMARK(BM_New4000ByteText)->Unit(benchmark::kMicrosecond);

void BM_FrameOfAnUnchanged20CharField(benchmark::State& state) {
  Fixture f;
  f.set_text("weather in lisbon 20");
  f.draw();
  for (auto _ : state) {
    QPainter p(&f.img);
    f.window->draw(p);
  }
}
BENCHMARK(BM_FrameOfAnUnchanged20CharField)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
