/*
 * Feeds arbitrary bytes to the program's parsers, one small harness per input format, and counts
 * the outcomes each harness gets to. targets() pairs a harness with a name and starting samples; a
 * driver runs the samples, derives further inputs with mutate(), and runs those too. A harness
 * calls reached() when its parser got somewhere, and reached_total() sums those counts by the
 * target's name, so a driver can see whether an input made progress. The counts sit behind one
 * mutex, and harnesses whose parser reads from a path share one scratch folder, overwriting the
 * same file for each input.
 */
#include "fuzz/targets.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <plist/plist.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <sstream>

#include "agents/claude_stream.h"
#include "base/desktop_entry.h"
#include "base/toml_edit.h"
#include "domain/alert.h"
#include "gui/image.h"
#include "indexing/platform/macos_plist.h"
#include "indexing/platform/system_icons.h"
#include "indexing/tools/icns_png.h"
#include "plugins/bindings.h"
#include "plugins/lua_machine.h"
#include "plugins/manifest.h"
#include "plugins/sandbox.h"
#include "plugins/theme_lua.h"
#include "plugins/widget_deser.h"
#include "src/config.h"
#include "src/templates.h"
#include "ui/key_files.h"
#include "ui/keymap.h"
#include "ui/markdown.h"
#include "ui/platform/update_steps.h"
#include "ui/skin.h"
#include "ui/theme.h"
#include "ui/theme_file.h"

