// The framework's updater: the check, download, install and relaunch flows
// that call the user driver.
#include "base/log.h"
#include "base/process.h"
#include "gui/app.h"
#include "ui/platform/update_framework.h"
#include "ui/platform/update_steps.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <variant>

namespace tarvell::ui::update_fw {

namespace fs = std::filesystem;

namespace {

// Carries one update at a time from the feed to the relaunch, with Impl's state kept on the UI
// thread and one worker thread doing the fetching, verifying and unpacking. A flow starts in
// begin_check(), from the user or the timer, and goes on through on_checked(), on_found_choice(),
// begin_install(), on_unpacked() and on_ready_choice(), with the driver's replies choosing whether
// it continues. Worker results return through the inbox and are dropped when Impl is gone or the
// flow number has moved on. busy stays set until finish(), which keeps a second flow from starting
// meanwhile. No check can begin before start_updater() has succeeded.
constexpr const char* kTarget = "tarvell_ui::update_framework";
constexpr auto kFirstCheck = std::chrono::minutes(1);
constexpr auto kCheckInterval = std::chrono::hours(24);
constexpr const char* kArchiveName = "update.tar.gz";

// A type of its own, so that "nothing newer" is told apart from a failed check, which travels as
// text.
struct NoUpdate {};
using CheckResult = std::variant<std::string, NoUpdate, AppcastItem>;  // error text first

}  // namespace

struct FrameworkUpdater::Impl : std::enable_shared_from_this<Impl> {
  Settings settings;
  Bundle application;
  std::shared_ptr<UserDriver> driver;
  Environment env;
  std::shared_ptr<gui::Inbox> inbox;

  bool started = false;
  bool busy = false;  // a check, download or install is in progress
  bool automatic_checks = false;
  bool automatic_downloads = false;
  bool system_profile = false;
  // Set only while a timer is pending; rearm() relies on this to avoid arming a second one.
  std::optional<gui::UiExecutor::TimerId> timer;
  std::uint64_t flow = 0;  // counts flows, so a reply from an earlier one does nothing
  std::optional<AppcastItem> offered;
  // Set from mkdtemp() until the folder is removed or handed to the helper. While it is set, this
  // object has to delete the folder.
  std::optional<fs::path> staging;
  fs::path staged_bundle;

  // Raised only in ~Impl and never lowered, so one flag serves the transfers of every flow.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread worker;

  // The order matters: the flag lets a running transfer stop early, the join waits until nothing
  // writes to the staging folder, and only then is the folder removed. The join also keeps the raw
  // cancel pointer in Transfer valid for as long as the worker uses it.
  ~Impl() {
    cancel->store(true);
    if (worker.joinable()) worker.join();
    remove_staging();  // an update that was never handed to the helper
  }

  // Runs `f(Impl&)` on the UI thread, unless the updater is gone by then.
  template <class F>
  void post(F f) {
    inbox->post([weak = weak_from_this(), f = std::move(f)]() mutable {
      if (auto self = weak.lock()) f(*self);
    });
  }

  // Joins on the UI thread. The wait is short because busy lets a new job start only after the
  // last one has delivered its outcome. Assigning to a std::thread that is still joinable would
  // terminate the process.
  template <class F>
  void run_worker(F job) {
    if (worker.joinable()) worker.join();  // the previous flow's worker has posted its last result
    worker = std::thread(std::move(job));
  }

  // Fills in what the feed and archive transfers share; the caller still sets cap, deadline and
  // what. t.cancel is a borrowed pointer into this Impl.
  Transfer transfer(std::string url) const {
    Transfer t;
    t.url = std::move(url);
    t.ca_file = env.ca_file;
    t.cancel = cancel.get();
    t.user_agent = "tarvell/" + application.version();
    return t;
  }

  // A reply that acts once, and only while its flow is the current one.
  template <class F>
  std::function<void(UserUpdateChoice)> reply(F on_choice) {
    // Shared, because copies of a std::function must agree on whether the reply was spent. It is
    // set before on_choice runs, so a driver that answers again from inside that call is ignored.
    // A reply made in flow 3 does nothing once flow is 4.
    auto used = std::make_shared<bool>(false);
    return [weak = weak_from_this(), id = flow, used, on_choice](UserUpdateChoice choice) {
      auto self = weak.lock();
      if (!self || *used || self->flow != id) return;
      *used = true;
      on_choice(*self, choice);
    };
  }

