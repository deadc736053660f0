/*
 * Turns a bundle's Info.plist into a name, identifier, icon path and version, or into an error
 * that tells an absent file from an unusable one. parse_bundle checks that the file exists, reads
 * it under a size cap, parses it with libplist and picks keys from the top-level dictionary.
 * Missing or wrongly typed keys do not fail the parse: they leave a field empty or, for the name,
 * fall back to the bundle's file name.
 */
#include "indexing/platform/macos_plist.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/read_file.h"
#include "base/text.h"

namespace tarvell::indexing::platform::macos_plist {

std::string PlistError::display() const {
  if (const auto* nf = std::get_if<NotFound>(&v_)) return "plist not found at " + nf->path.string();
  return std::get<Unreadable>(v_).message;
}

namespace {

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// A missing node or one of another type gives nullopt, while an empty string is a value of its
// own. The text is copied out, so it outlives the parsed tree.
std::optional<std::string> string_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t len = 0;
  const char* p = plist_get_string_ptr(node, &len);
  if (p == nullptr) return std::string();
  return text::from_utf8_lossy(std::string_view(p, static_cast<std::size_t>(len)));
}

// The value of `first` when that key is present, else of `second`.
plist_t first_present(plist_t dict, const char* first, const char* second) {
  // Presence alone decides: an integer under the first key is still returned, string_value then
  // rejects it, and the second key is not consulted.
  if (dict == nullptr) return nullptr;
  if (plist_t v = plist_dict_get_item(dict, first)) return v;
  return plist_dict_get_item(dict, second);
}

// Trailing slashes go first, so "/Apps/Foo.app/" gives "Foo.app"; "/" itself gives an empty
// string.
std::string last_component(const std::filesystem::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// The name without the text from its last dot on; a name whose only dot is
// its first character is kept whole.
std::optional<std::string> file_stem(const std::filesystem::path& p) {
  std::string name = last_component(p);
  if (name.empty() || name == "/" || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return name;
}

bool has_icns_extension(std::string_view file) {
  auto slash = file.rfind('/');
  std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  auto dot = name.rfind('.');
  // A leading dot does not start an extension, so ".icns" returns false here and parse_bundle
  // makes it ".icns.icns".
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "icns"[i]) return false;
  }
  return true;
}

// An icon name from the bundle is outside input: it must stay inside
// Contents/Resources, so absolute names and ".." components are refused.
bool stays_inside(std::string_view file) {
  if (!file.empty() && file.front() == '/') return false;
  std::size_t i = 0;
  while (i <= file.size()) {
    auto j = file.find('/', i);
    if (j == std::string_view::npos) j = file.size();
    // Whole components are compared, so "a/../b" is refused at its second one while "..icon"
    // passes.
    if (file.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::expected<BundleInfo, PlistError> parse_bundle(const std::filesystem::path& bundle) {
  const auto plist_path = bundle / "Contents" / "Info.plist";
  struct stat st;
  // Checked before reading so that absence gets its own error. A directory or special file passes
  // this step and is left for read_file to reject.
  if (::stat(plist_path.c_str(), &st) != 0) return std::unexpected(PlistError::not_found(plist_path));
  auto data = read_file(plist_path, kMaxPlistBytes);
  if (!data) {
    if (data.error().kind == ReadFileError::Kind::TooLarge)
      return std::unexpected(PlistError::unreadable("property list larger than 4 MiB"));
    return std::unexpected(PlistError::unreadable(data.error().reason));
  }
  plist_t raw = nullptr;
  // The size cap on the read keeps this cast to 32 bits lossless. On input that cannot be parsed
  // raw stays null.
  if (!data->empty()) plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &raw);
  if (raw == nullptr) return std::unexpected(PlistError::unreadable("malformed property list"));
  PlistPtr root(raw);
  // A root of another type is still a success: with dict null, every lookup below finds nothing.
  plist_t dict = plist_get_node_type(raw) == PLIST_DICT ? raw : nullptr;

  BundleInfo info;
  if (auto name = string_value(first_present(dict, "CFBundleDisplayName", "CFBundleName"))) {
    info.display_name = std::move(*name);
  } else {
    auto stem = file_stem(bundle);
    info.display_name = (stem && text::is_valid_utf8(*stem)) ? *stem : std::string("Unknown");
  }
  info.bundle_id = string_value(dict ? plist_dict_get_item(dict, "CFBundleIdentifier") : nullptr);
  if (auto icon = string_value(dict ? plist_dict_get_item(dict, "CFBundleIconFile") : nullptr)) {
    // A refused name only leaves icon_path empty. An accepted one is not checked for existence.
    if (stays_inside(*icon)) {
      std::string file = has_icns_extension(*icon) ? *icon : *icon + ".icns";
      info.icon_path = bundle / "Contents" / "Resources" / file;
    }
  }
  info.version = string_value(first_present(dict, "CFBundleShortVersionString", "CFBundleVersion"));
  return info;
}

}  // namespace tarvell::indexing::platform::macos_plist
