/*
 * Turns a window's latest frame into a tree that Qt can pass on to assistive technologies. After a
 * frame, frame_drawn() takes a snapshot, and if it differs from the stored nodes, Impl::take()
 * discards the old element interfaces and rebuilds the child lists. Qt reads from the top: the
 * factory makes a WindowInterface, which finds its bridge in the bridges() map and has
 * ElementInterface objects built one by one as they are asked for. An element holds just the
 * bridge and an index into its nodes, so it must be cut off before those nodes are replaced.
 */
#include "gui/accessibility.h"

#include "gui/window.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QWindow>

#include <atomic>
#include <unordered_map>
#include <vector>

namespace tarvell::gui {
namespace {

// Counts constructions only: drop() doesn't lower it, so an element rebuilt after a tree change
// counts again.
std::atomic<std::size_t> g_built{0};

QAccessible::Role qt_role(A11yRole r) {
  switch (r) {
    case A11yRole::ComboBox: return QAccessible::ComboBox;
    case A11yRole::ListBox: return QAccessible::List;
    case A11yRole::Option: return QAccessible::ListItem;
    case A11yRole::Menu: return QAccessible::PopupMenu;
    case A11yRole::MenuItem: return QAccessible::MenuItem;
    case A11yRole::Button: return QAccessible::Button;
    case A11yRole::Switch: return QAccessible::CheckBox;
    case A11yRole::Text: return QAccessible::StaticText;
    case A11yRole::Group: return QAccessible::Grouping;
    case A11yRole::None: break;
  }
  return QAccessible::NoRole;
}

// Decides whether a frame's node differs enough to replace the tree, which costs every interface
// built so far.
bool same(const A11yNode& a, const A11yNode& b) {
  const auto &x = a.props, &y = b.props;
  return a.parent == b.parent && x.role == y.role && x.label == y.label && x.value == y.value &&
         x.expanded == y.expanded && x.selected == y.selected && x.toggled == y.toggled &&
         x.pos_in_set == y.pos_in_set && x.set_size == y.set_size && x.active_descendant == y.active_descendant &&
         x.editable == y.editable;
}

// Every bridge, by its Qt window: the window's interface lives in Qt's cache
// and may outlive the bridge, so it looks the bridge up on every call.
std::unordered_map<const QWindow*, AccessibilityBridge::Impl*>& bridges() {
  static std::unordered_map<const QWindow*, AccessibilityBridge::Impl*> m;
  return m;
}

class Observer final : public QAccessible::ActivationObserver {
 public:
  void accessibilityActiveChanged(bool active) override;
};

}  // namespace

class ElementInterface;

// An element is known by its index in `nodes`; `children` and `ifaces` use the same index, so the
// three must be replaced together.
struct AccessibilityBridge::Impl {
  Window& window;
  QWindow& qwindow;
  std::vector<A11yNode> nodes;
  std::vector<std::vector<int>> children;  // by node; the last entry: the window's own
  std::vector<ElementInterface*> ifaces;   // by node, built on demand
  // One id per interface built, in build order, so not indexed by node.
  std::vector<QAccessible::Id> ids;
  // Index of the active descendant, or -1 for none. If several nodes claim it, the last one wins
  // in take().
  int focused = -1;

  QAccessibleInterface* root() { return QAccessible::queryAccessibleInterface(&qwindow); }
  QAccessibleInterface* element(int index);
  const std::vector<int>& kids(int index) const {
    return index < 0 ? children.back() : children[static_cast<std::size_t>(index)];
  }
  // Each parent must be negative (the window) or a valid index into `next`. With parents -1, 0, 0
  // the lists become {1, 2}, {}, {} and, last, the window's {0}. Old interfaces go first, because
  // their indices would otherwise point into the new nodes.
  void take(std::vector<A11yNode> next) {
    drop();
    nodes = std::move(next);
    children.assign(nodes.size() + 1, {});
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const int p = nodes[i].parent;
      (p < 0 ? children.back() : children[static_cast<std::size_t>(p)]).push_back(static_cast<int>(i));
    }
    ifaces.assign(nodes.size(), nullptr);
    focused = -1;
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i].props.active_descendant) focused = static_cast<int>(i);
  }
  void drop();
};

