#pragma once
// The application: entities with exclusive updates, notifications, events
// delivered after the emitting update, subscriptions, tasks, actions and key
// bindings, clipboard, open-URL and assets.
#include "gui/completion.h"
#include "gui/element.h"
#include "gui/executor.h"
#include "gui/image.h"
#include "gui/keys.h"
#include "gui/path_prompt.h"

#include <any>
#include <cassert>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace tarvell::gui {

class App;
class Window;

// Normal: a frameless top-level window. PopUp: frameless, above other
// windows and on every desktop. Document: an ordinary decorated window that
// the window manager can close.
enum class WindowKind { Normal, PopUp, Document };
// Accessory: no taskbar or pager entry (a resident launcher). Regular: listed,
// so the user can find the window.
enum class ActivationPolicy { Regular, Accessory };

template <class T>
class Cx;

// ---------------------------------------------------------------------------
// Entities

struct EntityCellBase {
  uint64_t id = 0;
  App* app = nullptr;
  bool updating = false;
  virtual ~EntityCellBase() = default;
};

template <class T>
struct EntityCell final : EntityCellBase {
  std::optional<T> value;
};

template <class T>
class WeakEntity;

// A strong handle: the entity lives while a strong handle does.
template <class T>
class Entity {
 public:
  Entity() = default;
  explicit Entity(std::shared_ptr<EntityCell<T>> c) : cell_(std::move(c)) {}
  uint64_t id() const { return cell_ ? cell_->id : 0; }
  explicit operator bool() const { return cell_ != nullptr; }
  WeakEntity<T> downgrade() const;
  const T& read() const { return *cell_->value; }
  // Runs `f(T&, Cx<T>&)` as an exclusive update; effects flush when the
  // outermost update returns.
  template <class F>
  decltype(auto) update(App& app, F&& f) const;
  friend bool operator==(const Entity& a, const Entity& b) { return a.cell_ == b.cell_; }
  const std::shared_ptr<EntityCell<T>>& cell() const { return cell_; }

 private:
  std::shared_ptr<EntityCell<T>> cell_;
};

template <class T>
class WeakEntity {
 public:
  WeakEntity() = default;
  explicit WeakEntity(std::weak_ptr<EntityCell<T>> c) : cell_(std::move(c)) {}
  std::optional<Entity<T>> upgrade() const {
    if (auto c = cell_.lock()) return Entity<T>(c);
    return std::nullopt;
  }
  bool expired() const { return cell_.expired(); }
  // False when the entity is gone.
  template <class F>
  bool update(App& app, F&& f) const {
    auto e = upgrade();
    if (!e) return false;
    e->update(app, std::forward<F>(f));
    return true;
  }

 private:
  std::weak_ptr<EntityCell<T>> cell_;
};

template <class T>
WeakEntity<T> Entity<T>::downgrade() const {
  return WeakEntity<T>(cell_);
}

// Dropping it ends the subscription.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> drop) : drop_(std::move(drop)) {}
  Subscription(Subscription&& o) noexcept : drop_(std::exchange(o.drop_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      drop_ = std::exchange(o.drop_, nullptr);
    }
    return *this;
  }
  ~Subscription() { reset(); }
  void detach() { drop_ = nullptr; }

 private:
  void reset() {
    if (drop_) std::exchange(drop_, nullptr)();
  }
  std::function<void()> drop_;
};

// ---------------------------------------------------------------------------
// Services at the platform edge

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::optional<std::string> read_text() = 0;
  virtual void write_text(std::string text) = 0;
};

// The system clipboard (its CLIPBOARD selection).
class QtClipboard final : public Clipboard {
 public:
  std::optional<std::string> read_text() override;
  void write_text(std::string text) override;
};

class MemoryClipboard final : public Clipboard {
 public:
  std::optional<std::string> read_text() override { return text_; }
  void write_text(std::string t) override { text_ = std::move(t); }

 private:
  std::optional<std::string> text_;
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual std::optional<std::vector<uint8_t>> load(const std::string& path) = 0;
  virtual std::vector<std::string> list(const std::string& prefix) = 0;
};

// Assets held in memory (the application embeds its own).
class MemoryAssets final : public AssetSource {
 public:
  void add(std::string path, std::string bytes) { files_[std::move(path)] = std::move(bytes); }
  std::optional<std::vector<uint8_t>> load(const std::string& path) override;
  std::vector<std::string> list(const std::string& prefix) override;

 private:
  std::unordered_map<std::string, std::string> files_;
};

struct KeyBinding {
  std::string keystroke;  // keystroke text, e.g. "cmd-y"
  std::string action;
  std::optional<std::string> context;
};

