/*
 * Turns a plugin's manifest.toml into a PluginManifest and then answers, per query, whether and
 * with what text the plugin should run, and which permissions it asked for. PluginManifest::load
 * checks the files and the encoding and hands the text to parse. The small readers each take one
 * key from the TOML table and report problems by throwing TomlFailure, which parse turns into a
 * ManifestError. After reading, parse checks the name, clamps the limits, resolves the icon and
 * tidies the description. The precheck and permission methods only read those fields.
 */
#include "plugins/manifest.h"

#include "base/read_file.h"

#include "base/log.h"
#include "base/text.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tarvell::plugins {

namespace {

constexpr const char* kTarget = "tarvell_plugins::manifest";

// Decoding of single characters at the ends of well-formed UTF-8 text,
// without allocating (precheck runs per plugin per keystroke).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t* len_out) {
  auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 110xxxxx is 2 bytes, 1110xxxx is 3, 11110xxx is 4. Anything
  // else counts as one byte, as does a sequence that would run past the end, so the loop below
  // stays inside s.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  if (len_out) *len_out = len;
  return c;
}

// Steps back over continuation bytes (10xxxxxx) to the lead byte, looking at no more than the last
// four bytes. The text must not be empty, because size() - 1 would wrap around; strip_word_prefix
// tests for that first.
char32_t last_char(std::string_view s) {
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
  return decode_at(s, i, nullptr);
}

// Carries an error text from the readers up to parse, which catches it. It does not derive from
// std::exception, so a reader called outside that try block would let it escape.
struct TomlFailure {
  std::string message;
};

// Gives the position as a suffix for a message, or an empty text when there is no node or its line
// is 0, so callers can append it without a test.
std::string where(const toml::node* node) {
  if (node == nullptr) return {};
  const auto& src = node->source();
  if (src.begin.line == 0) return {};
  return fmt::format(" at line {} column {}", src.begin.line, src.begin.column);
}

[[noreturn]] void fail(std::string message) { throw TomlFailure{std::move(message)}; }

const char* type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "value";
  }
}

[[noreturn]] void wrong_type(const toml::node& n, std::string_view key, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {} for key `{}`{}", type_name(n), expected, key, where(&n)));
}

std::optional<std::string> opt_string(const toml::table& t, std::string_view key, std::string_view path) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return std::nullopt;
  if (!n->is_string()) wrong_type(*n, path, "a string");
  return n->as_string()->get();
}

std::string req_string(const toml::table& t, std::string_view key, std::string_view path, const toml::node* at) {
  auto v = opt_string(t, key, path);
  if (!v) fail(fmt::format("missing field `{}`{}", key, where(at)));
  return *v;
}

// TOML integers are signed 64-bit, so a negative value has to be refused before the cast, which
// would turn -1 into a huge number.
std::optional<std::uint64_t> opt_u64(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return std::nullopt;
  if (!n->is_integer()) wrong_type(*n, key, "u64");
  std::int64_t v = n->as_integer()->get();
  if (v < 0) fail(fmt::format("invalid value: integer `{}`, expected u64 for key `{}`{}", v, key, where(n)));
  return static_cast<std::uint64_t>(v);
}

std::optional<bool> opt_bool(const toml::table& t, std::string_view key, std::string_view path) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return std::nullopt;
  if (!n->is_boolean()) wrong_type(*n, path, "a boolean");
  return n->as_boolean()->get();
}

// A missing key and an empty array both give an empty list. One element that is not a string fails
// the manifest instead of being dropped.
std::vector<std::string> opt_strings(const toml::table& t, std::string_view key) {
  std::vector<std::string> out;
  const toml::node* n = t.get(key);
  if (n == nullptr) return out;
  const toml::array* arr = n->as_array();
  if (arr == nullptr) wrong_type(*n, key, "a sequence");
  for (const toml::node& e : *arr) {
    if (!e.is_string()) wrong_type(e, key, "a string");
    out.push_back(e.as_string()->get());
  }
  return out;
}

