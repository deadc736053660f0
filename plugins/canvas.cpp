// Reading one canvas command from a Lua value, and cleaning it for the renderer.
#include "base/text.h"
#include "plugins/deadline.h"
#include "plugins/json_api.h"
#include "plugins/lua_args.h"
#include "plugins/lua_machine.h"
#include "plugins/manifest.h"
#include "plugins/widget_deser.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <memory>

namespace tarvell::plugins::widget_deser {

namespace {

constexpr int kMaxTableNesting = 128;

// A Lua value read off the machine's stack, as the record reader sees it.
// Strings are views into the machine's own strings, which the command table
// keeps alive while it is read; nested tables are only checked, never copied.
struct Value {
  enum class Type { Nil, Bool, Number, String, Null, Map, Seq };
  Type type = Type::Nil;
  bool boolean = false;
  double number = 0;
  std::string_view bytes;
};

// A failed read: the reader's own errors carry the "deserialize error: "
// prefix, the widget budget's do not.
struct Failure {
  std::string message;
  bool from_reader = true;
};
using Read = std::expected<Value, Failure>;
using Cmd = std::expected<domain::CanvasCmd, Failure>;
using Checked = std::expected<void, Failure>;

std::unexpected<Failure> fail(std::string message) { return std::unexpected(Failure{std::move(message)}); }

// A plugin's text as an error message shows it: long texts are cut, so a
// huge string is never copied into the message.
std::string shown(std::string_view bytes) {
  constexpr std::size_t kShown = 256;
  std::string out = text::from_utf8_lossy(worker::cut_at_char(bytes, kShown));
  if (bytes.size() > kShown) out += "\u2026";
  return out;
}

std::string describe(const Value& v) {
  switch (v.type) {
    case Value::Type::Nil: return "unit value";
    case Value::Type::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Value::Type::Number: {
      constexpr double kTwo63 = 9223372036854775808.0;
      if (std::isfinite(v.number) && v.number == std::trunc(v.number) && v.number >= -kTwo63 && v.number < kTwo63) {
        return fmt::format("integer `{}`", static_cast<std::int64_t>(v.number));
      }
      return fmt::format("floating point `{}`", v.number);
    }
    case Value::Type::String: return "string " + quote_text(shown(v.bytes));
    case Value::Type::Null: return "Option value";
    case Value::Type::Map: return "map";
    case Value::Type::Seq: return "sequence";
  }
  return "value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

bool is_sequence(lua_State* L, int index) { return lua_objlen(L, index) > 0 || json_api::has_array_mark(L, index); }

// Reads values off the stack with raw access (no metamethods run). Every
// entry of a table nested inside a command costs one node of the widget
// budget: no command form holds a table, so a real command pays nothing,
// and a hostile one cannot make the reader walk more than the budget.
class Reader {
 public:
  Reader(lua_State* L, WidgetBudget& budget) : L_(L), budget_(budget) {}

  // A scalar, or a table's kind once its whole content has been checked.
  Read value(int index, int nesting) {
    index = abs_index(L_, index);
    Value v;
    switch (lua_type(L_, index)) {
      case LUA_TNONE:
      case LUA_TNIL: return v;
      case LUA_TBOOLEAN:
        v.type = Value::Type::Bool;
        v.boolean = lua_toboolean(L_, index) != 0;
        return v;
      case LUA_TNUMBER:
        v.type = Value::Type::Number;
        v.number = lua_tonumber(L_, index);
        return v;
      case LUA_TSTRING: {
        std::size_t len = 0;
        const char* s = lua_tolstring(L_, index, &len);
        v.type = Value::Type::String;
        v.bytes = std::string_view(s, len);
        return v;
      }
      case LUA_TLIGHTUSERDATA:
        if (lua_touserdata(L_, index) == nullptr) {
          v.type = Value::Type::Null;
          return v;
        }
        break;
      case LUA_TTABLE: {
        if (auto checked = check_table(index, nesting + 1); !checked) return std::unexpected(checked.error());
        v.type = is_sequence(L_, index) ? Value::Type::Seq : Value::Type::Map;
        return v;
      }
      default: break;
    }
    return fail(fmt::format("unsupported value type `{}`", lua_args::type_name(L_, index)));
  }

  // Opens the command table itself (nesting 1) for reading.
  Checked enter(int index) {
    if (!lua_checkstack(L_, 8)) return fail("recursion limit exceeded");
    path_.push_back(lua_topointer(L_, index));
    return {};
  }

  // A value the command holds beyond its op and fields (under a key no form
  // names, or a key that is no text): checked like any value and paid for
  // with a budget node, so a command cannot make the reader walk more
  // entries than the budget allows.
  Read extra(int index) {
    if (auto charged = budget_.node(); !charged) return std::unexpected(Failure{charged.error(), false});
    return value(index, 1);
  }

 private:
  Checked check_table(int index, int nesting) {
    const void* identity = lua_topointer(L_, index);
    for (const void* open : path_) {
      if (open == identity) return fail("recursive table detected");
    }
    if (nesting > kMaxTableNesting) return fail("recursion limit exceeded");
    if (!lua_checkstack(L_, 6)) return fail("recursion limit exceeded");
    path_.push_back(identity);
    auto entry = [&](int at) -> Checked {
      if (auto charged = budget_.node(); !charged) return std::unexpected(Failure{charged.error(), false});
      Read read = value(at, nesting);
      if (!read) return std::unexpected(read.error());
      return {};
    };
    std::size_t length = lua_objlen(L_, index);
    if (length > 0 || json_api::has_array_mark(L_, index)) {
      for (std::size_t i = 1; i <= length; ++i) {
        lua_rawgeti(L_, index, static_cast<int>(i));
        auto ok = entry(-1);
        lua_pop(L_, 1);
        if (!ok) return ok;
      }
    } else {
      lua_pushnil(L_);
      while (lua_next(L_, index) != 0) {
        auto ok = entry(-2);
        if (ok) ok = entry(-1);
        if (!ok) {
          lua_pop(L_, 2);
          return ok;
        }
        lua_pop(L_, 1);
      }
    }
    path_.pop_back();
    return {};
  }

  lua_State* L_;
  WidgetBudget& budget_;
  std::vector<const void*> path_;
};

enum class FieldType { Number, Text, OptText };

struct FieldSpec {
  const char* name;
  FieldType type;
};

struct KindSpec {
  const char* op;
  const char* variant;  // for the length message
  std::vector<FieldSpec> fields;
};

const std::array<KindSpec, 4>& kinds() {
  static const std::array<KindSpec, 4> table = {{
      {"line", "Line",
       {{"x1", FieldType::Number}, {"y1", FieldType::Number}, {"x2", FieldType::Number},
        {"y2", FieldType::Number}, {"color", FieldType::Text}, {"width", FieldType::Number}}},
      {"rect", "Rect",
       {{"x", FieldType::Number}, {"y", FieldType::Number}, {"w", FieldType::Number}, {"h", FieldType::Number},
        {"fill", FieldType::OptText}, {"stroke", FieldType::OptText}}},
      {"text", "Text",
       {{"x", FieldType::Number}, {"y", FieldType::Number}, {"text", FieldType::Text}, {"size", FieldType::Number},
        {"color", FieldType::Text}}},
      {"circle", "Circle",
       {{"cx", FieldType::Number}, {"cy", FieldType::Number}, {"r", FieldType::Number},
        {"fill", FieldType::OptText}, {"stroke", FieldType::OptText}}},
  }};
  return table;
}

// One field's value once read; texts stay views until the command is built.
struct Field {
  bool seen = false;
  float number = 0;
  std::optional<std::string_view> text;
};

std::expected<void, std::string> read_field(const FieldSpec& field, const Value& v, Field& out) {
  out.seen = true;
  switch (field.type) {
    case FieldType::Number:
      if (v.type != Value::Type::Number) return std::unexpected(invalid_type(v, "f32"));
      out.number = lua_args::to_f32(v.number);
      return {};
    case FieldType::OptText:
      if (v.type == Value::Type::Null || v.type == Value::Type::Nil) {
        out.text.reset();
        return {};
      }
      [[fallthrough]];
    case FieldType::Text:
      if (v.type != Value::Type::String) return std::unexpected(invalid_type(v, "a string"));
      if (!text::is_valid_utf8(v.bytes)) return std::unexpected(std::string("invalid value: byte array, expected a string"));
      out.text = v.bytes;
      return {};
  }
  return {};
}

std::expected<const KindSpec*, std::string> kind_of(const Value& tag) {
  if (tag.type != Value::Type::String) return std::unexpected(invalid_type(tag, "variant identifier"));
  for (const KindSpec& k : kinds()) {
    if (tag.bytes == k.op) return &k;
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `line`, `rect`, `text`, `circle`", shown(tag.bytes)));
}

domain::CanvasCmd build(const KindSpec& kind, std::vector<Field>& f) {
  auto text = [&](std::size_t i) { return std::string(f[i].text.value_or(std::string_view())); };
  auto opt = [&](std::size_t i) -> std::optional<std::string> {
    if (!f[i].text) return std::nullopt;
    return std::string(*f[i].text);
  };
  switch (kind.op[0]) {
    case 'l': return domain::canvas::Line{f[0].number, f[1].number, f[2].number, f[3].number, text(4), f[5].number};
    case 'r': return domain::canvas::Rect{f[0].number, f[1].number, f[2].number, f[3].number, opt(4), opt(5)};
    case 't': return domain::canvas::Text{f[0].number, f[1].number, text(2), f[3].number, text(4)};
    default: return domain::canvas::Circle{f[0].number, f[1].number, f[2].number, opt(3), opt(4)};
  }
}

// Copies the texts out of the machine only once they fit the text budget;
// sanitising charges them afterwards.
Cmd finish(const KindSpec& kind, std::vector<Field>& fields, WidgetBudget& budget) {
  std::uint64_t bytes = 0;
  for (const Field& f : fields) bytes += f.text ? f.text->size() : 0;
  if (bytes > budget.text_left) {
    auto refused = budget.text(bytes);
    return std::unexpected(Failure{refused.error(), false});
  }
  return build(kind, fields);
}

Cmd list_form(lua_State* L, int index, Reader& reader, WidgetBudget& budget) {
  std::size_t length = lua_objlen(L, index);
  if (length == 0) return fail("missing field `op`");
  auto element = [&](std::size_t i) {
    lua_rawgeti(L, index, static_cast<int>(i));
    Read read = reader.value(-1, 1);
    lua_pop(L, 1);
    return read;
  };
  Read tag = element(1);
  if (!tag) return std::unexpected(tag.error());
  auto kind = kind_of(*tag);
  if (!kind) return fail(kind.error());
  const KindSpec& k = **kind;
  // Known from the length alone, so a huge list is refused unread.
  std::size_t given = length - 1;
  if (given < k.fields.size()) {
    return fail(fmt::format("invalid length {}, expected struct variant CanvasCmd::{} with {} elements", given,
                            k.variant, k.fields.size()));
  }
  if (given > k.fields.size()) {
    return fail(fmt::format("invalid length {}, expected {} elements in sequence", given, k.fields.size()));
  }
  std::vector<Field> fields(k.fields.size());
  for (std::size_t i = 0; i < k.fields.size(); ++i) {
    Read v = element(i + 2);
    if (!v) return std::unexpected(v.error());
    if (auto ok = read_field(k.fields[i], *v, fields[i]); !ok) return fail(ok.error());
  }
  return finish(k, fields, budget);
}

bool names_a_field(std::string_view key) {
  if (key == "op") return true;
  for (const KindSpec& k : kinds()) {
    for (const FieldSpec& f : k.fields) {
      if (key == f.name) return true;
    }
  }
  return false;
}

Cmd keyed_form(lua_State* L, int index, Reader& reader, WidgetBudget& budget) {
  // Every pair is checked before the kind is looked at, so a function or a
  // thread anywhere in the command fails it whatever its kind. Only the op,
  // the pairs some form names and those whose key is no text are kept.
  std::vector<std::pair<Value, Value>> pairs;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    Read key = reader.value(-2, 1);
    bool named = key && key->type == Value::Type::String && names_a_field(key->bytes);
    Read val = !key ? key : named ? reader.value(-1, 1) : reader.extra(-1);
    if (!val) {
      lua_pop(L, 2);
      return std::unexpected(val.error());
    }
    lua_pop(L, 1);
    if (named || key->type != Value::Type::String) pairs.emplace_back(*key, *val);
  }
  const Value* tag = nullptr;
  for (const auto& [key, val] : pairs) {
    if (key.type == Value::Type::String && key.bytes == "op") tag = &val;
  }
  if (tag == nullptr) return fail("missing field `op`");
  auto kind = kind_of(*tag);
  if (!kind) return fail(kind.error());
  const KindSpec& k = **kind;
  std::vector<Field> fields(k.fields.size());
  for (const auto& [key, val] : pairs) {
    if (key.type != Value::Type::String) return fail(invalid_type(key, "field identifier"));
    if (key.bytes == "op") continue;
    for (std::size_t f = 0; f < k.fields.size(); ++f) {
      if (key.bytes == k.fields[f].name) {
        if (auto ok = read_field(k.fields[f], val, fields[f]); !ok) return fail(ok.error());
      }
    }
  }
  for (std::size_t f = 0; f < k.fields.size(); ++f) {
    if (!fields[f].seen && k.fields[f].type != FieldType::OptText) {
      return fail(fmt::format("missing field `{}`", k.fields[f].name));
    }
  }
  return finish(k, fields, budget);
}

std::string without_controls(const std::string& s) {
  std::u32string chars = text::to_u32(s);
  for (char32_t& c : chars) {
    if (text::is_control(c)) c = U' ';
  }
  return text::to_utf8(chars);
}

std::size_t length_of(const std::optional<std::string>& s) { return s ? s->size() : 0; }

}  // namespace

std::expected<domain::CanvasCmd, std::string> read_canvas_cmd(lua_State* L, int index, WidgetBudget& budget) {
  index = abs_index(L, index);
  Cmd cmd = fail("");
  Reader reader(L, budget);
  if (!lua_istable(L, index)) {
    Read v = reader.value(index, 0);
    cmd = v ? fail(invalid_type(*v, "internally tagged enum CanvasCmd")) : std::unexpected(v.error());
  } else if (auto entered = reader.enter(index); !entered) {
    cmd = std::unexpected(entered.error());
  } else {
    cmd = is_sequence(L, index) ? list_form(L, index, reader, budget) : keyed_form(L, index, reader, budget);
  }
  if (cmd) return std::move(*cmd);
  if (cmd.error().from_reader) return std::unexpected("deserialize error: " + cmd.error().message);
  return std::unexpected(std::move(cmd.error().message));
}

std::expected<float, std::string> canvas_num(std::string_view name, float value, float min, float max) {
  if (!std::isfinite(value)) return std::unexpected(fmt::format("canvas: {} must be a finite number", name));
  if (value < min) return min;
  if (value > max) return max;
  return value;
}

std::expected<domain::CanvasCmd, std::string> sanitize_canvas_cmd(domain::CanvasCmd cmd, WidgetBudget& budget) {
  constexpr float kLo = -10000, kHi = 10000;
  auto clamp_all = [&](std::initializer_list<std::pair<const char*, float*>> fields) -> std::expected<void, std::string> {
    for (auto [name, value] : fields) {
      auto v = canvas_num(name, *value, kLo, kHi);
      if (!v) return std::unexpected(v.error());
      *value = *v;
    }
    return {};
  };
  std::expected<void, std::string> ok;
  if (auto* line = std::get_if<domain::canvas::Line>(&cmd.kind)) {
    ok = budget.text(line->color.size());
    if (ok) ok = clamp_all({{"x1", &line->x1}, {"y1", &line->y1}, {"x2", &line->x2}, {"y2", &line->y2}, {"width", &line->width}});
  } else if (auto* rect = std::get_if<domain::canvas::Rect>(&cmd.kind)) {
    ok = budget.text(length_of(rect->fill) + length_of(rect->stroke));
    if (ok) ok = clamp_all({{"x", &rect->x}, {"y", &rect->y}, {"w", &rect->w}, {"h", &rect->h}});
  } else if (auto* text_cmd = std::get_if<domain::canvas::Text>(&cmd.kind)) {
    ok = budget.text(text_cmd->color.size());
    if (ok) ok = budget.text(text_cmd->text.size());
    if (ok) ok = clamp_all({{"x", &text_cmd->x}, {"y", &text_cmd->y}});
    if (ok) {
      text_cmd->text = without_controls(text_cmd->text);
      auto size = canvas_num("size", text_cmd->size, 1, 200);
      if (!size) return std::unexpected(size.error());
      text_cmd->size = *size;
    }
  } else if (auto* circle = std::get_if<domain::canvas::Circle>(&cmd.kind)) {
    ok = budget.text(length_of(circle->fill) + length_of(circle->stroke));
    if (ok) ok = clamp_all({{"cx", &circle->cx}, {"cy", &circle->cy}, {"r", &circle->r}});
  }
  if (!ok) return std::unexpected(ok.error());
  return cmd;
}

}  // namespace tarvell::plugins::widget_deser
