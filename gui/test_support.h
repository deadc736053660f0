#pragma once
// Shared by the layer's tests: an app on a manual clock and a view built from a function.
#include "gui/gui.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace tarvell::gui::testing {

// An encoded w x h PNG of one colour.
inline std::shared_ptr<const std::vector<uint8_t>> png(int w, int h, QColor c) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(c);
  QByteArray out;
  QBuffer b(&out);
  b.open(QIODevice::WriteOnly);
  img.save(&b, "PNG");
  return std::make_shared<const std::vector<uint8_t>>(out.begin(), out.end());
}

// Runs Qt's events and the app's ready work until `pred` holds, under a
// generous deadline; the app's clock stays where it is.
inline bool process_until(App& app, const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents();
    app.run_until_idle();
    if (pred()) return true;
    std::this_thread::yield();
  }
  return false;
}

// A fresh folder of the running test's own, removed with it.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& prefix) {
    path = std::filesystem::temp_directory_path() /
           (prefix + "-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    auto p = path / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

struct FnView {
  std::function<Element(Window&)> build;
  Element render(Window& w, Cx<FnView>&) { return build(w); }
};

// A path prompt the test answers: each prompt is kept until `answer`.
class ScriptedPathPrompt final : public PathPrompt {
 public:
  void prompt(PathPromptOptions o, std::function<void(PathPromptResult)> done) override {
    asked.push_back(o);
    pending_.push_back(std::move(done));
  }
  bool waiting() const { return !pending_.empty(); }
  // Answers the oldest open prompt.
  void answer(PathPromptResult r) {
    auto done = std::move(pending_.front());
    pending_.erase(pending_.begin());
    done(std::move(r));
  }
  std::vector<PathPromptOptions> asked;

 private:
  std::vector<std::function<void(PathPromptResult)>> pending_;
};

struct Harness {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
  std::shared_ptr<ScriptedPathPrompt> prompt = std::make_shared<ScriptedPathPrompt>();
  std::vector<std::string> opened;
  App app;
  explicit Harness(bool fake_text = true)
      : app(App::Options{.clock = clock,
                         .clipboard = clipboard,
                         .open_url = [this](const std::string& u) { opened.push_back(u); },
                         .quit = [] {},
                         .path_prompt = prompt,
                         .image_limits = {}}) {
    if (fake_text) app.set_text_system(std::make_unique<FakeTextSystem>());
  }
  // A headless window of the given size showing `build`.
  std::unique_ptr<Window> headless(Size size, std::function<Element(Window&)> build) {
    Window::Options o;
    o.size = size;
    auto w = std::make_unique<Window>(app, nullptr, o);
    show(*w, std::move(build));
    return w;
  }
  // A real Qt window (offscreen platform) of the given size.
  std::unique_ptr<Window> qt(Size size, std::function<Element(Window&)> build) {
    Window::Options o;
    o.size = size;
    auto w = open_qt_window(app, o);
    show(*w, std::move(build));
    return w;
  }
  Entity<FnView> show(Window& w, std::function<Element(Window&)> build) {
    view = app.new_entity<FnView>([&](Cx<FnView>&) { return FnView{std::move(build)}; });
    w.set_root(view);
    return view;
  }
  Entity<FnView> view;
};

}  // namespace tarvell::gui::testing