// The type key picks the variant and decides what else is needed: prefix requires a value,
// evaluator takes an optional prefix, always reads nothing more. An unknown type is an error, with
// no default trigger to fall back on.
Trigger read_trigger(const toml::table& root) {
  const toml::node* n = root.get("trigger");
  if (n == nullptr) fail(fmt::format("missing field `trigger`"));
  const toml::table* t = n->as_table();
  if (t == nullptr) wrong_type(*n, "trigger", "internally tagged enum Trigger");
  const toml::node* type = t->get("type");
  if (type == nullptr) fail(fmt::format("missing field `type` for key `trigger`{}", where(n)));
  if (!type->is_string()) wrong_type(*type, "trigger.type", "a string");
  const std::string& kind = type->as_string()->get();
  if (kind == "always") return Trigger{Trigger::Always{}};
  if (kind == "prefix") {
    const toml::node* v = t->get("value");
    if (v == nullptr) fail(fmt::format("missing field `value` for key `trigger`{}", where(n)));
    if (!v->is_string()) wrong_type(*v, "trigger.value", "a string");
    return Trigger{Trigger::Prefix{v->as_string()->get()}};
  }
  if (kind == "evaluator") return Trigger{Trigger::Evaluator{opt_string(*t, "prefix", "trigger.prefix")}};
  fail(fmt::format("unknown variant `{}`, expected one of `always`, `prefix`, `evaluator` for key `trigger.type`{}",
                   kind, where(type)));
}

// Accepts either a bare string or a table with a label and optional keys and menu. Returns nullopt
// when neither form fits, also when an optional entry has the wrong type, so that read_commands
// can name the command in its error.
std::optional<CommandSpec> command_from(const toml::node& n) {
  if (n.is_string()) return CommandSpec{CommandSpec::Plain{n.as_string()->get()}};
  const toml::table* t = n.as_table();
  if (t == nullptr) return std::nullopt;
  const toml::node* label = t->get("label");
  if (label == nullptr || !label->is_string()) return std::nullopt;
  CommandSpec::Detailed d;
  d.label = label->as_string()->get();
  if (const toml::node* keys = t->get("keys")) {
    if (!keys->is_string()) return std::nullopt;
    d.keys = keys->as_string()->get();
  }
  if (const toml::node* menu = t->get("menu")) {
    if (!menu->is_boolean()) return std::nullopt;
    d.menu = menu->as_boolean()->get();
  }
  return CommandSpec{std::move(d)};
}

// The map sorts by key, so the order of the commands in the file is not kept.
std::map<std::string, CommandSpec> read_commands(const toml::table& root) {
  std::map<std::string, CommandSpec> out;
  const toml::node* n = root.get("commands");
  if (n == nullptr) return out;
  const toml::table* t = n->as_table();
  if (t == nullptr) wrong_type(*n, "commands", "a map");
  for (const auto& [key, value] : *t) {
    auto spec = command_from(value);
    if (!spec) {
      fail(fmt::format("data did not match any variant of untagged enum CommandSpec for key `commands.{}`{}",
                       key.str(), where(&value)));
    }
    out.emplace(std::string(key.str()), std::move(*spec));
  }
  return out;
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char32_t c : text::to_u32(name)) {
    if (text::is_control(c) || text::is_white_space(c) || c == U':') return false;
  }
  return true;
}

