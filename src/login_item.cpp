/*
 * Makes the presence of one desktop entry on disk match a wanted on or off setting. A reconcile
 * call takes the program's path and the autostart folder, has status parse the entry found there,
 * lets decide choose, and then writes or removes the file. The entry is the only state, read
 * afresh on each call. The escaping in exec_value and the reading in unescape_string and
 * first_argument must stay inverses: if only one side changes, the program no longer recognises
 * its own entry, rewrites it on every call and does not remove it when asked.
 */
#include "src/login_item.h"


#include <cerrno>
#include <system_error>

#include "base/atomic_write.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/text.h"

namespace tarvell::shell::login_item {

namespace {
constexpr const char* kTarget = "tarvell::login_item";
constexpr std::string_view kEntryName = "tarvell.desktop";
// Any one of these characters makes exec_value put the whole argument in double quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Undoes the desktop-string escapes (\s \n \t \r \\) of a value.
std::string unescape_string(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (const char c = v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      // Covers the doubled backslash, and for an unknown escape drops the backslash and keeps the
      // character.
      default: out += c;
    }
  }
  return out;
}

// The first argument of an Exec value (after string unescaping): quoted
// with backslash escapes, or up to the first blank; "%%" is a percent.
std::string first_argument(std::string_view exec) {
  std::string out;
  std::size_t i = 0;
  while (i < exec.size() && exec[i] == ' ') ++i;
  const bool quoted = i < exec.size() && exec[i] == '"';
  if (quoted) ++i;
  for (; i < exec.size(); ++i) {
    const char c = exec[i];
    // Whatever follows the closing quote is ignored, and a quote that is never closed runs to the
    // end of the value.
    if (quoted && c == '"') break;
    if (!quoted && c == ' ') break;
    if (quoted && c == '\\' && i + 1 < exec.size()) {
      out += exec[++i];
    } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
      // Only a doubled percent shrinks: /opt/100%%.app reads as /opt/100%.app, while a single one,
      // as in %f, stays.
      out += '%';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// Looks at decoded characters, not bytes, so exec_value checks that the text is valid UTF-8 before
// calling it.
bool has_control(std::string_view s) {
  for (char32_t c : text::to_u32(s))
    if (text::is_control(c)) return true;
  return false;
}

std::expected<void, std::string> write_entry(const std::filesystem::path& dir, const std::filesystem::path& exe) {
  // The text is built before the disk is touched, so a refused path leaves neither a folder nor a
  // file behind.
  auto text = desktop_entry(exe);
  if (!text) return std::unexpected(text.error());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  return write_atomic(dir / kEntryName, *text);
}

std::expected<void, std::string> remove_entry(const std::filesystem::path& dir) {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so an entry that vanished after status read
  // it still counts as removed.
  std::filesystem::remove(dir / kEntryName, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}
}  // namespace

std::string_view status_name(Status s) {
  switch (s) {
    case Status::NotRegistered: return "NotRegistered";
    case Status::Enabled: return "Enabled";
    case Status::RequiresApproval: return "RequiresApproval";
    case Status::NotFound: return "NotFound";
  }
  return "NotRegistered";
}

Action decide(bool want, Status current) {
  if (want) return current == Status::Enabled ? Action::None : Action::Register;
  // NotFound is left alone when the item is not wanted: status also reports it for another
  // program's entry, which must not be deleted. RequiresApproval is handled here although status
  // does not return it.
  return current == Status::Enabled || current == Status::RequiresApproval ? Action::Unregister : Action::None;
}

std::optional<std::filesystem::path> autostart_dir(const Env& env) {
  // An empty or relative value is passed over in favour of HOME, not resolved against the current
  // folder.
  if (env.xdg_config_home && env.xdg_config_home->starts_with("/"))
    return std::filesystem::path(*env.xdg_config_home) / "autostart";
  if (env.home && env.home->starts_with("/")) return std::filesystem::path(*env.home) / ".config/autostart";
  return std::nullopt;
}

std::expected<std::string, std::string> exec_value(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) {
    if (!text::is_valid_utf8(arg) || has_control(arg))
      return std::unexpected("the executable path holds bytes a desktop entry cannot carry");
    // An empty argument needs the quotes as well, or it would disappear from the line.
    const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
    if (!line.empty()) line += ' ';
    if (quote) line += '"';
    for (const char c : arg) {
      // Inside quotes these four characters need a backslash. The percent sign is doubled with or
      // without quotes, because a single one starts a field code in an Exec line.
      if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) line += '\\';
      line += c;
      if (c == '%') line += '%';
    }
    if (quote) line += '"';
  }
  // The line is itself stored as a desktop string, where a backslash is an escape, so this second
  // pass doubles each one and must come after the quoting. A $ in a path becomes \$ and then \\$;
  // a backslash ends up as four.
  std::string value;
  for (const char c : line) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::expected<std::string, std::string> desktop_entry(const std::filesystem::path& executable) {
  auto exec = exec_value({executable.string(), "--autostart"});
  if (!exec) return std::unexpected(exec.error());
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=tarvell\nComment=Keyboard launcher\nExec={}\nTerminal=false\n", *exec);
}

Status status(const std::filesystem::path& entry, const std::filesystem::path& executable) {
  auto text = read_file(entry, kPlistCap);
  if (!text) {
    const auto& e = text.error();
    // Only a missing file means there is no entry. Any other read failure gives NotFound, which is
    // overwritten when the item is wanted and left in place when it is not.
    return e.kind == ReadFileError::Kind::Os && e.os_error == ENOENT ? Status::NotRegistered : Status::NotFound;
  }
  bool in_group = false, application = false, hidden = false;
  std::optional<std::string> exec;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline is still parsed; the empty rest then ends the loop.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header switches this off again, so an Exec line in a later action group
      // does not replace the main one.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!in_group || eq == std::string_view::npos) continue;
    const auto key = text::trim(line.substr(0, eq));
    const auto value = text::trim(line.substr(eq + 1));
    // The last occurrence of a repeated key wins, so Hidden=false after Hidden=true leaves the
    // entry visible.
    if (key == "Type") application = value == "Application";
    if (key == "Hidden") hidden = value == "true";
    if (key == "Exec") exec = unescape_string(value);
  }
  // Only the program path is compared, as exact text; later arguments are not looked at. A program
  // that has moved no longer matches its old entry.
  if (hidden || !application || !exec || first_argument(*exec) != executable.string()) return Status::NotFound;
  return Status::Enabled;
}

Context Context::of_process() {
  Context c{std::nullopt, Env::from_process()};
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // On failure the path stays empty, and reconcile then logs that and does nothing.
  if (!ec) c.executable = std::move(exe);
  return c;
}

void reconcile(bool want, const Context& context) {
  // The installed program and a run from a build folder alike: the entry
  // starts whichever program the user turned the login item on from.
  if (!context.executable) {
    log::debug(kTarget, "cannot find this program's path; skipping login-item sync");
    return;
  }
  const auto dir = autostart_dir(context.env);
  if (!dir) {
    log::debug(kTarget, "no autostart folder ($XDG_CONFIG_HOME and $HOME unset); skipping login-item sync");
    return;
  }
  const Status current = status(*dir / kEntryName, *context.executable);
  switch (decide(want, current)) {
    case Action::None:
      log::debug(kTarget, "login item already in sync", {{"current", status_name(current)}});
      return;
    case Action::Register:
      // A failure is only logged. Nothing is remembered, so the next call reads the disk again and
      // retries if the entry is still out of line.
      if (auto r = write_entry(*dir, *context.executable); !r)
        log::warn(kTarget, "could not register login item", {{"error", r.error()}});
      else
        log::info(kTarget, "registered as login item");
      return;
    case Action::Unregister:
      if (auto r = remove_entry(*dir); !r)
        log::warn(kTarget, "could not unregister login item", {{"error", r.error()}});
      else
        log::info(kTarget, "unregistered login item");
      return;
  }
}

}  // namespace tarvell::shell::login_item
