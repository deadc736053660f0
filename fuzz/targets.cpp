#include "fuzz/targets.h"

#include <plist/plist.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "agents/claude_stream.h"
#include "base/toml_edit.h"
#include "domain/alert.h"
#include "indexing/platform/macos_plist.h"
#include "plugins/bindings.h"
#include "plugins/lua_machine.h"
#include "plugins/manifest.h"
#include "plugins/sandbox.h"
#include "plugins/widget_deser.h"
#include "ui/key_files.h"
#include "ui/theme_file.h"

namespace tarvell::fuzz {

namespace {

namespace fs = std::filesystem;

void manifest(std::string_view bytes) { (void)plugins::PluginManifest::parse(bytes, "/nonexistent/plugin"); }

// Parse, then one edit of each kind: the editor must either refuse or
// produce a document that reads back.
void toml_editor(std::string_view bytes) {
  auto doc = toml_edit::Document::parse(std::string(bytes));
  if (!doc) return;
  auto copy = *doc;
  (void)copy.set({"home"}, "pinned", toml_edit::Value::strings({"clock", "a\"b"}));
  (void)copy.set({"plugins", "x"}, "zoom", toml_edit::Value(2));
  (void)copy.remove({"bindings"}, "cmd-k");
  for (const auto& [key, node] : doc->entries({})) {
    auto each = *doc;
    (void)each.set({}, key, toml_edit::Value(true));
    (void)each.remove({}, key);
  }
}

void info_plist(std::string_view bytes) {
  static const fs::path bundle = [] {
    fs::path b = fs::temp_directory_path() / ("tarvell-fuzz-" + std::to_string(::getpid())) / "F.app";
    fs::create_directories(b / "Contents");
    return b;
  }();
  std::ofstream(bundle / "Contents" / "Info.plist", std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  (void)indexing::platform::macos_plist::parse_bundle(bundle);
}

void theme_toml(std::string_view bytes) { (void)ui::ThemeFile::from_toml(bytes); }
void keys_toml(std::string_view bytes) { (void)ui::KeymapFile::from_toml(bytes); }
void agent_line(std::string_view bytes) { (void)agents::parse_line(bytes); }

// A plugin's machine, locked down with the API table installed, as a worker
// has it. Fuzz bytes never run as code: they arrive as data.
class Machine {
 public:
  Machine() : machine_(std::move(*plugins::LuaMachine::create())), alerts_(domain::kAlertCapacity) {
    lua_State* L = machine_.state();
    machine_.set_memory_limit(64u << 20);
    (void)plugins::protected_call(L, [&](lua_State* s) {
      machine_.push_expired_function();
      if (auto done = plugins::sandbox::lock_down(s, -1); !done) throw std::runtime_error(done.error());
    });
    auto m = plugins::PluginManifest::parse("name = \"fuzz\"\nversion = \"1\"\ntrigger = { type = \"always\" }\n", {});
    plugins::TaskContext task{120000, plugins::make_deadline_cell(), plugins::make_flag(), plugins::make_flag(),
                              plugins::make_flag(), std::chrono::steady_clock::now()};
    (void)plugins::bindings::install(L, *m, plugins::HostEnv(), alerts_, task);
  }
  lua_State* L() const { return machine_.state(); }

 private:
  plugins::LuaMachine machine_;
  domain::AlertSender alerts_;
};

void json_parse(std::string_view bytes) {
  Machine m;
  (void)plugins::protected_call(m.L(), [&](lua_State* L) {
    lua_getglobal(L, "tarvell");
    lua_getfield(L, -1, "json");
    lua_getfield(L, -1, "parse");
    lua_pushlstring(L, bytes.data(), bytes.size());
    if (lua_pcall(L, 1, 1, 0) == 0) {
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
  static const char* kKeys[] = {"__kind", "text",  "children", "rows",  "headers", "commands", "name", "color",
                                "src",    "value", "on",       "width", "height",  "label",    "muted", "bold",
                                "id",     "icon",  "source",   "size",  "x",       "y",        "r",     "op",
                                "data",   "path",  "points",   "fill",  "stroke",  "align"};
  static const char* kKinds[] = {"label", "button", "toggle", "row",    "column", "table",  "image",
                                 "icon",  "canvas", "markdown", "spacer", "line", "rect", "circle", "text"};
  Machine m;
  (void)plugins::protected_call(m.L(), [&](lua_State* L) {
    int base = lua_gettop(L);
    std::size_t i = 0;
    auto next = [&]() -> unsigned char { return i < bytes.size() ? static_cast<unsigned char>(bytes[i++]) : 0; };
    while (i < bytes.size() && lua_gettop(L) - base < 200) {
      unsigned char op = next();
      int depth = lua_gettop(L) - base;
      switch (op % 9) {
        case 0: {
          std::size_t n = std::min<std::size_t>(next() % 24, bytes.size() - i);
          lua_pushlstring(L, bytes.data() + i, n);
          i += n;
          break;
        }
        case 1: lua_pushnumber(L, (static_cast<double>(next()) - 64.0) * (op & 0x80 ? 1e6 : 0.25)); break;
        case 2: lua_newtable(L); break;
        case 3:
          if (depth >= 2 && lua_istable(L, -2)) lua_setfield(L, -2, kKeys[next() % std::size(kKeys)]);
          break;
        case 4:
          if (depth >= 2 && lua_istable(L, -2)) lua_rawseti(L, -2, static_cast<int>(lua_objlen(L, -2) + 1));
          break;
        case 5: lua_pushboolean(L, op & 0x10); break;
        case 6: lua_pushstring(L, kKinds[next() % std::size(kKinds)]); break;
        case 7:
          if (depth >= 1) lua_pushvalue(L, -1);
          break;
        case 8:
          if (depth >= 1) lua_pop(L, 1);
          break;
      }
    }
    if (lua_gettop(L) == base) return;
    plugins::widget_deser::WidgetBudget budget;
    auto converted = plugins::widget_deser::convert(L, "fuzz", lua_gettop(L), budget);
    if (converted) plugins::widget_deser::release(L, converted->second);
  });
}

std::vector<std::string> plist_seeds() {
  std::string xml =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key><string>App</string>"
      "<key>CFBundleIdentifier</key><string>com.example.app</string><key>CFBundleIconFile</key>"
      "<string>icon</string><key>CFBundleShortVersionString</key><string>1.2</string></dict></plist>";
  std::vector<std::string> seeds = {xml};
  // The same list in the binary form, made by the library that reads it.
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  if (root) {
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(root, &bin, &len);
    if (bin) seeds.emplace_back(bin, len);
    free(bin);
    plist_free(root);
  }
  return seeds;
}

}  // namespace

const std::vector<Target>& targets() {
  static const std::vector<Target> all = {
      {"manifest", manifest,
       {"name = \"calc\"\nversion = \"1.0\"\ntrigger = { type = \"prefix\", value = \"= \" }\n"
        "permissions = [\"network\", \"clipboard:write\", \"fs:read:~/x\"]\nicon = \"calculator\"\n"
        "[limits]\nquery_timeout_ms = 200\nmemory_mb = 32\n[[commands]]\nname = \"go\"\nlabel = \"Go\"\n"
        "keys = \"cmd-g\"\nmenu = true\n"}},
      {"toml_editor", toml_editor,
       {"# c\n[home]\ncount = 3 # rows\npinned = [\"a\", 'b']\n\n[index]\npaths = [\n  \"~\", # home\n]\n"
        "inl = { a = 1, b = { c = 'd' } }\n[[arr]]\nx = 1979-05-27T07:32:00Z\n",
        "\xEF\xBB\xBF[bindings]\r\n\"cmd-k\" = \"none\"\r\na.b.c = 0x10\r\ns = '''\nraw\n'''\n"}},
      {"info_plist", info_plist, plist_seeds()},
      {"theme_toml", theme_toml,
       {"[colors]\naccent = \"#ff8800\"\nselection = { from = \"#000\", to = \"#fff\", angle = 90 }\n"
        "[layout]\nwindow_width = 720\nmax_results = 12\n[fonts]\nui = \"Inter\"\nsize = 14.5\n"
        "[skins.row]\nimage = \"row.png\"\nslice = [4, 4, 4, 4]\nfit = \"tile\"\n"}},
      {"keys_toml", keys_toml,
       {"[bindings]\n\"cmd-k\" = \"open_menu\"\n\"ctrl-x ctrl-s\" = [\"activate\", \"dismiss\"]\ntab = \"none\"\n"
        "[plugins.clock]\n\"cmd-t\" = \"plugin:clock:show\"\n"}},
      {"agent_line", agent_line,
       {R"({"type":"system","subtype":"init","session_id":"abc","model":"m"})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"},{"type":"tool_use","name":"Read","input":{"path":"x"}}]}})",
        R"({"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"abc","total_cost_usd":0.1})"}},
      {"json", json_parse,
       {R"({"a":[1,2.5e-3,-0,"x\u00e9\ud83d\ude00",null,true,{"b":{}}],"n":9007199254740993})", "[[[[[[]]]]]]"}},
      {"widget_tree", widget_tree,
       {std::string("\x02\x06\x00\x03\x00\x00\x05hello\x03\x01", 12),
        std::string("\x02\x06\x08\x03\x00\x02\x02\x06\x0c\x03\x00\x01\x40\x03\x14\x04\x03\x1b", 18)}},
  };
  return all;
}