  // Given to the driver with an error or a "not found" message, so busy stays set until the driver
  // calls it. It needs no used flag, since a second finish() in the same flow changes nothing.
  std::function<void()> finish_flow() {
    return [weak = weak_from_this(), id = flow] {
      if (auto self = weak.lock(); self && self->flow == id) self->finish();
    };
  }

  void finish() {
    busy = false;
    offered.reset();
  }

  // Does nothing without a folder, so failure paths may call it at any stage. The path is
  // forgotten even when the removal fails, so there is no second attempt.
  void remove_staging() {
    if (!staging) return;
    std::error_code ec;
    fs::remove_all(*staging, ec);
    if (ec) {
      log::warn(kTarget, "could not remove the update's staging folder",
                {{"path", staging->string()}, {"error", ec.message()}});
    }
    staging.reset();
  }

  // Ends a flow from any step after the offer. The files go at once, but the flow itself ends only
  // when the driver runs the finish_flow() callback.
  void fail(const std::string& message) {
    log::warn(kTarget, "update failed", {{"error", message}});
    remove_staging();
    driver->show_updater_error(Error::with_text(message), finish_flow());
  }

  // ---- checks

  void arm_timer(std::chrono::nanoseconds after) {
    if (env.app == nullptr) return;
    timer = env.app->executor().schedule_after(after, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->on_timer();
    });
  }

  // Brings the timer in line with automatic_checks and may be called repeatedly. Turning checks on
  // arms the one-minute timer; turning them off cancels whatever is pending, so off and on again
  // means a check after one minute, not after the rest of the 24 hours.
  void rearm() {
    if (!started || env.app == nullptr) return;
    if (automatic_checks && !timer) arm_timer(kFirstCheck);
    if (!automatic_checks && timer) {
      env.app->executor().cancel_timer(*timer);
      timer.reset();
    }
  }

  void on_timer() {
    // This timer has fired, so its id is dropped first; otherwise rearm() would take it for a
    // pending one.
    timer.reset();
    if (!automatic_checks) return;
    // A tick that lands on a running flow is skipped, not queued: the next try comes 24 hours
    // later.
    if (!busy) begin_check(false);
    arm_timer(kCheckInterval);
  }

  void begin_check(bool asked) {
    busy = true;
    // Raised before any callback of this flow is built, so that they all capture the new number.
    // The download and install steps keep the same number.
    ++flow;
    std::optional<std::string> skipped = read_skipped_version(env.state_file);
    Transfer t = transfer(settings.feed_url);
    t.cap = kFeedCap;
    t.deadline = env.limits.feed;
    t.what = "the update feed";
    std::string running = application.version();
    const std::uint64_t id = flow;
    // Captures the inbox and a weak pointer instead of this. The worker never locks the pointer
    // itself, so it can't end up holding the last reference and running ~Impl, which would make it
    // join itself.
    auto deliver = [weak = weak_from_this(), inbox = inbox, id, asked](CheckResult result) {
      inbox->post([weak, id, asked, result = std::move(result)]() mutable {
        if (auto self = weak.lock(); self && self->flow == id) self->on_checked(asked, std::move(result));
      });
    };
    run_worker([t = std::move(t), running, skipped, deliver] {
      auto body = fetch_text(t);
      if (!body) return deliver(CheckResult{body.error()});
      auto items = parse_feed(*body);
      if (!items) return deliver(CheckResult{items.error()});
      if (auto item = newest_offer(*items, running, skipped)) return deliver(CheckResult{std::move(*item)});
      deliver(CheckResult{NoUpdate{}});
    });
  }

  void on_checked(bool asked, CheckResult result) {
    if (auto* error = std::get_if<std::string>(&result)) {
      log::warn(kTarget, "update check failed", {{"error", *error}});
      // Only a check the user asked for shows its error. A failed timer check is just logged and
      // ends the flow at once.
      if (asked) driver->show_updater_error(Error::with_text(*error), finish_flow());
      else finish();
      return;
    }
    if (std::holds_alternative<NoUpdate>(result)) {
      // A check nobody asked for stays quiet when there is nothing new.
      if (asked) driver->show_update_not_found(Error::with_text("no newer version"), finish_flow());
      else finish();
      return;
    }
    offered = std::get<AppcastItem>(std::move(result));
    // The driver gets a shared copy of its own, which stays valid after finish() clears offered.
    auto item = std::make_shared<const AppcastItem>(*offered);
    driver->show_update_found(item, UserUpdateState{asked}, reply([](Impl& self, UserUpdateChoice choice) {
                                self.on_found_choice(choice);
                              }));
  }