// Makes a one-line description of at most 80 code points, or nullopt if nothing visible remains.
// Control characters become spaces before the split, so "a\n\n b" ends up as "a b".
std::optional<std::string> clean_description(std::string_view raw) {
  std::u32string chars = text::to_u32(raw);
  for (char32_t& c : chars) {
    if (text::is_control(c)) c = U' ';
  }
  std::string spaced = text::to_utf8(chars);
  std::string joined;
  for (std::string_view piece : text::split_white_space(spaced)) {
    if (piece.empty()) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  if (joined.empty()) return std::nullopt;
  std::u32string cut = text::to_u32(joined);
  if (cut.size() <= 80) return joined;
  // 79 code points plus the ellipsis make 80. Trimming after the cut keeps a space from standing
  // before the ellipsis, so the result can be shorter.
  cut.resize(79);
  std::string out(text::trim_end(text::to_utf8(cut)));
  out += "\u2026";
  return out;
}

// Used for the warning in parse only; an unknown entry stays in the list. Any text is accepted
// after fs:read:, since the rest is a path.
bool known_permission(std::string_view p) {
  static constexpr std::string_view kKnown[] = {"launch",    "network",         "network:local", "clipboard",
                                                "clipboard:write", "config", "config:system"};
  for (auto k : kKnown) {
    if (p == k) return true;
  }
  return p.starts_with("fs:read:");
}

// Compares whole strings, so holding config:system does not by itself answer a question for
// config.
bool has_permission(const std::vector<std::string>& perms, std::string_view wanted) {
  for (const auto& p : perms) {
    if (p == wanted) return true;
  }
  return false;
}


// Uses the error_code overload, so a failing lookup does not throw. A path that cannot be
// examined, for instance for lack of rights on a parent directory, therefore counts as not found.
bool metadata_readable(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(st);
}

}  // namespace

const std::string& CommandSpec::label() const {
  return std::visit([](const auto& f) -> const std::string& { return f.label; }, form);
}

const std::optional<std::string>& CommandSpec::keys() const {
  // Static, because the method returns a reference and the plain form has no keys member to refer
  // to.
  static const std::optional<std::string> kNone;
  if (auto* d = std::get_if<Detailed>(&form)) return d->keys;
  return kNone;
}

bool CommandSpec::menu() const {
  if (auto* d = std::get_if<Detailed>(&form)) return d->menu;
  return false;
}

std::string ManifestError::message() const {
  switch (kind) {
    case Kind::NotFound: return fmt::format("manifest not found: {}", detail);
    case Kind::MainNotFound: return fmt::format("main.lua not found: {}", detail);
    case Kind::InvalidName:
      return fmt::format("invalid plugin name {}: must be non-empty, with no whitespace, control characters, or ':'",
                         quote_text(detail));
    case Kind::Read: return fmt::format("read failed: {}", detail);
    case Kind::Toml: return fmt::format("toml parse: {}", detail);
  }
  return detail;
}

// Puts the text in quotes with special characters escaped, so that an odd plugin name can be read
// in an error message.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  std::u32string chars = text::to_u32(s);
  for (char32_t c : chars) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (text::is_control(c) || c == 0x2028 || c == 0x2029 || c == 0xFEFF || (c >= 0x200B && c <= 0x200F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          text::append_utf8(out, c);
        }
    }
  }
  out += "\"";
  return out;
}

// Existence is tested before reading, so a missing manifest or main.lua gets its own error kind
// instead of a general read failure. The encoding is checked before parse because decode_at
// expects well-formed UTF-8.
std::expected<PluginManifest, ManifestError> PluginManifest::load(const std::filesystem::path& dir) {
  std::filesystem::path manifest_path = dir / "manifest.toml";
  if (!metadata_readable(manifest_path)) {
    return std::unexpected(ManifestError{ManifestError::Kind::NotFound, manifest_path.string()});
  }
  std::filesystem::path main_path = dir / "main.lua";
  if (!metadata_readable(main_path)) {
    return std::unexpected(ManifestError{ManifestError::Kind::MainNotFound, main_path.string()});
  }
  auto data = read_file(manifest_path, kManifestCap);
  if (!data) return std::unexpected(ManifestError{ManifestError::Kind::Read, data.error().reason});
  if (!text::is_valid_utf8(*data)) {
    return std::unexpected(ManifestError{ManifestError::Kind::Read, "stream did not contain valid UTF-8"});
  }
  return parse(*data, dir);
}

