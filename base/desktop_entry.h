#pragma once
// Freedesktop desktop entries (*.desktop): the one parser and the one lookup
// of installed applications, shared by the open helper and the application
// scan. Files are read through read_file with the desktop-entry cap. Only the
// [Desktop Entry] group is kept; other groups (actions) are skipped.
// Everything here is pure or reads files only; safe on any thread.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::desktop {

// The messages locale: the first non-empty of LC_ALL, LC_MESSAGES and LANG
// ("" for none; "C" and "POSIX" give "").
std::string messages_locale_name();

struct DesktopEntry {
  std::filesystem::path path;  // the file it was read from (empty when parsed from text)
  std::string id;              // file id: "org.gnome.Foo.desktop" (set by the lookup)
  // Every key of the [Desktop Entry] group as written, "Name[de]" included,
  // with the string escapes (\s \n \t \r \\) undone.
  std::map<std::string, std::string, std::less<>> keys;
  std::string locale;  // the messages locale the localised accessors use

  std::optional<std::string> value(std::string_view key) const;
  // Key[lang_COUNTRY@MODIFIER], Key[lang_COUNTRY], Key[lang@MODIFIER],
  // Key[lang], then Key.
  std::optional<std::string> localized(std::string_view key) const;
  bool boolean(std::string_view key) const;  // "true" only
  // A list value ("a;b;c;"), "\;" standing for a ";" inside an item.
  std::vector<std::string> list(std::string_view key) const;

  std::string type() const { return value("Type").value_or(""); }
  std::string name() const { return localized("Name").value_or(""); }
  bool hidden() const { return boolean("Hidden"); }
  bool no_display() const { return boolean("NoDisplay"); }
};

// The groups of a key file, the format of desktop entries and of icon
// themes' index.theme: every group's keys, kept and unescaped as
// DesktopEntry::keys are. A group named twice keeps its first occurrence;
// lines before the first group, and lines that are not key=value, are
// skipped. Fails only when the text is not UTF-8.
using KeyFileGroup = std::map<std::string, std::string, std::less<>>;
using KeyFileGroups = std::map<std::string, KeyFileGroup, std::less<>>;
std::expected<KeyFileGroups, std::string> parse_groups(std::string_view text);

// Parses the text of a desktop entry. Fails when the text is not UTF-8, or
// there is no [Desktop Entry] group or no Type key in it; lines that are not
// key=value are skipped.
std::expected<DesktopEntry, std::string> parse(std::string_view text, std::string locale = messages_locale_name());

// Reads and parses one file (at most 4 MiB).
std::expected<DesktopEntry, std::string> read(const std::filesystem::path& path,
                                              std::string locale = messages_locale_name());

// The command of an Exec value: split by the quoting rules (double quotes,
// backslash escaping `"`, `` ` ``, `$` and `\` inside them), every field code
// removed ("%U" as a whole argument drops the argument; "%%" is "%"). Fails on
// an unterminated quote or an empty command.
std::expected<std::vector<std::string>, std::string> exec_argv(std::string_view exec);

// The application folders in order of precedence: $XDG_DATA_HOME (default
// ~/.local/share), then each of $XDG_DATA_DIRS (default /usr/local/share and
// /usr/share), each with "applications" appended.
std::vector<std::filesystem::path> application_dirs();

// The desktops of $XDG_CURRENT_DESKTOP (colon-separated), in order.
std::vector<std::string> current_desktops();

// `name` as a program: an absolute path naming an executable regular file, or
// a plain name found so on $PATH. A relative path with "/" is never one.
std::optional<std::filesystem::path> find_executable(std::string_view name);

// Why a menu on `desktops` leaves the application out, or nothing when it
// shows it: no Name, NoDisplay, OnlyShowIn/NotShowIn, or a TryExec that
// names no executable.
std::optional<std::string> menu_exclusion(const DesktopEntry& entry, const std::vector<std::string>& desktops);

// Why a file was passed over (its path and the reason).
using SkipFn = std::function<void(const std::filesystem::path&, const std::string&)>;

// Calls `visit` for every installed application entry, in order of
// precedence; an id seen in an earlier folder shadows later ones (folders
// are searched with their subfolders, "kde/foo.desktop" being "kde-foo.desktop";
// only files claim ids), and entries that are hidden (deleted), unreadable or
// not of Type Application are skipped, unreadable ones reported to `skipped`.
// Within one folder the ids are visited in sorted order. `visit` returns false
// to stop.
void for_each_application(const std::vector<std::filesystem::path>& dirs,
                          const std::function<bool(const DesktopEntry&)>& visit,
                          const std::string& locale = messages_locale_name(), const SkipFn& skipped = {});

// The application whose file id or Name (localised or not) equals `app`,
// ignoring case; an id match wins over a Name match.
std::optional<DesktopEntry> find_application(std::string_view app,
                                             const std::vector<std::filesystem::path>& dirs = application_dirs(),
                                             const std::string& locale = messages_locale_name());

}  // namespace tarvell::desktop
