// The framework's objects, bundles and settings.
#include "base/read_file.h"
#include "ui/platform/update_framework.h"
#include "ui/platform/update_steps.h"

#include <toml++/toml.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <system_error>

namespace tarvell::ui::update_fw {

namespace fs = std::filesystem;

namespace {

// Compares lower case only, which is enough because Url stores its scheme lowered.
bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The cast matters: std::tolower is undefined for negative values, which a plain char above 0x7f
// may be.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Copies up to the first NUL; null in gives null out.
std::shared_ptr<const String> String::with_utf8(const char* bytes) {
  if (bytes == nullptr) return nullptr;
  return std::make_shared<const String>(std::string(bytes));
}

std::shared_ptr<const Url> Url::with_string(const StringPtr& text) {
  if (!text) return nullptr;
  const std::string& s = text->bytes();
  const std::size_t colon = s.find(':');
  // Also turns away empty text, so s[0] below exists.
  if (colon == 0 || colon == std::string::npos) return nullptr;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return nullptr;
  for (std::size_t i = 1; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return nullptr;
  }
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return nullptr;
  }
  return std::shared_ptr<const Url>(new Url(text, lower_ascii(std::string_view(s).substr(0, colon))));
}

std::shared_ptr<const Error> Error::with_text(const std::string& text) {
  return std::make_shared<const Error>(String::with_utf8(text.c_str()));
}

// Stops at the first problem and puts its reason in why, which may be null. releases_page is
// optional.
std::optional<Settings> read_settings(const fs::path& framework, std::string* why) {
  auto fail = [&](std::string reason) -> std::optional<Settings> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  auto bytes = read_file(framework / kSettingsFile, kConfigCap);
  if (!bytes) return fail(bytes.error().message());
  toml::table table;
  try {
    table = toml::parse(*bytes);
  } catch (const toml::parse_error& e) {
    return fail(std::string(e.description()));
  }
  Settings settings;
  auto feed = table["feed_url"].value<std::string>();
  if (!feed) return fail("feed_url is missing");
  auto url = Url::with_string(std::make_shared<const String>(*feed));
  if (!url || !is_web_scheme(url->scheme())) return fail("feed_url is not an http or https address");
  settings.feed_url = *feed;
  auto key = table["public_ed_key"].value<std::string>();
  if (!key) return fail("public_ed_key is missing");
  auto raw = base64_decode(*key);
  // An Ed25519 public key is 32 bytes, or 44 base64 characters. Decoding only checks it; the
  // settings keep the encoded text.
  if (!raw || raw->size() != 32) return fail("public_ed_key is not a base64 Ed25519 key");
  settings.public_ed_key = *key;
  if (auto page = table["releases_page"].value<std::string>()) settings.releases_page = *page;
  return settings;
}

// A missing path or a file gives nullopt without throwing. Settings stay unread until load().
std::optional<Bundle> Bundle::with_path(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return std::nullopt;
  Bundle b;
  b.path_ = path;
  return b;
}

Bundle Bundle::application(const fs::path& executable, std::string version) {
  Bundle b;
  // Three steps up: /A/T.app/Contents/MacOS/t gives /A/T.app. The disk is not consulted.
  b.path_ = executable.parent_path().parent_path().parent_path();
  b.version_ = std::move(version);
  b.executable_name_ = executable.filename().string();
  return b;
}

// Replaces earlier settings, also on failure; load_error_ is written only then.
bool Bundle::load() {
  settings_ = read_settings(path_, &load_error_);
  return settings_.has_value();
}

// Relative values are ignored. HOME=/h gives /h/.local/state/tarvell/updates.toml; with neither
// variable usable the path is empty.
fs::path Environment::default_state_file() {
  const char* state = std::getenv("XDG_STATE_HOME");
  fs::path base;
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = fs::path(home) / ".local" / "state";
  } else {
    return {};
  }
  return base / "tarvell" / "updates.toml";
}

}  // namespace tarvell::ui::update_fw
