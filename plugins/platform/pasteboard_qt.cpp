/*
 * Copies and reads clipboard text from any thread by running the Qt calls on the application's own
 * thread. copy() and get() hand a lambda to on_gui_thread(), which runs it at once when already on
 * that thread and otherwise queues it and waits. Caller and queued job share a heap cell whose
 * mutex guards the result and two flags; the flags settle what happens when the bound runs out.
 */
#include "plugins/platform/pasteboard_qt.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QThread>

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace tarvell::plugins::platform {

namespace {

class QtPasteboard final : public Pasteboard {
 public:
  explicit QtPasteboard(std::chrono::milliseconds bound) : bound_(bound) {}

  std::expected<void, std::string> copy(const std::string& text) override {
    auto done = on_gui_thread<bool>([text] {
      // The explicit length keeps text with embedded NUL bytes whole.
      QGuiApplication::clipboard()->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                                            QClipboard::Clipboard);
      return true;
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }

  std::optional<std::string> get() override {
    auto text = on_gui_thread<std::optional<std::string>>([]() -> std::optional<std::string> {
      const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
      if (!data || !data->hasText()) return std::nullopt;
      QByteArray utf8 = data->text().toUtf8();
      return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    });
    // No text, no application and a timeout look alike to the caller: an empty optional. Empty
    // text is still a value.
    return text ? *text : std::nullopt;
  }

 private:
  template <class R>
  std::expected<R, std::string> on_gui_thread(std::function<R()> fn) {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return std::unexpected(std::string("no pasteboard: the GUI is not running"));
    // Queuing to its own thread would wait for an event loop that the wait itself blocks.
    if (QThread::currentThread() == app->thread()) return fn();
    // The posted job owns its result cell, so a late answer writes nowhere
    // the caller still looks. A job whose caller gave up before it began
    // does nothing: a copy reported as failed must not land later. One that
    // has begun is waited for, so its outcome is the one reported.
    struct Cell {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<R> result;
      bool begun = false;
      bool abandoned = false;
    };
    auto cell = std::make_shared<Cell>();
    QMetaObject::invokeMethod(
        app,
        [cell, fn = std::move(fn)] {
          {
            std::lock_guard lock(cell->mu);
            if (cell->abandoned) return;
            cell->begun = true;
          }
          // fn runs without the lock, so a caller whose bound has run out can take the mutex and
          // see that the job has begun.
          R r = fn();
          std::lock_guard lock(cell->mu);
          cell->result = std::move(r);
          cell->cv.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(cell->mu);
    if (!cell->cv.wait_for(lock, bound_, [&] { return cell->result.has_value(); })) {
      // begun is read under the mutex the job holds to set it, so the job is either cancelled here
      // or waited for below, never both.
      if (!cell->begun) {
        cell->abandoned = true;
        return std::unexpected(fmt::format("the GUI thread did not answer within {} ms", bound_.count()));
      }
      cell->cv.wait(lock, [&] { return cell->result.has_value(); });
    }
    return std::move(*cell->result);
  }

  std::chrono::milliseconds bound_;
};

}  // namespace

std::shared_ptr<Pasteboard> make_system_pasteboard(std::chrono::milliseconds bound) {
  return std::make_shared<QtPasteboard>(bound);
}

}  // namespace tarvell::plugins::platform
