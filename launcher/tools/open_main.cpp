// tarvell-open: opens a path with the desktop's default application, reveals
// it in the file manager, or starts a named application. Takes the arguments of
//   open <path>                 (through xdg-open; a desktop entry of an
//                                application starts that application)
//   open -R <path>              (the file manager's ShowItems D-Bus call;
//                                failing that, the parent folder is opened)
//   open -a APP [TARGET]        (gio launch of APP's desktop entry)
//   open -na APP --args ARG...  (APP's Exec command with the arguments)
//   open -a APP x-apple.systempreferences:PANE
//                               (the desktop's settings application at the
//                                pane's panel or module, whatever APP)
// APP is an installed application: the file id or Name of a desktop entry,
// the absolute path of a .desktop file inside an XDG applications folder, or
// an application bundle folder (*.app). Any other path (a program, a script,
// a link to one, an entry elsewhere) is refused, so that naming an
// application never runs an arbitrary command; --args reach only an entry's
// Exec command. -n has no meaning here and is accepted. Exits with the status
// of the tool that did the work, 1 when APP is refused, or unknown and no
// TARGET was given, 2 for a wrong command line.
#include <cctype>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/desktop_entry.h"
#include "base/process.h"
#include "launcher/tools/settings_link.h"

namespace {

namespace fs = std::filesystem;

// Starts a program directly (never through a shell); waits for it unless
// `detach`, as an application started with arguments lives on its own.
int run(std::string program, std::vector<std::string> args, bool detach = false) {
  tarvell::process::SpawnOptions opts;
  opts.program = std::move(program);
  opts.args = std::move(args);
  opts.search_path = true;
  auto child = tarvell::process::spawn(opts);
  if (!child) {
    std::fprintf(stderr, "tarvell-open: cannot start %s: %s\n", opts.program.c_str(), child.error().c_str());
    return 127;
  }
  if (detach) return 0;
  auto st = child->wait();
  if (st.code) return *st.code;
  return 128 + st.signal.value_or(0);
}

// A URL ("scheme:...") travels unchanged; anything else is a file path, made
// absolute so that it never reads as an option.
std::string target_text(std::string_view target) {
  auto colon = target.find(':');
  bool url = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(target[0]));
  for (std::size_t i = 1; url && i < colon; ++i) {
    char c = target[i];
    url = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  }
  if (url) return std::string(target);
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(std::string(target)), ec);
  return ec ? std::string(target) : p.string();
}

struct AppRequest {
  std::string app;
  std::optional<std::string> target;
  std::optional<std::vector<std::string>> args;  // after --args
};

// -a APP [TARGET], -na APP --args ARG..., -n accepted anywhere before APP.
std::optional<AppRequest> parse_app_request(const std::vector<std::string_view>& args) {
  std::size_t i = 0;
  bool named = false;
  for (; i < args.size(); ++i) {
    if (args[i] == "-n") continue;
    if (args[i] == "-a" || args[i] == "-na" || args[i] == "-an") {
      named = true;
      continue;
    }
    break;
  }
  if (!named || i >= args.size()) return std::nullopt;
  AppRequest req{std::string(args[i++]), std::nullopt, std::nullopt};
  if (i < args.size() && args[i] == "--args") {
    req.args = std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    return req;
  }
  if (i < args.size()) req.target = std::string(args[i++]);
  if (i != args.size()) return std::nullopt;
  return req;
}

// Starts an entry's Exec command with `extra` after it, directly (never a
// shell: the line is outside input), one argument per word of the Desktop
// Entry quoting rules, and not waited for: the application lives on its own.
int start_exec(const tarvell::desktop::DesktopEntry& entry, const std::vector<std::string>& extra) {
  auto command = tarvell::desktop::exec_argv(entry.value("Exec").value_or(""));
  if (!command) {
    std::fprintf(stderr, "tarvell-open: %s: %s\n", entry.path.c_str(), command.error().c_str());
    return 1;
  }
  std::vector<std::string> argv(command->begin() + 1, command->end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  return run((*command)[0], std::move(argv), true);
}

// Opening a desktop entry starts its application, as opening a bundle does;
// an entry of another type (a link, a folder) goes to the default handler.
int open_entry(const fs::path& path) {
  auto entry = tarvell::desktop::read(path);
  if (!entry) {
    std::fprintf(stderr, "tarvell-open: %s\n", entry.error().c_str());
    return 1;
  }
  if (entry->type() != "Application") return run("xdg-open", {path.native()});
  return start_exec(*entry, {});
}

// `path` (canonical or as given, ".." resolved) inside one of the XDG
// applications folders, which only the user and the system fill.
bool in_applications_folder(const fs::path& path) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(path, ec);
  auto inside = [](const fs::path& p, const fs::path& dir) {
    auto rel = p.lexically_relative(dir);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
  };
  for (const fs::path& dir : tarvell::desktop::application_dirs()) {
    std::error_code dir_ec;
    const fs::path real_dir = fs::weakly_canonical(dir, dir_ec);
    if (inside(path.lexically_normal(), dir.lexically_normal())) return true;
    if (!ec && !dir_ec && inside(canonical, real_dir)) return true;
  }
  return false;
}

