/*
 * Turns desktop-entry text into key maps, and folders of such files into an ordered, de-duplicated
 * list of applications. Text passes through parse_groups, which undoes the string escapes, then
 * parse, which keeps the main group; list() and exec_argv later apply their own second level of
 * escaping to those values. The lookup walks the folders in order of precedence, and the first
 * folder to hold an id owns it. Results are returned by value and no state is shared between
 * calls, though the environment is read afresh each time.
 */
#include "base/desktop_entry.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include <unistd.h>

#include "base/read_file.h"
#include "base/text.h"

namespace tarvell::desktop {

namespace fs = std::filesystem;

namespace {

// Undoes the escapes of string values; an unknown escape keeps its backslash
// so that Exec's own quoting level still sees it.
std::string unescape(std::string_view v) {
  // Keeping unknown escapes whole also serves list(): "\;" must arrive there with its backslash,
  // or an escaped semicolon would look like a separator. A lone backslash at the end is copied as
  // it is.
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out.push_back(v[i]);
      continue;
    }
    switch (v[++i]) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default:
        out.push_back('\\');
        out.push_back(v[i]);
    }
  }
  return out;
}

// Unset and empty come out the same, so callers apply their defaults to both.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string messages_locale_name() {
  // The first non-empty variable decides, even when it names no language: LC_ALL=C with LANG=de_DE
  // gives "", not "de_DE".
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = env_or_empty(name);
    if (v.empty()) continue;
    return (v == "C" || v == "POSIX") ? std::string() : v;
  }
  return {};
}

std::optional<std::string> DesktopEntry::value(std::string_view key) const {
  auto it = keys.find(key);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> DesktopEntry::localized(std::string_view key) const {
  // lang_COUNTRY.ENCODING@MODIFIER; the encoding never takes part.
  std::string_view loc = locale;
  std::string_view modifier;
  // The modifier is cut off first because it follows the encoding. For "de_CH.UTF-8@euro" this
  // leaves "de_CH.UTF-8", and the next step "de_CH"; cutting at the dot first would lose "euro".
  if (auto at = loc.find('@'); at != std::string_view::npos) {
    modifier = loc.substr(at + 1);
    loc = loc.substr(0, at);
  }
  if (auto dot = loc.find('.'); dot != std::string_view::npos) loc = loc.substr(0, dot);
  std::string_view lang = loc, country;
  if (auto us = loc.find('_'); us != std::string_view::npos) {
    lang = loc.substr(0, us);
    country = loc.substr(us + 1);
  }
  // Most specific first: "de_CH@euro" tries de_CH@euro, de_CH, de@euro and de. With no language
  // the list stays empty and only the plain key is read.
  std::vector<std::string> tries;
  if (!lang.empty()) {
    std::string base(lang);
    if (!country.empty() && !modifier.empty())
      tries.push_back(base + "_" + std::string(country) + "@" + std::string(modifier));
    if (!country.empty()) tries.push_back(base + "_" + std::string(country));
    if (!modifier.empty()) tries.push_back(base + "@" + std::string(modifier));
    tries.push_back(base);
  }
  for (const auto& t : tries)
    if (auto v = value(std::string(key) + "[" + t + "]")) return v;
  return value(key);
}

// A missing key compares unequal to "true", so it reads as false, as do "True" and "1".
bool DesktopEntry::boolean(std::string_view key) const { return value(key) == "true"; }

std::vector<std::string> DesktopEntry::list(std::string_view key) const {
  std::vector<std::string> out;
  const std::string v = value(key).value_or("");
  std::string item;
  // Empty items are dropped, so a closing ";" adds nothing: "a;b\;c;;d" gives "a", "b;c" and "d".
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == ';') {
      item.push_back(';');
      ++i;
    } else if (v[i] == ';') {
      if (!item.empty()) out.push_back(std::move(item));
      // The item may just have been moved from, which leaves its contents unspecified; clear()
      // makes it usable again.
      item.clear();
    } else {
      item.push_back(v[i]);
    }
  }
  if (!item.empty()) out.push_back(std::move(item));
  return out;
}

