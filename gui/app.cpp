/*
 * Holds the services that the UI shares: queued effects, events, key bindings, assets and an
 * orderly quit. Updates are counted by begin_update() and end_update(); when the count returns to
 * zero, flush_effects() empties the queue, and that is also how emitted events reach deliver().
 * Windows register themselves as plain pointers and are asked for a new frame or repaint when an
 * entity, a loaded image or the text system calls for it. Quit hooks may complete on other
 * threads, so their results come back through the executor's inbox.
 */
#include "gui/app.h"

#include <cstdio>
#include <cstdlib>

#include "gui/window.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

namespace tarvell::gui {

std::optional<std::string> QtClipboard::read_text() {
  auto* cb = QGuiApplication::clipboard();
  if (!cb) return std::nullopt;
  QString t = cb->text(QClipboard::Clipboard);
  // A null string means there is no text and gives nullopt; a string that is empty but not null
  // comes back as "".
  if (t.isNull()) return std::nullopt;
  return t.toStdString();
}

void QtClipboard::write_text(std::string text) {
  if (auto* cb = QGuiApplication::clipboard()) cb->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

std::optional<std::vector<uint8_t>> MemoryAssets::load(const std::string& path) {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return std::vector<uint8_t>(it->second.begin(), it->second.end());
}

std::vector<std::string> MemoryAssets::list(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& [k, v] : files_)
    if (k.starts_with(prefix)) out.push_back(k);
  // The map has no fixed order, so sorting makes the result the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
std::vector<std::string>& global_actions() {
  // A function-local static exists from its first use, so static registrations in other source
  // files work whatever order they are initialized in.
  static std::vector<std::string> names;
  return names;
}
}  // namespace

namespace {
App* g_current_app = nullptr;
}

App* App::current() { return g_current_app; }

App::App(Options opts) : opts_(std::move(opts)) {
  g_current_app = this;
  executor_ = std::make_unique<UiExecutor>(opts_.clock ? opts_.clock : std::make_shared<SteadyClock>());
  background_ = std::make_unique<BackgroundExecutor>(opts_.background_threads);
  // The image cache takes references to both executors, so they have to exist first.
  images_ = std::make_unique<ImageCache>(*executor_, *background_, opts_.image_limits);
  images_->set_on_loaded([this] {
    for (Window* w : windows_) w->request_repaint();
  });
  text_system_ = std::make_unique<QtTextSystem>();
  clipboard_ = opts_.clipboard ? opts_.clipboard : std::make_shared<QtClipboard>();
  path_prompt_ = opts_.path_prompt ? opts_.path_prompt : std::make_shared<QtPathPrompt>();
  for (const auto& name : global_actions()) register_action(name);
}

App::~App() {
  if (g_current_app == this) g_current_app = nullptr;
  // Background jobs finish before the caches they report to go away.
  background_.reset();
  // Runs UI work that the finished jobs left behind while the image cache it may touch is still
  // alive. The executor goes after the cache that refers to it.
  executor_->run_ready();
  images_.reset();
  executor_.reset();
}

void App::set_text_system(std::unique_ptr<TextSystem> ts) {
  text_system_ = std::move(ts);
  for (Window* w : windows_) w->request_frame();
}

void App::notify(uint64_t entity_id) {
  for (Window* w : windows_)
    if (w->renders(entity_id)) w->request_frame();
}

// Outside an update `fn` runs before this returns, unless a flush is already under way; then it
// waits its turn in that flush.
void App::defer(std::function<void()> fn) {
  effects_.push_back(std::move(fn));
  if (update_depth_ == 0) flush_effects();
}

void App::end_update() {
  if (--update_depth_ == 0) flush_effects();
}

void App::flush_effects() {
  // An effect may itself update entities and bring the depth back to zero. That inner call returns
  // here, and the outer loop picks up the new effects, so they run in queue order without nesting.
  if (flushing_) return;
  flushing_ = true;
  while (!effects_.empty()) {
    auto fn = std::move(effects_.front());
    effects_.pop_front();
    fn();
  }
  flushing_ = false;
}

Subscription App::subscribe_raw(uint64_t emitter, std::type_index type, std::function<void(const void*)> fn) {
  auto entry = std::make_shared<SubEntry>(SubEntry{type, std::move(fn)});
  subs_[emitter].push_back(entry);
  return Subscription([this, emitter, entry] {
    // Clearing `alive` also stops a delivery already in progress, whose copied list still holds
    // this entry. Empty lists are removed so that the map doesn't keep emitters without
    // subscribers.
    entry->alive = false;
    auto it = subs_.find(emitter);
    if (it == subs_.end()) return;
    std::erase(it->second, entry);
    if (it->second.empty()) subs_.erase(it);
  });
}

void App::deliver(uint64_t emitter, std::type_index type, const void* ev) {
  auto it = subs_.find(emitter);
  if (it == subs_.end()) return;
  // The copy keeps entries alive while their callbacks run. A subscriber added during delivery
  // misses this event, and one dropped before its turn is skipped.
  auto list = it->second;  // subscribers may come and go while we deliver
  for (auto& s : list)
    if (s->alive && s->type == type) s->fn(ev);
}

bool App::has_action(const std::string& name) const {
  return std::find(actions_.begin(), actions_.end(), name) != actions_.end();
}

size_t App::bind_keys(std::span<const KeyBinding> bindings) {
  size_t skipped = 0;
  for (const auto& b : bindings) {
    auto ks = parse_keystroke(b.keystroke);
    if (!ks) {
      ++skipped;
      continue;
    }
    bindings_.push_back({*ks, b.action, b.context});
  }
  return skipped;
}

std::vector<Keystroke> App::bindings_for_action(const std::string& action) const {
  std::vector<Keystroke> out;
  for (const auto& b : bindings_)
    if (b.action == action) out.push_back(b.keystroke);
  return out;
}

std::optional<std::string> App::match_binding(const Keystroke& ks, std::span<const std::string> contexts) const {
  // Searching backwards lets later bindings override earlier ones. If "cmd-y" is bound first
  // without a context and then with context "list", the second wins when `contexts` holds "list";
  // otherwise the first still matches.
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
    if (!it->keystroke.same_keys(ks)) continue;
    if (it->context && std::find(contexts.begin(), contexts.end(), *it->context) == contexts.end()) continue;
    return it->action;
  }
  return std::nullopt;
}