  // Skip and Dismiss both end the flow, and Skip first records the version; failing to record it
  // is logged but doesn't hold up the dismissal. Install leaves busy set and carries on.
  void on_found_choice(UserUpdateChoice choice) {
    switch (choice) {
      case UserUpdateChoice::Skip:
        if (offered) {
          if (auto written = write_skipped_version(env.state_file, offered->version); !written) {
            log::warn(kTarget, "could not remember the skipped version", {{"error", written.error()}});
          }
        }
        driver->dismiss_update_installation();
        finish();
        break;
      case UserUpdateChoice::Dismiss:
        driver->dismiss_update_installation();
        finish();
        break;
      case UserUpdateChoice::Install: begin_install(); break;
    }
  }

  // ---- download, verification and unpacking

  void begin_install() {
    if (!offered) return finish();
    // Copied because the worker needs the item independently of offered, which belongs to the UI
    // thread.
    const AppcastItem item = *offered;
    if (item.archive_length > kArchiveCap) return fail("the update archive is larger than 512 MiB");
    // Nothing unsigned is even downloaded.
    if (!item.archive_signature) return fail(kSignatureInvalid);
    // The staging folder sits beside the bundle, so that the swap is a
    // rename on one file system; a folder we cannot write stops here.
    std::string pattern = (application.path().parent_path() / ".tarvell-update-XXXXXX").string();
    // mkdtemp() replaces the X characters inside pattern itself, so staging must be taken from
    // pattern after the call.
    if (::mkdtemp(pattern.data()) == nullptr) return fail(std::system_category().message(errno));
    staging = fs::path(pattern);

    driver->show_download_initiated([] {});
    driver->show_download_did_receive_expected_content_length(item.archive_length);

    const fs::path folder = *staging;
    const std::uint64_t id = flow;
    auto post_here = [weak = weak_from_this(), inbox = inbox, id](auto f) {
      inbox->post([weak, id, f = std::move(f)]() mutable {
        if (auto self = weak.lock(); self && self->flow == id) f(*self);
      });
    };
    Transfer t = transfer(item.archive_url);
    t.cap = kArchiveCap;
    t.deadline = env.limits.archive(item.archive_length);
    t.what = "the update archive";
    run_worker([t = std::move(t), item, folder, key = settings.public_ed_key,
                executable = application.executable_name(), post_here] {
      auto fail_with = [&](std::string message) { post_here([message](Impl& self) { self.fail(message); }); };
      const fs::path archive_path = folder / kArchiveName;
      auto fetched = fetch_file(t, archive_path, item.archive_length, [&](std::uint64_t n) {
        post_here([n](Impl& self) { self.driver->show_download_did_receive_data_of_length(n); });
      });
      if (!fetched) return fail_with(fetched.error());
      // Declared outside the block so that the mapping is closed before the archive is removed.
      // The initial error is only a starting value: unpack_bundle() overwrites it on the one path
      // that leaves the block without returning.
      std::expected<fs::path, std::string> unpacked = std::unexpected(std::string(kSignatureInvalid));
      {
        auto mapped = MappedFile::open(archive_path);
        if (!mapped) return fail_with(mapped.error());
        // Checked before unpack_bundle() sees a single byte, and both work on the same mapping
        // rather than opening the path twice. The signature can be dereferenced because
        // begin_install() has refused an item without one.
        if (!verify_signature(mapped->bytes(), key, *item.archive_signature)) return fail_with(kSignatureInvalid);
        post_here([](Impl& self) { self.driver->show_download_did_start_extracting_update(); });
        unpacked = unpack_bundle(mapped->bytes(), folder, executable);
      }
      std::error_code ec;
      // The archive is no longer needed whether or not unpacking worked. An error here is ignored,
      // as the staging folder is removed as a whole later.
      fs::remove(archive_path, ec);
      if (!unpacked) return fail_with(unpacked.error());
      post_here([staged = *unpacked](Impl& self) { self.on_unpacked(staged); });
    });
  }

  void on_unpacked(const fs::path& staged) {
    staged_bundle = staged;
    driver->show_ready_to_install_and_relaunch(
        reply([](Impl& self, UserUpdateChoice choice) { self.on_ready_choice(choice); }));
  }

  // ---- install and relaunch

