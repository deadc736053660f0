// tarvell-open: opens a path with the desktop's default application, or
// reveals it in the file manager. Takes the arguments of
//   open <path>        (through xdg-open)
//   open -R <path>     (the file manager's ShowItems D-Bus call; failing
//                       that, the parent folder is opened)
// and exits with the status of the tool that did the work, 2 for a wrong
// command line.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace {

namespace fs = std::filesystem;

int run(std::string program, std::vector<std::string> args) {
  tarvell::process::SpawnOptions opts;
  opts.program = std::move(program);
  opts.args = std::move(args);
  opts.search_path = true;
  auto child = tarvell::process::spawn(opts);
  if (!child) {
    std::fprintf(stderr, "tarvell-open: cannot start %s: %s\n", opts.program.c_str(), child.error().c_str());
    return 127;
  }
  auto st = child->wait();
  if (st.code) return *st.code;
  return 128 + st.signal.value_or(0);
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
  const bool reveal = args.size() == 2 && args[0] == "-R";
  if (!(reveal || (args.size() == 1 && args[0] != "-R"))) {
    std::fputs("usage: tarvell-open [-R] <path>\n", stderr);
    return 2;
  }
  std::error_code ec;
  // Absolute, so that no path can read as an option of the tools below.
  const fs::path path = fs::absolute(fs::path(std::string(args.back())), ec);
  if (ec) return 1;
  if (!reveal) return run("xdg-open", {path.native()});
  const int shown = run("gdbus", {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                                  "/org/freedesktop/FileManager1", "--method",
                                  "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(path) + "']", ""});
  if (shown == 0) return 0;
  return run("xdg-open", {path.parent_path().native()});
}
