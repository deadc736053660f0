/*
 * Turns what the update framework tells its driver into events for the `Updater`, and starts that
 * framework. `start` fills the thread's Session, after which the driver's methods store what a
 * later choice needs there and pass an event through `report`. Replies to an offer and to a
 * finished download wait in the Session, while permission requests and acknowledgements are
 * answered within the call. Progress depends on order: the start of a download clears both byte
 * counts, then the expected length must arrive before received data can yield a fraction.
 */
#include "ui/updater_macos.h"

#include "base/log.h"
#include "base/text.h"
#include "ui/updater.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace tarvell::ui::updater_macos {

namespace fw = update_fw;
namespace ue = domain::update_event;

namespace {

constexpr const char* kTarget = "tarvell_ui::updater_macos";
constexpr const char* kUpdateFailed = "the update failed";
// 1 - 2^-25: a fraction this close to the end always counts as the last one.
constexpr double kLastFraction = 0.9999999701976776;

// The first address of the item that gives a text.
std::optional<std::string> notes_address(const fw::AppcastItem& item) {
  // The order is the preference: full notes, release notes, then the info page. An address that
  // gives no text counts as missing and the next one is tried.
  for (const fw::UrlPtr* url : {&item.full_release_notes_url, &item.release_notes_url, &item.info_url}) {
    if (!*url) continue;
    if (auto text = string_of((*url)->absolute_string())) return text;
  }
  return std::nullopt;
}

// Keeps `reply` in `slot`; one kept from before is released uncalled.
void keep(std::optional<fw::Reply>& slot, fw::Reply reply) {
  // The slot holds the new reply before the old one is destroyed, so code run by that destruction
  // already finds the new one in place.
  std::optional<fw::Reply> old = std::exchange(slot, std::move(reply));
  old.reset();
}

}  // namespace

Session& session() {
  // A call from another thread would get its own empty Session, and its events would be dropped
  // for want of an updater.
  thread_local Session s;
  return s;
}

void report(domain::UpdateEvent event) {
  // The copy keeps the updater alive through the call even if the Session's pointer is replaced
  // meanwhile.
  std::shared_ptr<Updater> updater = session().updater;
  if (updater) updater->report(std::move(event));
}

fw::StringPtr nsstring(std::string_view text) {
  std::string bytes(text);
  // `with_utf8` takes a C string, so an inner NUL would cut the text short; "a\0b" becomes "ab"
  // instead of "a".
  std::erase(bytes, '\0');
  return fw::String::with_utf8(bytes.c_str());
}

std::optional<std::string> string_of(const fw::Object* object) {
  if (object == nullptr) return std::nullopt;
  const char* bytes = object->utf8_string();
  if (bytes == nullptr) return std::nullopt;
  return text::from_utf8_lossy(std::string_view(bytes, std::strlen(bytes)));
}

// ---------------------------------------------------------------------------
// The driver's methods, in the framework's order.

void TarvellUpdateDriver::show_update_permission_request(const fw::UpdatePermissionRequest&,
                                                         fw::PermissionReply reply) {
  const std::shared_ptr<Updater>& updater = session().updater;
  // Without an updater the answer is no to automatic checks. The second value, the system profile,
  // is refused either way.
  fw::UpdatePermissionResponse response{updater ? updater->auto_check() : false, false};
  if (reply) reply(response);
}

void TarvellUpdateDriver::show_user_initiated_update_check(fw::Cancellation) { report(ue::Checking{true}); }

void TarvellUpdateDriver::show_update_found(fw::AppcastItemPtr item, const fw::UserUpdateState&, fw::Reply reply) {
  ue::Found found;
  {
    Session& s = session();
    found.version = string_of(item ? item->display_version_string : nullptr).value_or("?");
    if (item) {
      if (auto description = string_of(item->item_description)) {
        // `trimmed` only views `description`, so the text is copied before that string goes out of
        // scope.
        std::string_view trimmed = text::trim(*description);
        if (!trimmed.empty()) found.highlights = std::string(trimmed);
      }
    }
    std::optional<std::string> address = item ? notes_address(*item) : std::nullopt;
    // Without an address in the item, version 1.2.0 leads to the releases page plus "/tag/v1.2.0";
    // a missing version gives "/tag/v?".
    found.notes_url = address.value_or(fmt::format("{}/tag/v{}", updater::releases_page(), found.version));
    s.notes_url = found.notes_url;
    // Stored before the event goes out, so a choice made in response to the offer finds its reply.
    keep(s.found_reply, std::move(reply));
  }
  report(std::move(found));
}

void TarvellUpdateDriver::show_update_release_notes(std::span<const std::byte>) {}

void TarvellUpdateDriver::show_update_release_notes_failed_to_download(fw::ErrorPtr) {}

void TarvellUpdateDriver::show_update_not_found(fw::ErrorPtr, fw::Acknowledgement acknowledgement) {
  report(ue::NotFound{});
  // Acknowledged after the report, so the state has already changed when the framework carries on.
  if (acknowledgement) acknowledgement();
}