  void on_ready_choice(UserUpdateChoice choice) {
    // Any answer other than Install throws the unpacked bundle away, so a later update has to
    // download it again.
    if (choice != UserUpdateChoice::Install) {
      remove_staging();
      driver->dismiss_update_installation();
      finish();
      return;
    }
    driver->show_installing_update(false, [] {});
    process::SpawnOptions opts;
    opts.program = (env.helper.empty() ? application.path() / "Contents" / "MacOS" / kHelperName : env.helper).string();
    // The helper gets, in order, the process id to wait for, the installed bundle, the staged
    // bundle and the executable's name. With wait_for at 0 the id is our own.
    opts.args = {std::to_string(env.wait_for != 0 ? env.wait_for : ::getpid()), application.path().string(),
                 staged_bundle.string(), application.executable_name()};
    // A session of its own keeps the helper clear of signals sent to our terminal's process group
    // when we quit.
    opts.new_session = true;
    auto child = process::spawn(opts);
    // staging is still set here, so fail() also deletes the unpacked bundle.
    if (!child) return fail(fmt::format("the update helper could not start: {}", child.error()));
    log::info(kTarget, "installing the update after quit", {{"bundle", application.path().string()}});
    // The helper outlives us; while we still run, its exit is reaped here.
    std::thread([c = std::move(*child)]() mutable { c.wait(); }).detach();
    // Clearing the path without deleting keeps ~Impl from removing the folder during the quit
    // below. finish() is not called, so busy stays set and no new check starts while the
    // application shuts down.
    staging.reset();  // the helper owns it now
    // Quitting through the UI framework runs shutdown in order and frees the
    // instance lock that the new process needs.
    if (env.app != nullptr) env.app->quit();
  }
};

// Settings come from the framework's bundle, while version, path and executable name come from the
// application's. Unreadable settings become defaults instead of an error here. Without an app
// there is no inbox, and start_updater() then refuses to run.
std::shared_ptr<FrameworkUpdater> FrameworkUpdater::create(const Bundle& framework, const Bundle&,
                                                           const Bundle& application_bundle,
                                                           std::shared_ptr<UserDriver> user_driver,
                                                           Environment env) {
  auto impl = std::make_shared<Impl>();
  impl->settings = framework.settings().value_or(Settings{});
  impl->application = application_bundle;
  impl->driver = std::move(user_driver);
  impl->env = std::move(env);
  if (impl->env.app != nullptr) impl->inbox = impl->env.app->executor().inbox();
  return std::shared_ptr<FrameworkUpdater>(new FrameworkUpdater(std::move(impl)));
}

FrameworkUpdater::~FrameworkUpdater() = default;

bool FrameworkUpdater::start_updater(ErrorPtr* error) {
  Impl& impl = *impl_;
  if (impl.env.app == nullptr || !impl.inbox || impl.settings.feed_url.empty()) {
    if (error) *error = Error::with_text("the updater has no application to run in");
    return false;
  }
  if (impl.started) return true;
  // Set before the driver is asked, because rearm() does nothing until then and the driver may
  // answer within the call. The rearm() after the request covers checks that were switched on
  // before the start; if the answer already armed a timer, it changes nothing.
  impl.started = true;
  impl.driver->show_update_permission_request(
      UpdatePermissionRequest{}, [weak = std::weak_ptr<Impl>(impl_)](UpdatePermissionResponse response) {
        if (auto self = weak.lock()) {
          self->automatic_checks = response.automatic_update_checks;
          self->system_profile = response.send_system_profile;
          self->rearm();
        }
      });
  impl.rearm();
  return true;
}

bool FrameworkUpdater::can_check_for_updates() const { return impl_->started && !impl_->busy; }

void FrameworkUpdater::check_for_updates() {
  if (!can_check_for_updates()) return;
  impl_->driver->show_user_initiated_update_check([] {});
  impl_->begin_check(true);
}

// Before start_updater() this only stores the choice, and the timer is armed at the start.
void FrameworkUpdater::set_automatically_checks_for_updates(bool on) {
  impl_->automatic_checks = on;
  impl_->rearm();
}

bool FrameworkUpdater::automatically_checks_for_updates() const { return impl_->automatic_checks; }

// Automatic downloads are not offered: every download waits for the user.
void FrameworkUpdater::set_automatically_downloads_updates(bool on) { impl_->automatic_downloads = on; }

// Nothing about the system is ever sent.
void FrameworkUpdater::set_sends_system_profile(bool on) { impl_->system_profile = on; }

}  // namespace tarvell::ui::update_fw
