/*
 * Builds and normalizes the plain values of the domain: search queries, application and file
 * records, packed path lists, icons, and the string keys of choices and plugin invocations. Query
 * text and display names are first repaired to valid UTF-8, because the later steps rely on it.
 * Several conversions use an enum value or variant index as an array position, so those arrays
 * must keep the order of the type they mirror.
 */
#include "domain/records.h"

#include "base/hash.h"
#include "base/text.h"
#include "base/uuid.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tarvell::domain {

namespace {

// Decodes one code point of valid UTF-8 at `i` and advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The lead byte gives the length, and the mask strips its length bits. For E2 80 8B, len is 3
  // and the mask 0x0F, so c goes 0x2, 0x80, 0x200B. Nothing checks the end of `s`, hence the need
  // for valid input.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t c = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return c;
}

// Invisible formatting characters that a display name never keeps.
bool is_invisible_format(char32_t c) {
  return c == 0x00AD || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

std::string valid_utf8(std::string s) {
  if (text::is_valid_utf8(s)) return s;
  return text::from_utf8_lossy(s);
}

}  // namespace

SearchQuery SearchQuery::create(std::string_view input) {
  const std::string valid = valid_utf8(std::string(input));
  SearchQuery q;
  // Trimming comes first, so `normalized` is the lowercase of the trimmed text: "  Foo " gives
  // "Foo" and "foo".
  q.text = std::string(text::trim(valid));
  q.normalized = text::to_lower(q.text);
  return q;
}

AppId AppId::from_path(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  // The path is hashed as spelled, without resolving it, so "/a/b" and "/a/./b" are hashed as
  // different text. Bytes that are not valid UTF-8 are hashed in their repaired form.
  if (text::is_valid_utf8(raw)) return AppId{xxh3_64(raw)};
  return AppId{xxh3_64(text::from_utf8_lossy(raw))};
}

std::string AppId::to_string() const { return std::to_string(value); }

std::string clean_display_name(std::string name) {
  name = valid_utf8(std::move(name));
  // One scan decides whether anything changes; most names come through as they are.
  bool changes = false;
  for (std::size_t i = 0; i < name.size() && !changes;) {
    const char32_t c = next_code_point(name, i);
    changes = is_invisible_format(c) || text::is_control(c);
  }
  if (!changes) {
    if (text::trim(name).size() == name.size()) return name;
    return std::string(text::trim(name));
  }
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(name, i);
    // Invisible characters vanish, but a control character becomes a space so that the words
    // around it stay apart: "a\nb" gives "a b".
    if (is_invisible_format(c)) continue;
    if (text::is_control(c)) {
      out.push_back(' ');
      continue;
    }
    // Copies the original bytes of the code point, so nothing has to be encoded again.
    out.append(name, start, i - start);
  }
  // Trimming comes last because replaced control characters may have left spaces at the ends.
  return std::string(text::trim(out));
}

Application Application::create(std::filesystem::path path, std::string display_name,
                                std::optional<std::string> bundle_id,
                                std::optional<std::filesystem::path> icon_path,
                                std::optional<std::string> version) {
  Application app;
  // The id must be taken before the next line moves the path away.
  app.id = AppId::from_path(path);
  app.path = std::move(path);
  app.display_name = clean_display_name(std::move(display_name));
  app.bundle_id = std::move(bundle_id);
  app.icon_path = std::move(icon_path);
  app.version = std::move(version);
  return app;
}

FilePaths::FilePaths(std::initializer_list<std::string_view> paths) {
  for (std::string_view p : paths) push_back(p);
}

void FilePaths::push_back(std::string_view path) {
  // Subtracting from the maximum avoids an overflow in the sum. It cannot wrap, since this check
  // keeps text_ within the 32-bit range on every append.
  if (path.size() > std::numeric_limits<std::uint32_t>::max() - text_.size()) {
    throw std::length_error("FilePaths: more than 4 GiB of paths");
  }
  text_.append(path);
  // Each entry is the end offset of its path, and so the start of the next: "/a" then "/bc" gives
  // text "/a/bc" and ends 2, 5.
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
}

// `bytes` is the total length of all paths together, not a length per path.
void FilePaths::reserve(std::size_t paths, std::size_t bytes) {
  ends_.reserve(paths);
  text_.reserve(bytes);
}

