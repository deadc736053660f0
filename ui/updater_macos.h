#pragma once
// The update driver: the object the update framework tells everything it
// would show the user. Each method with news becomes one `UpdateEvent` for
// the `Updater`; each reply the framework hands over is answered at once or
// kept in the Session until the user decides through `Updater::choose`.
//
// Threads: the framework calls the driver on the UI thread, and everything
// else that touches the Session (`start`, `Updater::choose`) runs there too.
// The Session exists once per thread, so nothing locks it; each method lets
// go of it before it calls `Updater::report`.
#include "domain/update.h"
#include "ui/platform/update_framework.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvell::gui {
class App;
}

namespace tarvell::ui {
class Updater;
}

namespace tarvell::ui::updater_macos {

class TarvellUpdateDriver final : public update_fw::UserDriver {
 public:
  void show_update_permission_request(const update_fw::UpdatePermissionRequest& request,
                                      update_fw::PermissionReply reply) override;
  void show_user_initiated_update_check(update_fw::Cancellation cancellation) override;
  void show_update_found(update_fw::AppcastItemPtr item, const update_fw::UserUpdateState& state,
                         update_fw::Reply reply) override;
  void show_update_release_notes(std::span<const std::byte> download_data) override;
  void show_update_release_notes_failed_to_download(update_fw::ErrorPtr error) override;
  void show_update_not_found(update_fw::ErrorPtr error, update_fw::Acknowledgement acknowledgement) override;
  void show_updater_error(update_fw::ErrorPtr error, update_fw::Acknowledgement acknowledgement) override;
  void show_download_initiated(update_fw::Cancellation cancellation) override;
  void show_download_did_receive_expected_content_length(std::uint64_t length) override;
  void show_download_did_receive_data_of_length(std::uint64_t length) override;
  void show_download_did_start_extracting_update() override;
  void show_extraction_received_progress(double progress) override;
  void show_ready_to_install_and_relaunch(update_fw::Reply reply) override;
  void show_installing_update(bool application_terminated, std::function<void()> retry_terminating) override;
  void show_update_installed_and_relaunched(bool relaunched, update_fw::Acknowledgement acknowledgement) override;
  void dismiss_update_installation() override;
};

struct Session {
  std::shared_ptr<Updater> updater;
  std::shared_ptr<update_fw::FrameworkUpdater> sparkle;
  std::shared_ptr<TarvellUpdateDriver> driver;
  std::optional<update_fw::Reply> found_reply;
  std::optional<update_fw::Reply> ready_reply;
  std::optional<std::string> notes_url;
  std::uint64_t expected = 0;  // 0: unknown
  std::uint64_t received = 0;
  // Ours: the UI framework that opens addresses, and the framework's own
  // releases page once its settings are read.
  gui::App* app = nullptr;
  std::optional<std::string> releases_page;
};

// This thread's Session, created empty on first use.
Session& session();

// Starts the framework for `updater`: loads it from the updater's bundle,
// creates the driver and the framework's updater, and starts it. True when
// the framework runs.
bool start(const std::shared_ptr<Updater>& updater, update_fw::Environment env);

// Hands one event to the Session's Updater; dropped when there is none.
void report(domain::UpdateEvent event);

// The text without its NUL bytes.
update_fw::StringPtr nsstring(std::string_view text);
// The object's text, invalid UTF-8 replaced by U+FFFD; nothing for a null
// object or one without text.
std::optional<std::string> string_of(const update_fw::Object* object);
inline std::optional<std::string> string_of(const std::shared_ptr<const update_fw::Object>& object) {
  return string_of(object.get());
}

}  // namespace tarvell::ui::updater_macos