std::expected<KeyFileGroups, std::string> parse_groups(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::unexpected(std::string("not valid UTF-8"));
  KeyFileGroups groups;
  KeyFileGroups::mapped_type* group = nullptr;  // none before the first header, or in a repeated group
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = text::trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (trimmed.front() == '[') {
      // Closing the current group before the header is checked means that keys after a malformed
      // header such as "[broken" are dropped, not added to the group above it.
      group = nullptr;
      if (trimmed.size() < 2 || trimmed.back() != ']') continue;
      auto [it, inserted] = groups.try_emplace(std::string(trimmed.substr(1, trimmed.size() - 2)));
      // The pointer stays valid while more groups are added, since inserting into a std::map does
      // not move its elements.
      if (inserted) group = &it->second;
      continue;
    }
    if (!group) continue;
    // Only the first "=" separates, so a value may contain more of them. The value is trimmed
    // before it is unescaped, which lets a leading or trailing "\s" survive as a real space.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(text::trim(line.substr(0, eq)));
    if (key.empty()) continue;
    // The first occurrence of a key counts.
    group->emplace(std::move(key), unescape(text::trim(line.substr(eq + 1))));
  }
  return groups;
}

std::expected<DesktopEntry, std::string> parse(std::string_view text, std::string locale) {
  auto groups = parse_groups(text);
  if (!groups) return std::unexpected(std::move(groups.error()));
  auto main = groups->find("Desktop Entry");
  if (main == groups->end()) return std::unexpected(std::string("no [Desktop Entry] group"));
  DesktopEntry entry;
  entry.locale = std::move(locale);
  // The main group's map is moved out; the other groups go away with the local result.
  entry.keys = std::move(main->second);
  if (!entry.value("Type")) return std::unexpected(std::string("no Type key"));
  return entry;
}

std::expected<DesktopEntry, std::string> read(const fs::path& path, std::string locale) {
  auto bytes = read_file(path, kPlistCap);
  if (!bytes) return std::unexpected(bytes.error().message());
  auto entry = parse(*bytes, std::move(locale));
  if (!entry) return std::unexpected(path.string() + ": " + entry.error());
  entry->path = path;
  return entry;
}

std::expected<std::vector<std::string>, std::string> exec_argv(std::string_view exec) {
  // Split by the quoting rules first, remembering where a field code may stand:
  // a "%" inside quotes is as much a field code as one outside.
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '"') {
        // A closing quote does not end the word: text right after it joins the same argument, as
        // in "a"b, which gives ab.
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        word.push_back(exec[++i]);
      } else {
        word.push_back(c);
      }
    } else if (c == '"') {
      // Setting in_word on the opening quote is what lets "" produce an empty argument instead of
      // nothing.
      quoted = in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (quoted) return std::unexpected(std::string("unterminated quote in Exec"));
  if (in_word) words.push_back(std::move(word));

  std::vector<std::string> argv;
  for (const std::string& w : words) {
    // A field code that is the whole argument takes the argument with it.
    if (w.size() == 2 && w[0] == '%' && w[1] != '%') continue;
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
      // Codes inside a longer word vanish and leave the rest: "--file=%f" becomes "--file=" and
      // "100%%" becomes "100%". A "%" at the very end has no code letter and is kept.
      if (w[i] != '%' || i + 1 == w.size()) {
        out.push_back(w[i]);
      } else if (w[++i] == '%') {
        out.push_back('%');
      }
    }
    argv.push_back(std::move(out));
  }
  // Only the program name must be non-empty; later arguments may be. "%U" alone leaves no
  // arguments at all and fails here.
  if (argv.empty() || argv[0].empty()) return std::unexpected(std::string("empty Exec command"));
  return argv;
}

std::vector<fs::path> application_dirs() {
  std::vector<fs::path> dirs;
  std::string home = env_or_empty("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is treated as unset. If HOME is empty too, the user's folder is left
  // out and only the system folders are returned.
  if (home.empty() || home.front() != '/') {
    std::string user = env_or_empty("HOME");
    home = user.empty() ? std::string() : user + "/.local/share";
  }
  if (!home.empty()) dirs.push_back(fs::path(home) / "applications");
  std::string list = env_or_empty("XDG_DATA_DIRS");
  // The defaults stand in only for an unset or empty variable; a list with nothing but relative
  // entries adds no folders.
  if (list.empty()) list = "/usr/local/share:/usr/share";
  std::string_view rest = list;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view one = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // Relative entries are invalid and ignored.
    if (!one.empty() && one.front() == '/') dirs.push_back(fs::path(std::string(one)) / "applications");
  }
  return dirs;
}