std::expected<PluginManifest, ManifestError> PluginManifest::parse(std::string_view toml_text,
                                                                  const std::filesystem::path& dir) {
  PluginManifest m;
  try {
    toml::table root;
    try {
      root = toml::parse(toml_text);
    } catch (const toml::parse_error& e) {
      const auto& src = e.source();
      // Thrown from inside the inner handler, this goes to the outer catch below, so syntax errors
      // and wrong fields come out as the same Toml error kind.
      fail(fmt::format("{} at line {} column {}", e.description(), src.begin.line, src.begin.column));
    }
    m.name = req_string(root, "name", "name", nullptr);
    m.version = req_string(root, "version", "version", nullptr);
    m.trigger = read_trigger(root);
    // For the plain fields, an absent key leaves the default of PluginManifest in place.
    // refresh_ms further down is stored as an optional instead, so absent stays distinct from 0.
    if (auto v = opt_u64(root, "timeout_ms")) m.timeout_ms = *v;
    if (auto v = opt_u64(root, "evaluator_timeout_ms")) m.evaluator_timeout_ms = *v;
    m.aliases = opt_strings(root, "aliases");
    m.refresh_ms = opt_u64(root, "refresh_ms");
    if (auto v = opt_u64(root, "history")) m.history = static_cast<std::size_t>(*v);
    if (auto v = opt_u64(root, "task_timeout_ms")) m.task_timeout_ms = *v;
    if (auto v = opt_u64(root, "memory_limit_mb")) m.memory_limit_mb = *v;
    m.permissions = opt_strings(root, "permissions");
    m.commands = read_commands(root);
    if (auto v = opt_bool(root, "targets", "targets")) m.targets = *v;
    m.icon = opt_string(root, "icon", "icon");
    m.description = opt_string(root, "description", "description");
  } catch (const TomlFailure& f) {
    return std::unexpected(ManifestError{ManifestError::Kind::Toml, f.message});
  }

  if (!valid_name(m.name)) return std::unexpected(ManifestError{ManifestError::Kind::InvalidName, m.name});

  m.dir = dir;
  m.main_path = dir / "main.lua";
  // Runs after the name has been read, because its warnings mention the plugin by name.
  m.clamp_resource_limits();

  if (m.icon) {
    // An unknown icon is not fatal: resolved_icon stays empty and the manifest still loads.
    m.resolved_icon = domain::Icon::from_name(*m.icon);
    if (!m.resolved_icon) log::warn(kTarget, "unknown manifest icon, ignored", {{"plugin", m.name}, {"icon", *m.icon}});
  }
  if (m.description) m.description = clean_description(*m.description);
  for (const auto& p : m.permissions) {
    if (!known_permission(p)) log::warn(kTarget, "unknown permission, ignored", {{"plugin", m.name}, {"permission", p}});
  }
  return m;
}

// Forces the limits into their ranges in place instead of refusing the manifest, and logs each
// change with both values. A timeout_ms of 9000 becomes 5000 and a memory_limit_mb of 0 becomes 1,
// while 0 is kept for the timeouts and the history.
void PluginManifest::clamp_resource_limits() {
  auto clamp = [this](std::string_view field, auto& value, auto lo, auto hi) {
    // Copied before the changes, both to detect one and to log the original value.
    auto requested = value;
    if (value < lo) value = lo;
    if (value > hi) value = hi;
    if (value != requested) {
      log::warn(kTarget, "manifest limit clamped",
                {{"plugin", name}, {"field", field}, {"requested", requested}, {"applied", value}});
    }
  };
  clamp("timeout_ms", timeout_ms, std::uint64_t{0}, std::uint64_t{5000});
  clamp("evaluator_timeout_ms", evaluator_timeout_ms, std::uint64_t{0}, std::uint64_t{250});
  clamp("task_timeout_ms", task_timeout_ms, std::uint64_t{0}, std::uint64_t{600000});
  clamp("memory_limit_mb", memory_limit_mb, std::uint64_t{1}, std::uint64_t{512});
  clamp("history", history, std::size_t{0}, std::size_t{50});
}

