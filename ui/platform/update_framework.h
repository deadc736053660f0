#pragma once
// Our update framework: checks a feed, downloads, verifies, unpacks, installs
// and relaunches, and shows nothing itself. Everything the user should see
// goes to a `UserDriver` that the application supplies, and the user's
// answers come back through the replies the driver is handed.
//
// Threads: every call here, and every call into the driver, happens on the UI
// thread of the `gui::App` given in the `Environment`. Network transfers,
// verification and unpacking run on a worker thread of the updater's own;
// their results are posted back to the UI thread. The App must outlive the
// updater.
//
// What it never does: run or unpack anything that the bundle's Ed25519 key
// has not signed; follow a redirect to anything but http or https; switch
// TLS certificate verification off; touch the installed bundle before the
// application has ended (the helper program swaps it in afterwards).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tarvell::gui {
class App;
}

namespace tarvell::ui::update_fw {

// ---------------------------------------------------------------------------
// Platform objects: what the driver reads, through `string_of`.

class Object {
 public:
  virtual ~Object() = default;
  // The object's text as NUL-terminated bytes, or null when it has none.
  virtual const char* utf8_string() const { return nullptr; }
};

class String final : public Object {
 public:
  // The bytes up to the first NUL, kept as given (they need not be valid
  // UTF-8); null for a null pointer.
  static std::shared_ptr<const String> with_utf8(const char* bytes);
  explicit String(std::string bytes) : bytes_(std::move(bytes)) {}
  const char* utf8_string() const override { return bytes_.c_str(); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};
using StringPtr = std::shared_ptr<const String>;

class Url final : public Object {
 public:
  // An absolute address "<scheme>:<rest>"; null when the text has no scheme
  // or holds white space or control characters.
  static std::shared_ptr<const Url> with_string(const StringPtr& text);
  StringPtr absolute_string() const { return text_; }
  // Lower-cased, without the colon.
  const std::string& scheme() const { return scheme_; }
  const char* utf8_string() const override { return text_->utf8_string(); }

 private:
  Url(StringPtr text, std::string scheme) : text_(std::move(text)), scheme_(std::move(scheme)) {}
  StringPtr text_;
  std::string scheme_;
};
using UrlPtr = std::shared_ptr<const Url>;

class Error final : public Object {
 public:
  explicit Error(StringPtr description) : description_(std::move(description)) {}
  static std::shared_ptr<const Error> with_text(const std::string& text);
  // May be null.
  StringPtr localized_description() const { return description_; }

 private:
  StringPtr description_;
};
using ErrorPtr = std::shared_ptr<const Error>;

// One offered update, as read from the feed.
struct AppcastItem final : Object {
  StringPtr display_version_string;          // "display_version", else "version"
  StringPtr item_description;                // "description"
  UrlPtr full_release_notes_url;             // "full_release_notes_url"
  UrlPtr release_notes_url;                  // "release_notes_url"
  UrlPtr info_url;                           // "info_url"
  // Read by the framework only.
  std::string version;                       // dot-separated numbers
  std::string archive_url;
  std::uint64_t archive_length = 0;
  std::optional<std::string> archive_signature;  // Ed25519, base64
};
using AppcastItemPtr = std::shared_ptr<const AppcastItem>;

// ---------------------------------------------------------------------------
// The user driver

// The values of the user's answer to an offered or ready update.
enum class UserUpdateChoice : int { Skip = 0, Install = 1, Dismiss = 2 };

struct UpdatePermissionRequest {};
struct UpdatePermissionResponse {
  bool automatic_update_checks = false;
  bool send_system_profile = false;
};
struct UserUpdateState {
  bool user_initiated = false;
};

using Reply = std::function<void(UserUpdateChoice)>;
using Acknowledgement = std::function<void()>;
using Cancellation = std::function<void()>;
using PermissionReply = std::function<void(UpdatePermissionResponse)>;

// Sixteen methods, called on the UI thread. A reply or acknowledgement may be
// kept and called later (once); dropping it uncalled abandons that step.
class UserDriver {
 public:
  virtual ~UserDriver() = default;
  virtual void show_update_permission_request(const UpdatePermissionRequest& request, PermissionReply reply) = 0;
  virtual void show_user_initiated_update_check(Cancellation cancellation) = 0;
  virtual void show_update_found(AppcastItemPtr item, const UserUpdateState& state, Reply reply) = 0;
  virtual void show_update_release_notes(std::span<const std::byte> download_data) = 0;
  virtual void show_update_release_notes_failed_to_download(ErrorPtr error) = 0;
  virtual void show_update_not_found(ErrorPtr error, Acknowledgement acknowledgement) = 0;
  virtual void show_updater_error(ErrorPtr error, Acknowledgement acknowledgement) = 0;
  virtual void show_download_initiated(Cancellation cancellation) = 0;
  virtual void show_download_did_receive_expected_content_length(std::uint64_t length) = 0;
  virtual void show_download_did_receive_data_of_length(std::uint64_t length) = 0;
  virtual void show_download_did_start_extracting_update() = 0;
  virtual void show_extraction_received_progress(double progress) = 0;
  virtual void show_ready_to_install_and_relaunch(Reply reply) = 0;
  virtual void show_installing_update(bool application_terminated, std::function<void()> retry_terminating) = 0;
  virtual void show_update_installed_and_relaunched(bool relaunched, Acknowledgement acknowledgement) = 0;
  virtual void dismiss_update_installation() = 0;
};

// ---------------------------------------------------------------------------
// Bundles and settings

// The framework's settings, read from `settings.toml` inside its bundle.
struct Settings {
  std::string feed_url;             // http or https
  std::string public_ed_key;        // 32 bytes, base64
  std::optional<std::string> releases_page;
};

// The bundle's settings file, and the error texts of reading it.
inline constexpr const char* kSettingsFile = "settings.toml";
std::optional<Settings> read_settings(const std::filesystem::path& framework, std::string* why = nullptr);

class Bundle {
 public:
  // A folder that exists; nothing otherwise.
  static std::optional<Bundle> with_path(const std::filesystem::path& path);
  // The application bundle of an executable at <X>.app/Contents/MacOS/<name>.
  static Bundle application(const std::filesystem::path& executable, std::string version);