// A folder named *.app holding Contents/Info.plist, as the application scan
// finds bundles.
bool is_bundle(const fs::path& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec || canonical.extension() != ".app" || !fs::is_directory(canonical, ec)) return false;
  return fs::is_regular_file(canonical / "Contents" / "Info.plist", ec);
}

int unknown_application(const std::string& app) {
  std::fprintf(stderr, "Unable to find application named '%s'\n", app.c_str());
  return 1;
}

// A system settings link opens the desktop's settings application at the
// pane's counterpart; without one installed, the reason is the one line on
// standard error, which the launcher shows.
int open_settings(std::string_view link) {
  namespace settings = tarvell::launcher::settings_link;
  auto command = settings::command_for(link, tarvell::desktop::current_desktops(), [](std::string_view program) {
    return tarvell::desktop::find_executable(program).has_value();
  });
  if (!command) {
    std::fprintf(stderr, "%s\n", command.error().c_str());
    return 1;
  }
  return run(command->program, command->args, true);
}

int open_with_app(const AppRequest& req) {
  if (req.target && tarvell::launcher::settings_link::is_settings_link(*req.target)) return open_settings(*req.target);
  std::optional<tarvell::desktop::DesktopEntry> entry;
  if (!req.app.empty() && req.app.front() == '/') {
    const fs::path path(req.app);
    if (is_bundle(path)) {
      // Nothing here starts a bundle's program by itself: it opens as opening
      // its path does, and has no command line for arguments to reach.
      if (req.args) {
        std::fprintf(stderr, "tarvell-open: %s: an application bundle takes no arguments\n", req.app.c_str());
        return 1;
      }
      return run("xdg-open", {req.target ? target_text(*req.target) : path.native()});
    }
    if (path.extension() != ".desktop" || !in_applications_folder(path)) return unknown_application(req.app);
    auto read = tarvell::desktop::read(path);
    if (!read) {
      std::fprintf(stderr, "tarvell-open: %s\n", read.error().c_str());
      return 1;
    }
    if (read->type() != "Application" || read->hidden()) return unknown_application(req.app);
    entry = std::move(*read);
  } else {
    entry = tarvell::desktop::find_application(req.app);
  }
  if (!entry) {
    // The target still goes to its default handler.
    if (req.target) return run("xdg-open", {target_text(*req.target)});
    return unknown_application(req.app);
  }
  if (!req.args) {
    std::vector<std::string> argv = {"launch", "--", entry->path.string()};
    if (req.target) argv.push_back(target_text(*req.target));
    return run("gio", std::move(argv));
  }
  return start_exec(*entry, *req.args);
}

// A file URI whose path is percent-encoded, so that it travels as plain
// text inside a D-Bus argument.
std::string file_uri(const fs::path& p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-a" || args[0] == "-na" || args[0] == "-n" || args[0] == "-an")) {
    auto req = parse_app_request(args);
    if (!req) {
      std::fputs("usage: tarvell-open [-n] -a APP [TARGET | --args ARG...]\n", stderr);
      return 2;
    }
    return open_with_app(*req);
  }
  const bool reveal = args.size() == 2 && args[0] == "-R";
  if (!(reveal || (args.size() == 1 && args[0] != "-R"))) {
    std::fputs("usage: tarvell-open [-R] <path>\n", stderr);
    return 2;
  }
  std::error_code ec;
  // Absolute, so that no path can read as an option of the tools below.
  const fs::path path = fs::absolute(fs::path(std::string(args.back())), ec);
  if (ec) return 1;
  if (!reveal && path.extension() == ".desktop" && fs::is_regular_file(path, ec)) return open_entry(path);
  if (!reveal) return run("xdg-open", {path.native()});
  const int shown = run("gdbus", {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                                  "/org/freedesktop/FileManager1", "--method",
                                  "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(path) + "']", ""});
  if (shown == 0) return 0;
  return run("xdg-open", {path.parent_path().native()});
}
