#pragma once
// Shared by the row and widget tests: the launcher's lent caches, a real Qt
// window in the offscreen platform, and lookups in the drawn tree.
#include "gui/host.h"
#include "gui/test_support.h"
#include "ui/icons.h"
#include "ui/views/result_item.h"
#include "ui/views/widget.h"

#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace tarvell::ui::testing_support {

class RowFixture {
 public:
  explicit RowFixture(bool real_fonts = false) : h(!real_fonts) {
    h.app.set_assets(std::make_shared<icons::Assets>());
    view.on_button = [this](const std::string& p, const std::string& k, bool pick) { buttons.emplace_back(p, k, pick); };
    view.on_toggle = [this](const std::string& p, const std::string& k, bool v) { toggles.emplace_back(p, k, v); };
  }

  gui::testing::Harness h;
  std::shared_ptr<Theme> theme = std::make_shared<Theme>(Theme::dark());
  views::PathCache paths;
  views::IconMap icon_map;
  MarkdownCache markdown;
  MotionFrame motion;
  ImageCache images{h.app.images()};
  ViewContext view;
  Lent lent{paths, markdown, motion, images, view};
  std::vector<std::tuple<std::string, std::string, bool>> buttons, toggles;
  std::unique_ptr<gui::Window> window;
  QImage frame;

  // One widget tree as the body of a plugin row of key "k" of plugin "p".
  gui::Element widget(const domain::PluginWidget& w, std::optional<unsigned> focus = std::nullopt) {
    unsigned counter = 0;
    return widget::render(w, *theme, "p", "k", counter, focus, lent);
  }

  // Opens a real window whose root ("root", opaque black) holds `build`.
  void open(std::function<gui::Element()> build, gui::Size size = {400, 200}) {
    window = h.qt(size, [build = std::move(build)](gui::Window&) {
      return gui::div().id("root").size_full().bg(gui::Fill(gui::Rgba{0, 0, 0, 1})).child(build());
    });
    draw();
  }
  // A frame as the launcher draws its list: motion and image stamps around it.
  void draw() {
    motion.begin(h.app.now(), false);
    images.begin_frame();
    window->request_frame();
    frame = window->draw_image();
    images.end_frame();
    motion.end();
  }

  QWindow* qwindow() { return static_cast<gui::QtWindowHost*>(window->host())->qwindow(); }
  void mouse(QEvent::Type t, QPointF p) {
    Qt::MouseButtons held = t == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
    QMouseEvent e(t, p, qwindow()->mapToGlobal(p), Qt::LeftButton, held, {});
    QCoreApplication::sendEvent(qwindow(), &e);
  }
  void click(gui::Point p) {
    mouse(QEvent::MouseButtonPress, {p.x, p.y});
    mouse(QEvent::MouseButtonRelease, {p.x, p.y});
  }

  QColor px(float x, float y) const { return frame.pixelColor(static_cast<int>(x), static_cast<int>(y)); }
};

// Depth first over the kept tree.
inline void walk(gui::Node* n, const std::function<void(gui::Node&)>& f) {
  if (!n) return;
  f(*n);
  for (auto& c : n->children) walk(c.get(), f);
}
inline gui::Node* find_node(gui::Node* root, const std::function<bool(const gui::Node&)>& pred) {
  gui::Node* found = nullptr;
  walk(root, [&](gui::Node& n) {
    if (!found && pred(n)) found = &n;
  });
  return found;
}
inline gui::Node* by_id(gui::Node* root, const gui::ElementId& id) {
  return find_node(root, [&](const gui::Node& n) { return n.id && *n.id == id; });
}
inline gui::Node* by_text(gui::Node* root, const std::string& text) {
  return find_node(root, [&](const gui::Node& n) { return n.kind == gui::NodeKind::Text && n.text == text; });
}
inline gui::Point centre(const gui::Rect& r) { return {r.x + r.w / 2, r.y + r.h / 2}; }

// `top` with alpha composited over an opaque `under`.
inline QColor over(gui::Rgba top, QColor under) {
  auto mix = [&](float t, int u) { return static_cast<int>(std::lround(t * 255 * top.a + u * (1 - top.a))); };
  return QColor(mix(top.r, under.red()), mix(top.g, under.green()), mix(top.b, under.blue()));
}
inline bool near(QColor a, QColor b, int tol = 4) {
  return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol &&
         std::abs(a.blue() - b.blue()) <= tol;
}
inline QColor qcolor(gui::Rgba c) { return over(c, QColor(0, 0, 0)); }

using gui::testing::png;
inline std::shared_ptr<const std::vector<std::uint8_t>> bytes_of(std::string_view s) {
  return std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end());
}

}  // namespace tarvell::ui::testing_support