  // For the framework's own bundle: reads its settings; false when the file
  // is missing or invalid.
  bool load();
  // Why the last `load` failed.
  const std::string& load_error() const { return load_error_; }
  const std::filesystem::path& path() const { return path_; }
  const std::optional<Settings>& settings() const { return settings_; }
  const std::string& version() const { return version_; }
  const std::string& executable_name() const { return executable_name_; }

 private:
  std::filesystem::path path_;
  std::optional<Settings> settings_;
  std::string load_error_;
  std::string version_;
  std::string executable_name_;
};

// ---------------------------------------------------------------------------
// The updater

// How long a transfer may take in all, so that a server that trickles can
// never hold a check or a download open: the feed within `feed`, the
// archive within `archive_allowance` plus its announced length at
// `archive_floor` bytes per second. Past it the flow fails like any other.
struct TransferLimits {
  std::chrono::milliseconds feed{30'000};
  std::uint64_t archive_floor = 64 * 1024;
  std::chrono::milliseconds archive_allowance{60'000};

  std::chrono::milliseconds archive(std::uint64_t length) const;
};

// What the updater needs of the process around it.
struct Environment {
  gui::App* app = nullptr;                  // UI thread, timers, quit
  std::filesystem::path state_file;          // remembers a skipped version
  pid_t wait_for = 0;                        // the process the helper waits for; 0: ours
  std::filesystem::path helper;              // empty: Contents/MacOS/tarvell-update-helper
  std::optional<std::filesystem::path> ca_file;  // extra trust anchors (tests); verification stays on
  TransferLimits limits;                         // tests shorten them

  // $XDG_STATE_HOME/tarvell/updates.toml (default ~/.local/state).
  static std::filesystem::path default_state_file();
};

inline constexpr const char* kHelperName = "tarvell-update-helper";

class FrameworkUpdater {
 public:
  // The framework's bundle must have loaded. Never null.
  static std::shared_ptr<FrameworkUpdater> create(const Bundle& framework, const Bundle& host_bundle,
                                                  const Bundle& application_bundle,
                                                  std::shared_ptr<UserDriver> user_driver, Environment env);
  ~FrameworkUpdater();
  FrameworkUpdater(const FrameworkUpdater&) = delete;
  FrameworkUpdater& operator=(const FrameworkUpdater&) = delete;

  // Asks the driver for permission and arms the automatic checks. False with
  // `error` set when the updater cannot run.
  bool start_updater(ErrorPtr* error);
  // True when started and no check, download or install is in progress.
  bool can_check_for_updates() const;
  // A check the user asked for.
  void check_for_updates();
  void set_automatically_checks_for_updates(bool on);
  bool automatically_checks_for_updates() const;
  void set_automatically_downloads_updates(bool on);
  void set_sends_system_profile(bool on);

  struct Impl;

 private:
  explicit FrameworkUpdater(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvell::ui::update_fw