// Matches prefix as a whole word and returns the rest as a view into query. With prefix "g", "g
// cats" gives "cats", "g" gives an empty rest and "gcats" gives nullopt, so callers must tell an
// empty rest from no match. Just one white-space character is removed: two spaces leave one.
std::optional<std::string_view> strip_word_prefix(std::string_view query, std::string_view prefix) {
  if (!query.starts_with(prefix)) return std::nullopt;
  std::string_view rest = query.substr(prefix.size());
  // A prefix that ends in white space brings its own word boundary, so nothing more is stripped.
  // The empty test must come first, as last_char needs at least one character.
  if (!prefix.empty() && text::is_white_space(last_char(prefix))) return rest;
  if (rest.empty()) return rest;
  std::size_t len = 0;
  char32_t first = decode_at(rest, 0, &len);
  if (text::is_white_space(first)) return rest.substr(len);
  return std::nullopt;
}

// Decides without running Lua what to do with a query. The views in the result point into query,
// so its text must outlive them. Aliases are tried in manifest order after the main prefix, and
// the first match wins.
Precheck PluginManifest::precheck(std::string_view query) const {
  if (trigger.is_always()) return Precheck{Precheck::Run{query}};
  if (const auto* p = std::get_if<Trigger::Prefix>(&trigger.kind)) {
    if (auto rest = strip_word_prefix(query, p->value)) return Precheck{Precheck::Run{*rest}};
    for (const auto& alias : aliases) {
      if (auto rest = strip_word_prefix(query, alias)) return Precheck{Precheck::Run{*rest}};
    }
    return Precheck{Precheck::Skip{}};
  }
  const auto& e = std::get<Trigger::Evaluator>(trigger.kind);
  // A blank query is skipped here, while an always trigger runs even on an empty one.
  if (text::trim(query).empty()) return Precheck{Precheck::Skip{}};
  if (!e.prefix) return Precheck{Precheck::Evaluate{false, query}};
  // The flag tells whether a prefix or alias matched. With prefix "=", "= 1+2" gives true and
  // "1+2", while "1+2" and "=1+2" give false and the whole query. Without a prefix in the
  // manifest, the aliases are not looked at.
  if (auto rest = strip_word_prefix(query, *e.prefix)) return Precheck{Precheck::Evaluate{true, *rest}};
  for (const auto& alias : aliases) {
    if (auto rest = strip_word_prefix(query, alias)) return Precheck{Precheck::Evaluate{true, *rest}};
  }
  return Precheck{Precheck::Evaluate{false, query}};
}

// The wider scope is tested first, so a manifest that lists both permissions gets System.
ConfigScope PluginManifest::config_scope() const {
  if (has_permission(permissions, "config:system")) return ConfigScope::System;
  if (has_permission(permissions, "config")) return ConfigScope::Own;
  return ConfigScope::None;
}

bool PluginManifest::allows_launch() const { return has_permission(permissions, "launch"); }
bool PluginManifest::allows_network() const { return has_permission(permissions, "network"); }
bool PluginManifest::allows_local_network() const { return has_permission(permissions, "network:local"); }
bool PluginManifest::allows_clipboard() const { return has_permission(permissions, "clipboard"); }
bool PluginManifest::allows_clipboard_write() const {
  // Full clipboard permission includes writing, but clipboard:write does not make allows_clipboard
  // true.
  return has_permission(permissions, "clipboard:write") || has_permission(permissions, "clipboard");
}

std::vector<std::string> PluginManifest::fs_read_prefixes() const {
  std::vector<std::string> out;
  for (const auto& p : permissions) {
    // 8 is the length of "fs:read:", so "fs:read:/etc" yields "/etc".
    if (p.starts_with("fs:read:")) out.push_back(p.substr(8));
  }
  return out;
}

}  // namespace tarvell::plugins