std::string IndexedFile::name_of(std::string_view s) {
  // Trailing separators do not count: "/a/b/" names "b".
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  const auto slash = s.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  // For "/" the loop above stops at one character, so the last part is empty. That case, ".", ".."
  // and invalid UTF-8 all yield an empty name.
  if (!last.empty() && last != "." && last != ".." && text::is_valid_utf8(last)) return std::string(last);
  return {};
}

IndexedFile IndexedFile::create(std::filesystem::path path) {
  IndexedFile file;
  // Reads the path before it is moved.
  file.name = name_of(path.native());
  file.path = std::move(path);
  return file;
}

std::optional<Icon> Icon::from_name(std::string_view name) {
  const auto it = std::find(kNames.begin(), kNames.end(), name);
  if (it == kNames.end()) return std::nullopt;
  // A name's position in kNames doubles as its Glyph value, so the two orders must agree.
  return from_index(static_cast<std::size_t>(it - kNames.begin()));
}

std::optional<Icon> Icon::from_index(std::size_t index) {
  if (index >= kCount) return std::nullopt;
  return Icon{static_cast<Glyph>(index)};
}

std::string_view to_key(UsageKind kind) { return kind == UsageKind::App ? "app" : "file"; }

std::optional<UsageKind> usage_kind_from_key(std::string_view key) {
  if (key == "app") return UsageKind::App;
  if (key == "file") return UsageKind::File;
  return std::nullopt;
}

namespace {
// Indexed by the value of UpdateChoice in both directions, so a reordered or added enumerator
// needs the same change here.
constexpr std::array<std::string_view, 7> kChoiceKeys = {"check", "install", "later", "skip",
                                                         "relaunch", "notes", "highlights"};
}

std::string_view to_key(UpdateChoice choice) {
  return kChoiceKeys[static_cast<std::size_t>(choice)];
}

std::optional<UpdateChoice> update_choice_from_key(std::string_view key) {
  const auto it = std::find(kChoiceKeys.begin(), kChoiceKeys.end(), key);
  if (it == kChoiceKeys.end()) return std::nullopt;
  return static_cast<UpdateChoice>(it - kChoiceKeys.begin());
}

// Callback returns its bare key; the other kinds put a prefix first, so a Command named "sync"
// gives "command:sync". The visitor has no catch-all, which makes a new alternative fail to
// compile until it is handled.
std::string PluginInvocation::key() const {
  struct Visitor {
    std::string operator()(const invocation::Callback& v) const { return v.key; }
    std::string operator()(const invocation::Command& v) const { return "command:" + v.name; }
    std::string operator()(const invocation::Complete& v) const { return "complete:" + v.text; }
    std::string operator()(const invocation::Target& v) const { return "target:" + v.id; }
    std::string operator()(const invocation::Pick& v) const { return "pick:" + v.key; }
    std::string operator()(const invocation::Capture& v) const { return "capture:" + v.key; }
    std::string operator()(const invocation::Agent& v) const {
      return "agent:" + v.provider + ":" + v.prompt;
    }
    std::string operator()(const invocation::NewConversation&) const {
      return "agent:new-conversation";
    }
    std::string operator()(const invocation::Update& v) const {
      return "update:" + std::string(to_key(v.choice));
    }
  };
  return std::visit(Visitor{}, kind);
}

PluginAction PluginAction::create(std::string label) {
  // A fresh UUID per call gives two actions with the same label different keys.
  return PluginAction{std::move(label), invocation::Callback{uuid_v4()}};
}

std::string_view CanvasCmd::op() const {
  // Must follow the order of the alternatives in `kind`.
  static constexpr std::array<std::string_view, 4> kOps = {"line", "rect", "text", "circle"};
  return kOps[kind.index()];
}

namespace widget {

bool Row::operator==(const Row& other) const {
  return spread == other.spread && children == other.children;
}

bool Column::operator==(const Column& other) const { return children == other.children; }

bool Image::operator==(const Image& other) const {
  // Equal indexes make the std::get calls on `other` below valid.
  if (image.index() != other.image.index()) return false;
  if (const auto* path = std::get_if<std::filesystem::path>(&image)) {
    return *path == std::get<std::filesystem::path>(other.image);
  }
  const ImageBytes& a = std::get<ImageBytes>(image);
  const ImageBytes& b = std::get<ImageBytes>(other.image);
  // The same buffer, or null on both sides, is equal at once. One null is unequal, and only two
  // distinct buffers have their contents compared.
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

}  // namespace widget

}  // namespace tarvell::domain