namespace {

// Comparing pointers works because element() returns the same interface for an index until the
// next drop(). The search builds the children it passes over.
int index_of(const QAccessibleInterface& parent, const QAccessibleInterface* c) {
  for (int i = 0; i < parent.childCount(); ++i)
    if (parent.child(i) == c) return i;
  return -1;
}

QRect screen_rect(QWindow& w, Rect r) {
  QPoint tl = w.mapToGlobal(QPoint(static_cast<int>(r.x), static_cast<int>(r.y)));
  return QRect(tl, QSize(static_cast<int>(r.w), static_cast<int>(r.h)));
}

class WindowInterface final : public QAccessibleInterface {
 public:
  explicit WindowInterface(QWindow* w) : w_(w) {}
  AccessibilityBridge::Impl* bridge() const {
    auto it = bridges().find(w_);
    return it == bridges().end() ? nullptr : it->second;
  }
  bool isValid() const override { return bridge() != nullptr; }
  QObject* object() const override { return w_; }
  QWindow* window() const override { return w_; }
  QAccessibleInterface* parent() const override { return nullptr; }
  int childCount() const override {
    auto* b = bridge();
    return b ? static_cast<int>(b->kids(-1).size()) : 0;
  }
  QAccessibleInterface* child(int i) const override {
    auto* b = bridge();
    if (!b || i < 0 || i >= static_cast<int>(b->kids(-1).size())) return nullptr;
    return b->element(b->kids(-1)[static_cast<std::size_t>(i)]);
  }
  int indexOfChild(const QAccessibleInterface* c) const override { return index_of(*this, c); }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  // Returns the focused element at whatever depth it lies, not just a direct child of the window.
  QAccessibleInterface* focusChild() const override {
    auto* b = bridge();
    return b && b->focused >= 0 ? b->element(b->focused) : nullptr;
  }
  QString text(QAccessible::Text t) const override { return t == QAccessible::Name ? w_->title() : QString(); }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override { return w_->geometry(); }
  QAccessible::Role role() const override { return QAccessible::Window; }
  QAccessible::State state() const override {
    QAccessible::State s;
    s.active = w_->isActive();
    s.invisible = !w_->isVisible();
    return s;
  }

 private:
  QWindow* w_;
};

}  // namespace

// Has no QObject behind it, so Qt can't find it through a factory and element() registers it by
// hand. Once forget() clears `b_`, each query must answer with an empty or invalid value, since
// the nodes may already be gone.
class ElementInterface final : public QAccessibleInterface {
 public:
  ElementInterface(AccessibilityBridge::Impl* b, int index) : b_(b), index_(index) { ++g_built; }
  void forget() { b_ = nullptr; }
  bool isValid() const override { return b_ != nullptr; }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return b_ ? &b_->qwindow : nullptr; }
  QAccessibleInterface* parent() const override {
    if (!b_) return nullptr;
    const int p = node().parent;
    return p < 0 ? b_->root() : b_->element(p);
  }
  int childCount() const override { return b_ ? static_cast<int>(b_->kids(index_).size()) : 0; }
  QAccessibleInterface* child(int i) const override {
    if (!b_ || i < 0 || i >= childCount()) return nullptr;
    return b_->element(b_->kids(index_)[static_cast<std::size_t>(i)]);
  }
  int indexOfChild(const QAccessibleInterface* c) const override { return index_of(*this, c); }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  // Climbs from the focused node to the window. If node 5 is focused, with parent 2 and
  // grandparent 0, then elements 2 and 0 return 5, while 5 itself and unrelated elements return
  // null. The climb relies on parent links having no cycle.
  QAccessibleInterface* focusChild() const override {
    if (!b_ || b_->focused < 0) return nullptr;
    // The active descendant, when it lies inside this element.
    for (int p = b_->focused; p >= 0; p = b_->nodes[static_cast<std::size_t>(p)].parent)
      if (p == index_) return b_->focused == index_ ? nullptr : b_->element(b_->focused);
    return nullptr;
  }
  QString text(QAccessible::Text t) const override {
    if (!b_) return {};
    const A11yProps& p = node().props;
    if (t == QAccessible::Name) return QString::fromStdString(p.label);
    if (t == QAccessible::Value && p.value) return QString::fromStdString(*p.value);
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override { return b_ ? screen_rect(b_->qwindow, node().bounds) : QRect(); }
  QAccessible::Role role() const override { return b_ ? qt_role(node().props.role) : QAccessible::NoRole; }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!b_) {
      s.invalid = true;
      return s;
    }
    const A11yProps& p = node().props;
    s.editable = p.editable;
    // For these optional properties, being absent and being false differ: an element without
    // `selected` can't be selected at all, while false means selectable but not selected now.
    if (p.selected) {
      s.selectable = true;
      s.selected = *p.selected;
    }
    if (p.expanded) {
      s.expandable = true;
      s.expanded = *p.expanded;
      // Qt has separate flags for expanded and collapsed, so the closed state has to be set
      // explicitly.
      s.collapsed = !*p.expanded;
    }
    if (p.toggled) {
      s.checkable = true;
      s.checked = *p.toggled;
    }
    if (p.active_descendant) {
      s.focusable = true;
      s.focused = true;
      s.active = true;
    }
    return s;
  }

 private:
  const A11yNode& node() const { return b_->nodes[static_cast<std::size_t>(index_)]; }
  AccessibilityBridge::Impl* b_;
  int index_;
};