void TarvellUpdateDriver::show_updater_error(fw::ErrorPtr error, fw::Acknowledgement acknowledgement) {
  std::optional<std::string> message = error ? string_of(error->localized_description()) : std::nullopt;
  report(ue::Failed{message.value_or(kUpdateFailed)});
  if (acknowledgement) acknowledgement();
}

void TarvellUpdateDriver::show_download_initiated(fw::Cancellation) {
  Session& s = session();
  // Bytes of an earlier download must not count towards this one, and an expected length of 0
  // holds progress back until the new length arrives.
  s.expected = 0;
  s.received = 0;
  report(ue::DownloadStarted{});
}

void TarvellUpdateDriver::show_download_did_receive_expected_content_length(std::uint64_t length) {
  session().expected = length;
}

void TarvellUpdateDriver::show_download_did_receive_data_of_length(std::uint64_t length) {
  std::shared_ptr<Updater> updater;
  double fraction = 0;
  {
    Session& s = session();
    // The sum stops at the largest value instead of wrapping round to a small count, which would
    // make the fraction fall.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - s.received;
    s.received += std::min(length, room);
    // The bytes are counted before this exit, so data that comes ahead of the length still enters
    // the later fraction. It also keeps the division below from a zero divisor.
    if (!s.updater || s.expected == 0) return;
    updater = s.updater;
    fraction = std::min(1.0, static_cast<double>(s.received) / static_cast<double>(s.expected));
  }
  const float reported = static_cast<float>(fraction);
  // Reports steps of about one percent: after 0.50, 0.505 is held back and 0.52 passes. The final
  // fraction passes whatever the step, so the end is not lost. The progress lock is released
  // before `report`, since it may only be taken after the state lock.
  const bool due = updater->with_last_progress([&](float& last) {
    if (fraction < kLastFraction && reported - last < 0.01f) return false;
    last = reported;
    return true;
  });
  if (due) updater->report(ue::Progress{reported});
}

void TarvellUpdateDriver::show_download_did_start_extracting_update() {}

void TarvellUpdateDriver::show_extraction_received_progress(double) {}

void TarvellUpdateDriver::show_ready_to_install_and_relaunch(fw::Reply reply) {
  keep(session().ready_reply, std::move(reply));
  report(ue::ReadyToInstall{});
}

void TarvellUpdateDriver::show_installing_update(bool, std::function<void()>) {}

void TarvellUpdateDriver::show_update_installed_and_relaunched(bool, fw::Acknowledgement acknowledgement) {
  if (acknowledgement) acknowledgement();
}

void TarvellUpdateDriver::dismiss_update_installation() {
  {
    Session& s = session();
    // Both replies go uncalled before the event is reported, so no choice made afterwards can
    // answer a dismissed offer.
    s.found_reply.reset();
    s.ready_reply.reset();
  }
  report(ue::Dismissed{});
}

// ---------------------------------------------------------------------------

bool start(const std::shared_ptr<Updater>& updater, fw::Environment env) {
  Session& s = session();
  // Read here because `env` is moved away when the framework's updater is created.
  s.app = env.app;
  const std::string framework_text = updater->framework().string();
  // The path is also logged as text below; one that is not valid UTF-8 ends the start without a
  // log line.
  if (!text::is_valid_utf8(framework_text)) return false;
  std::optional<fw::Bundle> framework = fw::Bundle::with_path(updater->framework());
  if (!framework) return false;
  if (!framework->load()) {
    log::warn(kTarget, "the update framework did not load",
              {{"path", framework_text}, {"reason", framework->load_error()}});
    return false;
  }
  s.releases_page = framework->settings()->releases_page;

  auto driver = std::make_shared<TarvellUpdateDriver>();
  const fw::Bundle main = fw::Bundle::application(updater->executable(), updater->current_version());
  std::shared_ptr<fw::FrameworkUpdater> sparkle =
      fw::FrameworkUpdater::create(*framework, main, main, driver, std::move(env));
  // Set before the start, so that anything the framework tells the driver while starting already
  // reaches the updater.
  s.updater = updater;
  s.driver = driver;

  fw::ErrorPtr error;
  if (!sparkle->start_updater(&error)) {
    std::string message;
    if (error) message = string_of(error->localized_description()).value_or(kUpdateFailed);
    log::warn(kTarget, "Sparkle refused to start", {{"error", message}});
    return false;
  }
  sparkle->set_automatically_checks_for_updates(updater->auto_check());
  // With automatic downloads off, an update is offered first and waits for the user's choice.
  sparkle->set_automatically_downloads_updates(false);
  sparkle->set_sends_system_profile(false);
  // Stored only after a successful start, so a refused one leaves no framework updater here.
  session().sparkle = std::move(sparkle);
  log::info(kTarget, "updater started", {{"auto_check", updater->auto_check()}});
  return true;
}

}  // namespace tarvell::ui::updater_macos