std::string mutate(std::string input, const std::vector<std::string>& seeds, unsigned long long seed) {
  std::mt19937_64 rng(seed);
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
        std::size_t len = t[0] == 0 ? 1 : std::char_traits<char>::length(t);
        input.insert(pick(input.size() + 1), t, len);
        break;
      }
      case 2:
        if (!input.empty()) {
          std::size_t at = pick(input.size());
          input.erase(at, 1 + pick(std::min<std::size_t>(16, input.size() - at)));
        }
        break;
      case 3:
        if (!input.empty()) {  // repeat a piece, as deep nesting or long runs do
          std::size_t at = pick(input.size()), len = 1 + pick(std::min<std::size_t>(8, input.size() - at));
          std::string piece = input.substr(at, len);
          for (int r = static_cast<int>(rng() % 64); r > 0; --r) input.insert(at, piece);
        }
        break;
      case 4:
        if (!seeds.empty()) {
          const std::string& other = seeds[pick(seeds.size())];
          if (!other.empty()) {
            std::size_t at = pick(other.size());
            input.insert(pick(input.size() + 1), other.substr(at, 1 + pick(other.size() - at)));
          }
        }
        break;
      case 5:
        if (!input.empty()) input.resize(pick(input.size()));
        break;
    }
  }
  return input;
}

}  // namespace tarvell::fuzz