std::vector<std::string> current_desktops() {
  std::vector<std::string> out;
  const std::string all = env_or_empty("XDG_CURRENT_DESKTOP");
  std::string_view rest = all;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    // A colon at position 0 means an empty name, which is skipped: "GNOME::KDE" gives "GNOME" and
    // "KDE". The last name has no colon, and npos is not 0, so it is kept.
    if (colon != 0) out.emplace_back(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return out;
}

std::optional<fs::path> find_executable(std::string_view name) {
  // The file type is checked as well because access() with X_OK also succeeds on a folder that may
  // be searched.
  auto runnable = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.front() == '/') return runnable(fs::path(std::string(name))) ? std::optional<fs::path>(std::string(name)) : std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  const std::string path = env_or_empty("PATH");
  std::string_view rest = path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // Only absolute folders: a relative one would depend on where we run.
    if (dir.empty() || dir.front() != '/') continue;
    fs::path candidate = fs::path(std::string(dir)) / std::string(name);
    if (runnable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> menu_exclusion(const DesktopEntry& e, const std::vector<std::string>& desktops) {
  if (!e.value("Name")) return "no Name key";
  if (e.no_display()) return "NoDisplay";
  auto on_current = [&](const std::vector<std::string>& listed) {
    return std::any_of(desktops.begin(), desktops.end(),
                       [&](const std::string& d) { return std::find(listed.begin(), listed.end(), d) != listed.end(); });
  };
  // The key's presence is tested apart from its contents: an OnlyShowIn that is present but empty
  // matches no desktop and excludes the application everywhere. A missing NotShowIn simply lists
  // nothing and excludes nowhere.
  if (e.value("OnlyShowIn") && !on_current(e.list("OnlyShowIn"))) return "not in OnlyShowIn";
  if (on_current(e.list("NotShowIn"))) return "in NotShowIn";
  if (auto tryexec = e.value("TryExec"); tryexec && !find_executable(*tryexec))
    return "TryExec names no executable: " + *tryexec;
  return std::nullopt;
}

void for_each_application(const std::vector<fs::path>& dirs, const std::function<bool(const DesktopEntry&)>& visit,
                          const std::string& locale, const SkipFn& skipped) {
  std::set<std::string> seen;
  for (const fs::path& dir : dirs) {
    std::vector<std::pair<std::string, fs::path>> found;
    std::error_code ec;
    // Errors end the scan of this folder without throwing. A folder that does not exist adds
    // nothing, and after an error midway the files found so far are still visited.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".desktop") continue;
      std::error_code type_ec;
      if (it->is_directory(type_ec)) continue;  // a folder named x.desktop holds no id
      std::string id = it->path().lexically_relative(dir).string();
      std::replace(id.begin(), id.end(), '/', '-');
      found.emplace_back(std::move(id), it->path());
    }
    // Directory order is unspecified, so sorting makes the visits repeatable. It also settles ties
    // within a folder: "a/b.desktop" and "a-b.desktop" share the id "a-b.desktop", and the lesser
    // path wins.
    std::sort(found.begin(), found.end());
    for (auto& [id, path] : found) {
      // The id is claimed before the file is read, so an unreadable file or a Type=Link entry also
      // shadows the same id in later folders.
      if (!seen.insert(id).second) continue;  // shadowed by an earlier folder
      auto entry = read(path, locale);
      if (!entry) {
        // An empty std::function throws when called, and `skipped` is empty by default.
        if (skipped) skipped(path, entry.error());
        continue;
      }
      // A hidden entry still shadows: it deletes the id for later folders too.
      if (entry->hidden() || entry->type() != "Application") continue;
      entry->id = id;
      if (!visit(*entry)) return;
    }
  }
}

std::optional<DesktopEntry> find_application(std::string_view app, const std::vector<fs::path>& dirs,
                                             const std::string& locale) {
  const std::string wanted = text::to_lower(app);
  // A Name match is only remembered while the walk goes on, since a later folder may still hold an
  // id match, which outranks it. An id match stops the walk at once.
  std::optional<DesktopEntry> by_id, by_name;
  for_each_application(
      dirs,
      [&](const DesktopEntry& e) {
        if (text::to_lower(e.id) == wanted) {
          by_id = e;
          return false;
        }
        // Only the first Name match is kept, so an earlier folder wins. The plain Name is tried
        // beside the localised one, so "Viewer" finds an application shown as "Betrachter".
        if (!by_name && (text::to_lower(e.name()) == wanted || text::to_lower(e.value("Name").value_or("")) == wanted))
          by_name = e;
        return true;
      },
      locale);
  return by_id ? by_id : by_name;
}

}  // namespace tarvell::desktop