QAccessibleInterface* AccessibilityBridge::Impl::element(int index) {
  // A negative index wraps to a huge unsigned value, so the single range check below rejects it
  // too.
  auto i = static_cast<std::size_t>(index);
  if (i >= nodes.size()) return nullptr;
  if (!ifaces[i]) {
    ifaces[i] = new ElementInterface(this, index);
    // Qt's cache owns it from here; drop() hands it back.
    ids.push_back(QAccessible::registerAccessibleInterface(ifaces[i]));
  }
  return ifaces[i];
}

// Every element is cut off before the first is deleted, so a query that arrives during the
// deletions can't reach the bridge. Clearing `ids` makes a second call harmless and keeps an id
// from being deleted twice.
void AccessibilityBridge::Impl::drop() {
  for (auto* f : ifaces)
    if (f) f->forget();
  for (auto id : ids) QAccessible::deleteAccessibleInterface(id);
  ids.clear();
  ifaces.clear();
}

namespace {

// Null means this factory doesn't handle the object, which leaves Qt free to try others. Windows
// without a bridge are turned down here.
QAccessibleInterface* window_factory(const QString&, QObject* object) {
  auto* w = qobject_cast<QWindow*>(object);
  if (!w || !bridges().contains(w)) return nullptr;
  return new WindowInterface(w);
}

void Observer::accessibilityActiveChanged(bool active) {
  for (auto& [qw, b] : bridges()) b->window.set_a11y_active(active);
}

// Qt keeps plain pointers to the factory and the observer, so the observer is static and both stay
// installed after the last bridge is gone. The static initializer makes later bridges skip the
// installation.
void install_once() {
  static bool done = [] {
    QAccessible::installFactory(window_factory);
    static Observer observer;
    QAccessible::installActivationObserver(&observer);
    return true;
  }();
  (void)done;
}

}  // namespace

AccessibilityBridge::AccessibilityBridge(Window& window, QWindow& qwindow)
    : impl_(std::make_unique<Impl>(Impl{window, qwindow, {}, {}, {}, {}, -1})) {
  // kids(-1) reads the last entry, so the list must hold the window's own entry even before the
  // first frame.
  impl_->children.assign(1, {});
  install_once();
  bridges()[&qwindow] = impl_.get();
  // The observer reports changes only, so the present state has to be passed on once here.
  window.set_a11y_active(QAccessible::isActive());
}

// After the erase, a WindowInterface still in Qt's cache finds no bridge and reports itself
// invalid with no children.
AccessibilityBridge::~AccessibilityBridge() {
  impl_->drop();
  bridges().erase(&impl_->qwindow);
}

void AccessibilityBridge::frame_drawn() {
  auto next = impl_->window.a11y_snapshot();
  const auto& cur = impl_->nodes;
  // Sizes are compared first because this form of std::equal would read past the end of a shorter
  // `cur`.
  const bool changed =
      next.size() != cur.size() || !std::equal(next.begin(), next.end(), cur.begin(), same);
  if (!changed) return;
  // Structure means the node count, the parents and the roles. Changes in text or state alone
  // don't raise a reorder event.
  const bool structure = next.size() != cur.size() ||
                         !std::equal(next.begin(), next.end(), cur.begin(),
                                     [](const A11yNode& a, const A11yNode& b) {
                                       return a.parent == b.parent && a.props.role == b.props.role;
                                     });
  // Must be read before take(), which overwrites it. `cur` refers to the stored nodes, so it shows
  // the new tree from then on.
  const int was_focused = impl_->focused;
  impl_->take(std::move(next));
  // The new tree is kept even when Qt's accessibility is off; only the events are skipped.
  if (!QAccessible::isActive()) return;
  if (structure) {
    QAccessibleEvent ev(impl_->root(), QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&ev);
  }
  // After a structural change the same index may stand for another element: with a row inserted
  // above, focus can stay at 4 and yet name a different row. Focus is therefore announced again
  // even if the number didn't change.
  if (impl_->focused >= 0 && (impl_->focused != was_focused || structure)) {
    QAccessibleEvent ev(impl_->element(impl_->focused), QAccessible::Focus);
    QAccessible::updateAccessibility(&ev);
  }
}

std::size_t accessible_elements_built() { return g_built.load(); }

}  // namespace tarvell::gui