namespace tarvell::fuzz {

namespace {

namespace fs = std::filesystem;

// Counts by branch name, guarded by mu. std::less<> lets find() take a string_view, so counting a
// branch that is already known builds no std::string.
struct Reach {
  std::mutex mu;
  std::map<std::string, unsigned long long, std::less<>> counts;
};
// Built on first use, so a call made while other statics are still being initialised finds it
// ready.
Reach& reach() {
  static Reach r;
  return r;
}

// This process's scratch folder for harnesses that must read from a path;
// it goes with the process.
const fs::path& scratch() {
  // The pid in the name keeps processes running side by side out of each other's files. The
  // destructor uses the error_code form of remove_all, so a failed removal does not throw while
  // the process is exiting.
  struct Folder {
    fs::path path = fs::temp_directory_path() / ("tarvell-fuzz-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  static const Folder folder;
  return folder.path;
}

// Truncates first, so a short input leaves no tail of a longer one before it. The stream is a
// temporary that closes at the end of the statement, so the bytes are in the file when the caller
// goes on to read it.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file of the source tree (fixtures), or nothing when it is not there.
std::string source_file(const char* rel) {
  std::ifstream in(fs::path(TARVELL_SOURCE_DIR) / rel, std::ios::binary);
  std::ostringstream out;
  // A file that did not open yields no characters, so the result is an empty string. It still
  // takes its place in a target's samples, and mutate() has to cope with that.
  out << in.rdbuf();
  return out.str();
}

// A template with its commented-out settings switched on: every "# " line
// that is a table header or a key = value line loses its "# ", so the sample
// holds every key the real file may set, in the real file's shape.
std::string uncommented(std::string_view text) {
  std::string out;
  // The braces matter: with parentheses this line would declare a function instead of a stream.
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("# ")) {
      std::string_view rest = std::string_view(line).substr(2);
      // "# [font]" and "# size = 14" are switched on, while "# Sets the size" stays a comment. A
      // second space, as in "#  size = 14", also keeps a line commented. Prose that contains " = "
      // would be switched on too, so the templates' wording matters here.
      if (rest.starts_with('[') || (rest.find(" = ") != std::string_view::npos && !rest.starts_with(' ')))
        line = std::string(rest);
    }
    // getline drops the newline, so it is put back; the last line gets one even if the text had
    // none.
    out += line + "\n";
  }
  return out;
}

// A manifest without commands counts as parsed and nothing more. "command keys" goes up once for
// each command that has keys, so one input can add several to it.
void manifest(std::string_view bytes) {
  auto m = plugins::PluginManifest::parse(bytes, "/nonexistent/plugin");
  if (!m) return;
  reached("manifest: parsed");
  if (!m->commands.empty()) reached("manifest: commands");
  for (const auto& [name, c] : m->commands)
    if (c.keys()) reached("manifest: command keys");
}

// Parse, then one edit of each kind: the editor must either refuse or
// produce a document that reads back.
void toml_editor(std::string_view bytes) {
  auto doc = toml_edit::Document::parse(std::string(bytes));
  if (!doc) return;
  // The edits go to a copy, which leaves doc as parsed for the loop below.
  auto copy = *doc;
  (void)copy.set({"home"}, "pinned", toml_edit::Value::strings({"clock", "a\"b"}));
  (void)copy.set({"plugins", "x"}, "zoom", toml_edit::Value(2));
  (void)copy.remove({"bindings"}, "cmd-k");
  // Every top-level entry gets a fresh copy, so one edit cannot hide the effect of another and the
  // document being walked stays unchanged. The key is set before it is removed, so the removal
  // works on an entry that was just rewritten.
  for (const auto& [key, node] : doc->entries({})) {
    auto each = *doc;
    (void)each.set({}, key, toml_edit::Value(true));
    (void)each.remove({}, key);
  }
}

void info_plist(std::string_view bytes) {
  // The bundle folder is made once, on the first call; later inputs just replace the Info.plist
  // inside it.
  static const fs::path bundle = [] {
    fs::path b = scratch() / "F.app";
    fs::create_directories(b / "Contents");
    return b;
  }();
  // The temporary stream is closed by the end of this statement, which parse_bundle below depends
  // on, as it opens the file itself.
  std::ofstream(bundle / "Contents" / "Info.plist", std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (indexing::platform::macos_plist::parse_bundle(bundle)) reached("info_plist: parsed");
}

// As the theme engine applies a layer: the file's own reading, then apply.
void theme_toml(std::string_view bytes) {
  auto file = ui::ThemeFile::from_toml(bytes);
  if (!file) return;
  reached("theme_toml: parsed");
  if (file->font.family || file->font.size) reached("theme_toml: font");
  if (!file->images.empty()) reached("theme_toml: images");
  // A new theme for each input, so values applied from one cannot change how the next is taken.
  // The bytes are read a second time here, from the text and not from the file parsed above.
  ui::Theme theme = ui::Theme::dark();
  if (ui::Theme::apply_toml_str(theme, bytes)) reached("theme_toml: applied");
}

void keys_toml(std::string_view bytes) {
  auto file = ui::KeymapFile::from_toml(bytes);
  // A file that parses but binds nothing is not counted, so it does not pass for progress.
  if (file && !file->bindings.empty()) reached("keys_toml: bindings");
}

void agent_line(std::string_view bytes) {
  auto event = agents::parse_line(bytes);
  // The text is searched for the word anywhere in the line; the kind of the parsed event is not
  // looked at. A line that parses and has "stream_event" inside some string counts as well.
  if (event && bytes.find("stream_event") != std::string_view::npos) reached("agent_line: stream_event");
}

void config_toml(std::string_view bytes) {
  if (shell::ConfigFile::from_toml(bytes)) reached("config_toml: read");
}

// theme.lua as the theme worker runs it: compiled in its machine, evaluated,
// then read as a theme file and applied. The bytes are the script.
void theme_lua(std::string_view bytes) {
  // Compiling, evaluating and applying are counted apart, so the counts show at which stage
  // scripts drop out. Each input gets its own machine.
  auto vm = plugins::ThemeVm::create(bytes);
  if (!vm) return;
  reached("theme_lua: compiled");
  auto value = vm->eval(plugins::theme_lua::ctx_now("dark"));
  if (!value) return;
  reached("theme_lua: evaluated");
  // Refusal here does not end the harness, unlike in theme_toml: the same value still goes to
  // apply_value, so both readers see every value a script returns.
  if (ui::ThemeFile::from_value(*value)) reached("theme_lua: theme-shaped");
  ui::Theme theme = ui::Theme::dark();
  if (ui::Theme::apply_value(theme, *value)) reached("theme_lua: applied");
}

void desktop_entry(std::string_view bytes) {
  // The locale carries a language, country, encoding and modifier, so picking a name has all four
  // parts to deal with; the sample offers Name[de] for it.
  auto entry = desktop::parse(bytes, "de_DE.UTF-8@euro");
  if (!entry) return;
  reached("desktop_entry: parsed");
  (void)entry->name();
  (void)entry->list("Categories");
  (void)desktop::menu_exclusion(*entry, {"GNOME"});
  // Counts when there is an Exec value and it also splits into arguments. The exec_line harness
  // gives the same splitter raw bytes, without the entry parser in front.
  if (auto exec = entry->value("Exec"); exec && desktop::exec_argv(*exec)) reached("desktop_entry: exec split");
}

void exec_line(std::string_view bytes) {
  if (desktop::exec_argv(bytes)) reached("exec_line: split");
}

void update_feed(std::string_view bytes) {
  auto items = ui::update_fw::parse_feed(bytes);
  if (items && !items->empty()) reached("update_feed: items");
}

void update_state(std::string_view bytes) {
  const fs::path state = scratch() / "update-state.toml";
  put(state, bytes);
  if (ui::update_fw::read_skipped_version(state)) reached("update_state: skipped version");
}

void markdown(std::string_view bytes) {
  auto blocks = ui::markdown::parse(bytes);
  if (!blocks.empty()) reached("markdown: blocks");
  for (const auto& b : blocks) (void)ui::markdown::text_len(b);
}

// index.theme read as a theme's index by the icon lookup (a new renderer
// each time, so nothing is cached from the last input).
void index_theme(std::string_view bytes) {
  // The path under scratch() has to agree with the "fz" theme name given to the renderer below.
  // parse_groups gets the bytes directly, while the renderer is pointed at the folder.
  put(scratch() / "icons/fz/index.theme", bytes);
  if (desktop::parse_groups(bytes)) reached("index_theme: parsed");
  auto renderer = indexing::platform::make_desktop_icon_renderer({scratch()}, "fz");
  if (renderer->locate_icon("folder", 48)) reached("index_theme: icon found");
}

void icns(std::string_view bytes) {
  auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (auto entry = indexing::tools::largest_png_entry(data)) {
    reached("icns: png entry");
    // The offset and size come out of the input, so they are held against its length before the
    // bytes are copied. An entry that claims more than the file holds counts as a png entry but is
    // not decoded.
    if (entry->offset + entry->size <= bytes.size()) {
      QByteArray png(bytes.data() + entry->offset, static_cast<qsizetype>(entry->size));
      if (!gui::ImageCache::decode(png, "PNG", 16u << 20).isNull()) reached("icns: decoded");
    }
  }
}

// Image bytes a plugin hands over (a widget's image data), decoded as the
// image cache decodes them.
void plugin_image(std::string_view bytes) {
  QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
  // No format is named here, whereas icns passes "PNG"; the samples are a PNG and an SVG.
  if (!gui::ImageCache::decode(data, nullptr, 16u << 20).isNull()) reached("plugin_image: decoded");
}

// A theme's skin image, read from its file as the engine reads it.
void skin_image(std::string_view bytes) {
  ui::ImageSpec spec;
  spec.file = scratch() / "skin.img";
  spec.anchored = true;
  // With two pixels off each edge, the 12 x 12 sample keeps an 8 x 8 middle.
  spec.slice = ui::Insets{2, 2, 2, 2};
  put(spec.file, bytes);
  if (ui::skin::load(spec)) reached("skin_image: loaded");
}

// Bindings as a keys.toml's [bindings] gives them, one "sequence=action" a line.
void keymap_layer(std::string_view bytes) {
  ui::KeymapFile::Bindings bindings;
  std::istringstream in{std::string(bytes)};
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so "tab=none" binds "tab" to "none", and "a=b=c" would give "a" the
    // action "b=c". Lines without '=' are dropped, while an empty sequence or action is passed on.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    bindings.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  ui::Keymap keymap = ui::Keymap::default_keymap();
  keymap.layer(bindings);
  for (const auto& [sequence, action] : bindings) {
    // Looked up in the default keymap with the layer on top, so any answer other than no_match
    // counts, wherever the binding came from.
    if (keymap.lookup(sequence) != ui::KeyLookup::no_match()) reached("keymap_layer: bound");
  }
}

// A plugin's machine, locked down with the API table installed, as a worker
// has it. Fuzz bytes never run as code: they arrive as data.
class Machine {
 public:
  Machine() : machine_(std::move(*plugins::LuaMachine::create())), alerts_(domain::kAlertCapacity) {
    lua_State* L = machine_.state();
    machine_.set_memory_limit(64u << 20);
    (void)plugins::protected_call(L, [&](lua_State* s) {
      // Leaves a function on top of the stack, where lock_down takes it by index -1; nothing may
      // be pushed between the two calls.
      machine_.push_expired_function();
      if (auto done = plugins::sandbox::lock_down(s, -1); !done) throw std::runtime_error(done.error());
    });
    // The smallest manifest install needs. It must stay one the parser accepts, because m is
    // dereferenced directly below.
    auto m = plugins::PluginManifest::parse("name = \"fuzz\"\nversion = \"1\"\ntrigger = { type = \"always\" }\n", {});
    plugins::TaskContext task{120000, plugins::make_deadline_cell(), plugins::make_flag(), plugins::make_flag(),
                              plugins::make_flag(), std::chrono::steady_clock::now()};
    (void)plugins::bindings::install(L, *m, plugins::HostEnv(), alerts_, task);
  }
  // The state belongs to machine_, so the pointer is good for as long as this object lives.
  lua_State* L() const { return machine_.state(); }

 private:
  plugins::LuaMachine machine_;
  domain::AlertSender alerts_;
};

void json_parse(std::string_view bytes) {
  // A new machine per input, so globals and memory used by one document do not carry over to the
  // next.
  Machine m;
  (void)plugins::protected_call(m.L(), [&](lua_State* L) {
    lua_getglobal(L, "tarvell");
    lua_getfield(L, -1, "json");
    lua_getfield(L, -1, "parse");
    // Pushed with its length, so zero bytes inside the input reach the parser instead of ending
    // the string.
    lua_pushlstring(L, bytes.data(), bytes.size());
    // Runs under pcall because refusing a document may raise a Lua error. On failure the error
    // value stands where the result would be, and stringify is skipped.
    if (lua_pcall(L, 1, 1, 0) == 0) {
      // The stack is now tarvell, json, value, so -2 is the json table. Once stringify is pushed,
      // -2 is the value, which the next line copies as the argument.
      lua_getfield(L, -2, "stringify");
      lua_pushvalue(L, -2);
      lua_pcall(L, 1, 1, 0);
    }
  });
}

// Builds a Lua value from the bytes with a small stack machine (strings,
// numbers, tables, the widget keys and kinds), then converts it as a row's
// widget tree.
void widget_tree(std::string_view bytes) {
  // Bytes of the input pick entries here and in kKinds by position, modulo the array's size.
  // Adding or moving entries changes what the widget_tree samples build.
  static const char* kKeys[] = {"__kind", "text",  "children", "rows",  "headers", "commands", "name", "color",
                                "src",    "value", "on",       "width", "height",  "label",    "muted", "bold",
                                "id",     "icon",  "source",   "size",  "x",       "y",        "r",     "op",
                                "data",   "path",  "points",   "fill",  "stroke",  "align"};
  static const char* kKinds[] = {"label", "button", "toggle", "row",    "column", "table",  "image",
                                 "icon",  "canvas", "markdown", "spacer", "line", "rect", "circle", "text"};
  Machine m;
  (void)plugins::protected_call(m.L(), [&](lua_State* L) {
    // Depth is counted from here, so the operations below cannot pop or change what was already on
    // the stack.
    int base = lua_gettop(L);
    std::size_t i = 0;
    // Reads as zero past the end, so an operation cut off before its operand still works: a final
    // 06 pushes "label".
    auto next = [&]() -> unsigned char { return i < bytes.size() ? static_cast<unsigned char>(bytes[i++]) : 0; };
    while (i < bytes.size() && lua_gettop(L) - base < 200) {
      unsigned char op = next();
      int depth = lua_gettop(L) - base;
      // One byte selects the operation by its remainder, and its high bits can vary it. For
      // example, 02 06 00 03 00 makes a table, pushes "label" and stores it under "__kind". An
      // operation whose operands are not on the stack does nothing.
      switch (op % 9) {
        case 0: {
          std::size_t n = std::min<std::size_t>(next() % 24, bytes.size() - i);
          lua_pushlstring(L, bytes.data() + i, n);
          i += n;
          break;
        }
        // Gives -16 to 47.75 in quarter steps, or whole millions when the top bit of op is set: 88
        // 41 (hex) is (65 - 64) * 1e6. That covers fractions, negatives and very large sizes.
        case 1: lua_pushnumber(L, (static_cast<double>(next()) - 64.0) * (op & 0x80 ? 1e6 : 0.25)); break;
        case 2: lua_newtable(L); break;
        case 3:
          // The key byte is read only when the store takes place; otherwise it becomes the next
          // operation. The store pops the value and leaves the table on top, ready for another
          // field.
          if (depth >= 2 && lua_istable(L, -2)) lua_setfield(L, -2, kKeys[next() % std::size(kKeys)]);
          break;
        case 4:
          // Appends the top value to the table below it and pops it, which is how child lists are
          // made.
          if (depth >= 2 && lua_istable(L, -2)) lua_rawseti(L, -2, static_cast<int>(lua_objlen(L, -2) + 1));
          break;
        case 5: lua_pushboolean(L, op & 0x10); break;
        case 6: lua_pushstring(L, kKinds[next() % std::size(kKinds)]); break;
        case 7:
          // Copying a table copies the reference. 02 07 04 therefore appends a table to itself,
          // and convert also has to cope with cycles and shared children.
          if (depth >= 1) lua_pushvalue(L, -1);
          break;
        case 8:
          if (depth >= 1) lua_pop(L, 1);
          break;
      }
    }
    // Empty input, or one that popped everything it pushed, leaves nothing to convert.
    if (lua_gettop(L) == base) return;
    plugins::widget_deser::WidgetBudget budget;
    // Converts the top value; values below it that were never stored in a table play no part.
    auto converted = plugins::widget_deser::convert(L, "fuzz", lua_gettop(L), budget);
    // What a successful conversion hands back in second is given up here, while the machine is
    // still alive.
    if (converted) plugins::widget_deser::release(L, converted->second);
  });
}

std::vector<std::string> plist_samples() {
  std::string xml =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key><string>App</string>"
      "<key>CFBundleIdentifier</key><string>com.example.app</string><key>CFBundleIconFile</key>"
      "<string>icon</string><key>CFBundleShortVersionString</key><string>1.2</string></dict></plist>";
  std::vector<std::string> samples = {xml};
  // The same list in the binary form, made by the library that reads it.
  plist_t root = nullptr;
  // root stays null if the list cannot be read, and the target then runs with the XML sample
  // alone.
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  if (root) {
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(root, &bin, &len);
    // Built with an explicit length, because a binary list contains zero bytes. The string is a
    // copy, so bin can be freed next; free accepts null too.
    if (bin) samples.emplace_back(bin, len);
    free(bin);
    plist_free(root);
  }
  return samples;
}

}  // namespace

// The branch must be the target's name, a colon and a description, as in "icns: decoded", or
// reached_total() will not find it.
void reached(std::string_view branch) {
  Reach& r = reach();
  std::lock_guard lock(r.mu);
  auto it = r.counts.find(branch);
  if (it == r.counts.end()) it = r.counts.emplace(std::string(branch), 0).first;
  ++it->second;
}

std::map<std::string, unsigned long long> reached_counts() {
  Reach& r = reach();
  std::lock_guard lock(r.mu);
  // Copied under the lock, so callers can compare a snapshot from before with one from after.
  return {r.counts.begin(), r.counts.end()};
}

// The colon must follow the name directly, so a target called "theme" would not collect
// "theme_toml: font"; the length test keeps that index in range. Targets that report no branches,
// such as json, toml_editor and widget_tree, always sum to zero.
unsigned long long reached_total(std::string_view target) {
  Reach& r = reach();
  std::lock_guard lock(r.mu);
  unsigned long long sum = 0;
  for (const auto& [branch, count] : r.counts)
    if (branch.size() > target.size() && branch.starts_with(target) && branch[target.size()] == ':') sum += count;
  return sum;
}

namespace {

// A PNG of `w` x `h` in one colour, for the image samples.
std::string png_bytes(int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32);
  // Half-transparent, so the samples carry an alpha channel through the decoders.
  img.fill(QColor(10, 200, 30, 128));
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return out.toStdString();
}

std::string icns_bytes() {
  auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  std::string small = png_bytes(16, 16), big = png_bytes(32, 32);
  // Each length includes the eight bytes of its own type and length fields, so a 100-byte PNG is
  // written with 108. Two sizes are present to give the search for the largest entry a choice.
  std::string entries = "icp4" + be32(static_cast<std::uint32_t>(8 + small.size())) + small + "icp5" +
                        be32(static_cast<std::uint32_t>(8 + big.size())) + big;
  // The outer length counts its own eight-byte header as well, and so equals the size of the whole
  // file.
  return "icns" + be32(static_cast<std::uint32_t>(8 + entries.size())) + entries;
}

}  // namespace

// Built once, on the first call, which is when fixtures are read and images encoded. A name also
// serves as a GoogleTest parameter name, so it must be unique and made of letters, digits and
// underscores, and it must match the prefix its harness passes to reached(). Each target needs at
// least one sample, since the driver picks its starting input modulo their number.
const std::vector<Target>& targets() {
  static const std::vector<Target> all = {
      // The fixtures' manifest and the shape the parser reads: a [commands]
      // table of plain labels and detailed commands.
      {"manifest", manifest,
       {source_file("testdata/plugins/host/tools/manifest.toml"),
        "name = \"calc\"\nversion = \"1.0\"\ntrigger = { type = \"evaluator\", prefix = \"= \" }\n"
        "permissions = [\"network\", \"clipboard:write\", \"fs:read:~/x\"]\nicon = \"calculator\"\n"
        "aliases = [\"c\"]\ntimeout_ms = 200\nevaluator_timeout_ms = 50\nrefresh_ms = 1000\n"
        "[commands]\nreload = \"Reload\"\nopen = { label = \"Open\", keys = \"cmd-o\", menu = true }\n"}},
      {"toml_editor", toml_editor,
       {"# c\n[home]\ncount = 3 # rows\npinned = [\"a\", 'b']\n\n[index]\npaths = [\n  \"~\", # home\n]\n"
        "inl = { a = 1, b = { c = 'd' } }\n[[arr]]\nx = 1979-05-27T07:32:00Z\n",
        "\xEF\xBB\xBF[bindings]\r\n\"cmd-k\" = \"none\"\r\na.b.c = 0x10\r\ns = '''\nraw\n'''\n",
        std::string(shell::templates::config_toml())}},
      {"info_plist", info_plist, plist_samples()},
      // The template with its settings on, and a layer with a font and images.
      {"theme_toml", theme_toml,
       {uncommented(shell::templates::theme_toml()),
        "[colors]\naccent = \"#ff8800\"\n[font]\nfamily = \"Inter\"\nsize = 14.5\n[layout]\nwindow_width = 720\n"
        "max_results = 12\n[images]\nwindow = \"w.png\"\nrow = { file = \"row.png\", slice = 1, fit = \"tile\" }\n"
        "selection = { file = \"a.png\", slice = [1, 2, 3, 4], opacity = 0.5, scale = 2 }\n"}},
      {"keys_toml", keys_toml,
       {uncommented(shell::templates::keys_toml()), source_file("testdata/keys/commented_keys.toml"),
        source_file("testdata/keys/inline_bindings.toml"), source_file("testdata/keys/mixed_values.toml")}},
      {"agent_line", agent_line,
       {R"({"type":"system","subtype":"init","session_id":"abc","model":"m"})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"},{"type":"tool_use","name":"Read","input":{"path":"x"}}]}})",
        R"({"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"abc","total_cost_usd":0.1})",
        R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"hi"}}})",
        R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"tool_use","name":"Bash"}}})"}},
      {"json", json_parse,
       {R"({"a":[1,2.5e-3,-0,"x\u00e9\ud83d\ude00",null,true,{"b":{}}],"n":9007199254740993})", "[[[[[[]]]]]]"}},
      {"widget_tree", widget_tree,
       {std::string("\x02\x06\x00\x03\x00\x00\x05hello\x03\x01", 12),
        std::string("\x02\x06\x08\x03\x00\x02\x02\x06\x0c\x03\x00\x01\x40\x03\x14\x04\x03\x1b", 18)}},
      {"config_toml", config_toml,
       {uncommented(shell::templates::config_toml()), source_file("testdata/shell/live_settings.toml")}},
      {"theme_lua", theme_lua,
       {std::string(shell::templates::theme_lua()),
        "return function(ctx)\n  local dark = ctx.appearance == 'dark'\n  return { colors = { accent = dark and "
        "'#ff6363' or '#0066cc' }, font = { size = 14 }, layout = { window_width = 700 }, images = { row = "
        "{ file = 'r.png', slice = 2 } } }\nend\n",
        "return { colors = { background = '#101010' }, layout = { max_results = 'x' } }\n"}},
      {"desktop_entry", desktop_entry,
       {"[Desktop Entry]\nType=Application\nName=Files\nName[de]=Dateien\nExec=\"/opt/my app/bin\" --new %U "
        "\"a\\\\$b\"\nIcon=files\nCategories=Utility;System\\;x;\nOnlyShowIn=GNOME;\nTryExec=true\n"
        "[Desktop Action new]\nName=New\nExec=files --new\n"}},
      {"exec_line", exec_line, {"\"/opt/a b/run\" --flag %f %% \"q\\\"uote\" `x` $HOME %U", "env A=1 app %i %c %k"}},
      {"update_feed", update_feed,
       {R"({"items": [{"version": "1.2.0", "description": "Faster", "release_notes_url": "https://x/notes",
           "info_url": "not an address", "archive": {"url": "https://x/u.tar.gz", "length": 123, "ed25519": "c2ln"}},
          {"version": "1.1.0", "display_version": "1.1 beta", "archive": {"url": "u", "length": 0}}]})"}},
      {"update_state", update_state, {"skipped_version = \"1.2.3\"\n", "skipped_version = 5\n"}},
      {"markdown", markdown,
       {"# Title\n\nSome *em* and **strong** `code` [link](https://x.org) ![img](a.png)\n\n- one\n- two\n  1. n\n\n"
        "> quote\n\n```lua\nprint(1)\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n---\n<b>html</b>\n"}},
      {"index_theme", index_theme,
       {"[Icon Theme]\nName=Fz\nInherits=hicolor,Adwaita\nDirectories=16x16/places,scalable/places\n\n"
        "[16x16/places]\nSize=16\nType=Fixed\n\n[scalable/places]\nSize=64\nType=Scalable\nMinSize=8\n"}},
      {"icns", icns, {icns_bytes()}},
      {"plugin_image", plugin_image, {png_bytes(8, 8), "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>"}},
      {"skin_image", skin_image, {png_bytes(12, 12)}},
      {"keymap_layer", keymap_layer,
       {"cmd-k=open_menu\nctrl-x ctrl-s=activate\ntab=none\nfn-f1=activate\nctrl-r=plugin:clock:show\n"
        "shift-cmd-left=nonsense\n"}},
  };
  return all;
}