struct ParsedBinding {
  Keystroke keystroke;
  std::string action;
  std::optional<std::string> context;
};

// ---------------------------------------------------------------------------
// The app

class App {
 public:
  struct Options {
    std::shared_ptr<Clock> clock;              // default: the steady clock
    std::shared_ptr<Clipboard> clipboard;      // default: the system clipboard
    std::function<void(const std::string&)> open_url;  // default: QDesktopServices
    std::function<void()> quit;                // default: QGuiApplication::quit
    std::shared_ptr<PathPrompt> path_prompt;   // default: QtPathPrompt
    size_t background_threads = 2;
    ImageLimits image_limits;
  };
  App() : App(Options{}) {}
  explicit App(Options opts);
  ~App();
  // The App created last and still alive (main thread only): what a quit
  // requested from outside the UI, such as SIGTERM, goes to.
  static App* current();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  UiExecutor& executor() { return *executor_; }
  BackgroundExecutor& background() { return *background_; }
  Instant now() const { return executor_->now(); }
  ImageCache& images() { return *images_; }
  TextSystem& text_system() { return *text_system_; }
  void set_text_system(std::unique_ptr<TextSystem> ts);

  template <class T, class F>
  Entity<T> new_entity(F&& build) {
    auto cell = std::make_shared<EntityCell<T>>();
    cell->id = next_entity_id_++;
    cell->app = this;
    Entity<T> e(cell);
    begin_update();
    {
      cell->updating = true;
      Cx<T> cx(*this, cell);
      cell->value.emplace(build(cx));
      cell->updating = false;
    }
    end_update();
    return e;
  }

  // Marks windows that render the entity for a new frame.
  void notify(uint64_t entity_id);
  // Queues `fn` to run after the outermost update (or now, outside updates).
  void defer(std::function<void()> fn);
  bool in_update() const { return update_depth_ > 0; }
  void begin_update() { ++update_depth_; }
  void end_update();

  // Events
  template <class E>
  void emit(uint64_t emitter, E event) {
    auto ev = std::make_shared<E>(std::move(event));
    defer([this, emitter, ev] { deliver(emitter, typeid(E), ev.get()); });
  }
  Subscription subscribe_raw(uint64_t emitter, std::type_index type, std::function<void(const void*)> fn);

  // Focus handles are ids.
  FocusHandle new_focus_handle() { return FocusHandle(next_focus_id_++); }

  // Actions and key bindings
  void register_action(std::string name) { actions_.push_back(std::move(name)); }
  bool has_action(const std::string& name) const;
  void clear_key_bindings() { bindings_.clear(); }
  // Binds each readable keystroke text; the count of texts that were skipped.
  size_t bind_keys(std::span<const KeyBinding> bindings);
  const std::vector<ParsedBinding>& key_bindings() const { return bindings_; }
  std::vector<Keystroke> bindings_for_action(const std::string& action) const;
  // The action of the last binding that matches, with its context in `contexts`.
  std::optional<std::string> match_binding(const Keystroke& ks, std::span<const std::string> contexts) const;

  // Platform services
  std::optional<std::string> read_clipboard_text() { return clipboard_->read_text(); }
  void write_clipboard_text(std::string text) { clipboard_->write_text(std::move(text)); }
  void open_url(const std::string& url);
  // The folder and file picker; await it with prompt_for_paths.
  const std::shared_ptr<PathPrompt>& path_prompt() const { return path_prompt_; }
  // Quit: the quit hooks run in the order they were added, their completions
  // are awaited together for at most kQuitWait, then the event loop ends.
  // The UI thread keeps running meanwhile; a second quit does nothing.
  void quit();
  static constexpr Duration kQuitWait = std::chrono::milliseconds(200);
  void on_quit(std::function<Completion()> hook) { quit_hooks_.push_back(std::move(hook)); }
  bool quitting() const { return quitting_; }

  // Windows opened later take the policy too.
  void set_activation_policy(ActivationPolicy p);
  ActivationPolicy activation_policy() const { return policy_; }
  void set_assets(std::shared_ptr<AssetSource> a) { assets_ = std::move(a); }
  AssetSource* assets() { return assets_.get(); }
  // SVG assets as raw documents, loaded once.
  const QByteArray* asset_svg(const std::string& path);

  // Windows register themselves.
  void add_window(Window* w) { windows_.push_back(w); }
  void remove_window(Window* w) { std::erase(windows_, w); }
  const std::vector<Window*>& windows() const { return windows_; }

  // Runs ready UI work, and flushes frames of windows that asked for one
  // when they have no platform frame clock (headless windows).
  size_t run_until_idle();