void App::open_url(const std::string& url) {
  if (opts_.open_url) {
    opts_.open_url(url);
    return;
  }
  QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void register_global_action(std::string name) { global_actions().push_back(std::move(name)); }

void App::set_activation_policy(ActivationPolicy p) {
  policy_ = p;
  for (Window* w : windows_)
    if (auto* h = w->host()) h->set_kind(w->kind(), p);
}

void App::quit() {
  if (quitting_) return;
  quitting_ = true;
  std::vector<Completion> pending;
  for (auto& hook : quit_hooks_) pending.push_back(hook());
  // Shared by the timer and the completions, whichever comes last. `left` counts the hooks still
  // open, and `ended` makes sure the end runs once.
  struct Wait {
    std::function<void()> end;
    size_t left = 0;
    bool ended = false;
    UiExecutor::TimerId timer{};
  };
  auto wait = std::make_shared<Wait>();
  wait->end = [this] {
    if (opts_.quit) {
      opts_.quit();
      return;
    }
    // The orderly path lets the clipboard hand its data to a clipboard manager.
    QCoreApplication::quit();
  };
  wait->left = pending.size();
  UiExecutor* ex = executor_.get();
  auto finish = [ex, wait] {
    if (wait->ended) return;
    wait->ended = true;
    ex->cancel_timer(wait->timer);
    wait->end();
  };
  if (pending.empty()) {
    finish();
    return;
  }
  // If the hooks take too long, the timer calls `finish`. Completions that arrive later may still
  // bring `left` to zero, but `ended` then turns their call into a no-op.
  wait->timer = ex->schedule_after(kQuitWait, finish);
  // A weak pointer, so a completion that fires after the executor is gone is dropped instead of
  // posting to it.
  std::weak_ptr<Inbox> inbox = ex->inbox();
  for (auto& c : pending)
    c.on_done([inbox, wait, finish] {
      // Any thread: count on the UI thread.
      if (auto in = inbox.lock())
        in->post([wait, finish] {
          if (--wait->left == 0) finish();
        });
    });
}

// A failed load is stored as an empty entry, so the source isn't asked again for that path. The
// returned pointer stays valid as the cache grows, because the map doesn't move its elements.
const QByteArray* App::asset_svg(const std::string& path) {
  auto it = svg_assets_.find(path);
  if (it == svg_assets_.end()) {
    std::optional<QByteArray> doc;
    if (assets_) {
      if (auto bytes = assets_->load(path))
        doc = QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
    }
    it = svg_assets_.emplace(path, std::move(doc)).first;
  }
  return it->second ? &*it->second : nullptr;
}

size_t App::run_until_idle() {
  size_t total = 0;
  std::vector<Window*> drawn;  // once each: an animation would otherwise never be idle
  // The round limit stops work that keeps queuing more work from looping forever. Otherwise the
  // loop ends after a round that ran nothing and drew nothing; drawing may queue work, so it calls
  // for another round.
  for (int round = 0; round < 1000; ++round) {
    size_t n = executor_->run_ready();
    bool drew = false;
    for (Window* w : windows_) {
      if (!w->host() && w->frame_pending() && std::find(drawn.begin(), drawn.end(), w) == drawn.end()) {
        (void)w->draw_image();
        drawn.push_back(w);
        drew = true;
      }
    }
    total += n;
    if (n == 0 && !drew) break;
  }
  return total;
}

namespace detail {
void reentrant_update() {
  std::fputs("tarvell: an entity was updated while it was being updated\n", stderr);
  std::abort();
}
}  // namespace detail

}  // namespace tarvell::gui