// Applies one to eight random edits to its own copy of the input. The generator is seeded from
// salt alone, so in one build the same arguments give the same result. The result may be empty.
std::string mutate(std::string input, const std::vector<std::string>& samples, unsigned long long salt) {
  std::mt19937_64 rng(salt);
  // An index from 0 to n - 1, or 0 when n is 0, which avoids a division by zero.
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  static const char* kSpecial[] = {"\"", "'", "[", "]", "{", "}", "=", ",", "\n", "\r", "\\", "\\u", "#",
                                   "\x00", "\xff", "\xc3", "\xed\xa0\x80", "<", ">", "/", "-", ".", "1e999",
                                   "nan", "[[", "]]", "\"\"\"", "0x", "9999999999999999999"};
  int steps = 1 + static_cast<int>(rng() % 8);
  for (int s = 0; s < steps; ++s) {
    switch (rng() % 6) {
      case 0:
        if (!input.empty()) input[pick(input.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1: {
        const char* t = kSpecial[pick(std::size(kSpecial))];
        // The zero-byte entry would measure as length 0 and insert nothing, so it is given length
        // 1.
        std::size_t len = t[0] == 0 ? 1 : std::char_traits<char>::length(t);
        input.insert(pick(input.size() + 1), t, len);
        break;
      }
      case 2:
        if (!input.empty()) {
          std::size_t at = pick(input.size());
          // Removes 1 to 16 bytes without running past the end: with 10 bytes and at = 8, two are
          // left, so one or two go.
          input.erase(at, 1 + pick(std::min<std::size_t>(16, input.size() - at)));
        }
        break;
      case 3:
        if (!input.empty()) {  // repeat a piece, as deep nesting or long runs do
          std::size_t at = pick(input.size()), len = 1 + pick(std::min<std::size_t>(8, input.size() - at));
          std::string piece = input.substr(at, len);
          // Up to 63 copies of a piece of at most 8 bytes, so one step adds no more than 504
          // bytes.
          for (int r = static_cast<int>(rng() % 64); r > 0; --r) input.insert(at, piece);
        }
        break;
      case 4:
        if (!samples.empty()) {
          const std::string& other = samples[pick(samples.size())];
          // A sample can be empty when its fixture file was not found, and then it has no piece to
          // give.
          if (!other.empty()) {
            std::size_t at = pick(other.size());
            // Splices in a run of at least one byte from a sample, which joins valid pieces in
            // places where they do not belong.
            input.insert(pick(input.size() + 1), other.substr(at, 1 + pick(other.size() - at)));
          }
        }
        break;
      case 5:
        // The new length is below the old one, so this always cuts something off and can leave
        // nothing. After that, only the two inserting cases, 1 and 4, have an effect.
        if (!input.empty()) input.resize(pick(input.size()));
        break;
    }
  }
  return input;
}

}  // namespace tarvell::fuzz
