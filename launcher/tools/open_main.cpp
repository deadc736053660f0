// tarvell-open: opens a path with the desktop's default application, reveals
// it in the file manager, or starts a named application. Takes the arguments of
//   open <path>                 (through xdg-open; a desktop entry of an
//                                application starts that application)
//   open -R <path>              (the file manager's ShowItems D-Bus call;
//                                failing that, the parent folder is opened)
//   open -a APP [TARGET]        (gio launch of APP's desktop entry)
//   open -na APP --args ARG...  (APP's Exec command with the arguments)
// APP is an absolute path (a desktop entry or an executable) or the file id
// or Name of an installed desktop entry; -n has no meaning here and is
// accepted. Exits with the status of the tool that did the work, 1 when APP
// is unknown and no TARGET was given, 2 for a wrong command line.
#include <cctype>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/desktop_entry.h"
#include "base/process.h"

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

int open_with_app(const AppRequest& req) {
  std::optional<tarvell::desktop::DesktopEntry> entry;
  std::optional<std::string> executable;
  if (!req.app.empty() && req.app.front() == '/') {
    if (req.app.ends_with(".desktop")) {
      auto read = tarvell::desktop::read(req.app);
      if (!read) {
        std::fprintf(stderr, "tarvell-open: %s\n", read.error().c_str());
        return 1;
      }
      entry = std::move(*read);
    } else {
      executable = req.app;
    }
  } else {
    entry = tarvell::desktop::find_application(req.app);
  }
  if (!entry && !executable) {
    // The target still goes to its default handler.
    if (req.target) return run("xdg-open", {target_text(*req.target)});
    std::fprintf(stderr, "Unable to find application named '%s'\n", req.app.c_str());
    return 1;
  }
  if (executable) {
    std::vector<std::string> argv = req.args.value_or(std::vector<std::string>{});
    if (req.target) argv.push_back(target_text(*req.target));
    return run(*executable, std::move(argv), true);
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