 private:
  void flush_effects();
  void deliver(uint64_t emitter, std::type_index type, const void* ev);
  struct SubEntry {
    std::type_index type;
    std::function<void(const void*)> fn;
    bool alive = true;
  };

  Options opts_;
  std::unique_ptr<UiExecutor> executor_;
  std::unique_ptr<BackgroundExecutor> background_;
  std::unique_ptr<ImageCache> images_;
  std::unique_ptr<TextSystem> text_system_;
  std::shared_ptr<Clipboard> clipboard_;
  std::shared_ptr<PathPrompt> path_prompt_;
  std::shared_ptr<AssetSource> assets_;
  std::unordered_map<std::string, std::optional<QByteArray>> svg_assets_;
  std::vector<Window*> windows_;
  std::unordered_map<uint64_t, std::vector<std::shared_ptr<SubEntry>>> subs_;
  std::deque<std::function<void()>> effects_;
  int update_depth_ = 0;
  bool flushing_ = false;
  uint64_t next_entity_id_ = 1;
  uint64_t next_focus_id_ = 1;
  std::vector<std::string> actions_;
  std::vector<ParsedBinding> bindings_;
  std::vector<std::function<Completion()>> quit_hooks_;
  bool quitting_ = false;
  ActivationPolicy policy_ = ActivationPolicy::Regular;
};

// Action names registered at program load (static registrations); every App
// registers them when it is created.
void register_global_action(std::string name);

// What tasks use to reach the app.
class AsyncCx {
 public:
  explicit AsyncCx(App& app) : app_(&app) {}
  App& app() const { return *app_; }
  Instant now() const { return app_->now(); }
  BackgroundExecutor& background() const { return app_->background(); }

 private:
  App* app_;
};

// The context of an update of entity T.
template <class T>
class Cx {
 public:
  Cx(App& app, std::shared_ptr<EntityCell<T>> cell) : app_(app), cell_(std::move(cell)) {}
  App& app() { return app_; }
  Instant now() const { return app_.now(); }
  Entity<T> entity() const { return Entity<T>(cell_); }
  WeakEntity<T> weak_entity() const { return WeakEntity<T>(cell_); }
  uint64_t entity_id() const { return cell_->id; }

  void notify() { app_.notify(cell_->id); }
  template <class E>
  void emit(E event) {
    app_.emit(cell_->id, std::move(event));
  }
  // `f(T&, const E&, Cx<T>&)` runs in a fresh update of this entity for each
  // event `emitter` emits, after the update that emitted it.
  template <class E, class U, class F>
  Subscription subscribe(const Entity<U>& emitter, F f) {
    App* app = &app_;
    WeakEntity<T> me = weak_entity();
    return app_.subscribe_raw(emitter.id(), typeid(E), [app, me, f = std::move(f)](const void* ev) {
      me.update(*app, [&](T& self, Cx<T>& cx) { f(self, *static_cast<const E*>(ev), cx); });
    });
  }
  // `f(T&, bool active, Window&, Cx<T>&)` on each activation change of `window`.
  template <class F>
  Subscription observe_window_activation(Window& window, F f);

  // Spawns `f(WeakEntity<T>, AsyncCx)`, a coroutine returning Task<void>.
  template <class F>
  TaskHandle spawn(F f) {
    return gui::spawn(app_.executor(), std::move(f), weak_entity(), AsyncCx(app_));
  }
  FocusHandle focus_handle() { return app_.new_focus_handle(); }

  // An element event handler that updates this entity: `f(T&, const Ev&, EventCx&, Cx<T>&)`.
  template <class Ev, class F>
  std::function<void(const Ev&, EventCx&)> listener(F f) {
    WeakEntity<T> me = weak_entity();
    return [me, f = std::move(f)](const Ev& ev, EventCx& ecx) {
      me.update(ecx.app(), [&](T& self, Cx<T>& cx) { f(self, ev, ecx, cx); });
    };
  }

 private:
  App& app_;
  std::shared_ptr<EntityCell<T>> cell_;
};

namespace detail {
[[noreturn]] void reentrant_update();
}

template <class T>
template <class F>
decltype(auto) Entity<T>::update(App& app, F&& f) const {
  // Updating an entity that is already being updated would hand out a second
  // mutable reference to it: stop here in every build, not only with asserts.
  if (cell_->updating) detail::reentrant_update();
  auto keep = cell_;
  struct Guard {
    App& app;
    EntityCellBase& c;
    ~Guard() {
      c.updating = false;
      app.end_update();
    }
  };
  app.begin_update();
  cell_->updating = true;
  Guard g{app, *keep};
  Cx<T> cx(app, keep);
  return f(*keep->value, cx);
}

}  // namespace tarvell::gui
