// Reading one canvas command from a Lua value, and cleaning it for the renderer.
#include "base/text.h"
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

// A Lua value copied out of the machine, as the record reader sees it.
struct Value {
  enum class Type { Nil, Bool, Number, String, Null, Map, Seq };
  Type type = Type::Nil;
  bool boolean = false;
  double number = 0;
  std::string bytes;
  std::vector<Value> keys;    // Map
  std::vector<Value> values;  // Map values, or Seq elements
};

using Read = std::expected<Value, std::string>;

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
    case Value::Type::String: return "string " + quote_text(text::from_utf8_lossy(v.bytes));
    case Value::Type::Null: return "Option value";
    case Value::Type::Map: return "map";
    case Value::Type::Seq: return "sequence";
  }
  return "value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

class Buffer {
 public:
  explicit Buffer(lua_State* L) : L_(L) {}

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
        v.bytes.assign(s, len);
        return v;
      }
      case LUA_TLIGHTUSERDATA:
        if (lua_touserdata(L_, index) == nullptr) {
          v.type = Value::Type::Null;
          return v;
        }
        break;
      case LUA_TTABLE: return table(index, nesting + 1);
      default: break;
    }
    return std::unexpected(fmt::format("unsupported value type `{}`", lua_args::type_name(L_, index)));
  }

 private:
  Read table(int index, int nesting) {
    const void* identity = lua_topointer(L_, index);
    for (const void* open : path_) {
      if (open == identity) return std::unexpected(std::string("recursive table detected"));
    }
    if (nesting > kMaxTableNesting) return std::unexpected(std::string("recursion limit exceeded"));
    path_.push_back(identity);
    lua_checkstack(L_, 6);
    Value v;
    std::size_t length = lua_objlen(L_, index);
    if (length > 0 || json_api::has_array_mark(L_, index)) {
      v.type = Value::Type::Seq;
      for (std::size_t i = 1; i <= length; ++i) {
        lua_rawgeti(L_, index, static_cast<int>(i));
        Read element = value(-1, nesting);
        lua_pop(L_, 1);
        if (!element) return element;
        v.values.push_back(std::move(*element));
      }
    } else {
      v.type = Value::Type::Map;
      lua_pushnil(L_);
      while (lua_next(L_, index) != 0) {
        Read key = value(-2, nesting);
        if (!key) return key;
        Read val = value(-1, nesting);
        if (!val) return val;
        lua_pop(L_, 1);
        v.keys.push_back(std::move(*key));
        v.values.push_back(std::move(*val));
      }
    }
    path_.pop_back();
    return v;
  }

  lua_State* L_;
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

// One field's value once read.
struct Field {
  bool seen = false;
  float number = 0;
  std::optional<std::string> text;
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
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of `line`, `rect`, `text`, `circle`",
                                     text::from_utf8_lossy(tag.bytes)));
}

domain::CanvasCmd build(const KindSpec& kind, std::vector<Field>& f) {
  auto text = [&](std::size_t i) { return std::move(f[i].text).value_or(std::string()); };
  switch (kind.op[0]) {
    case 'l': return domain::canvas::Line{f[0].number, f[1].number, f[2].number, f[3].number, text(4), f[5].number};
    case 'r':
      return domain::canvas::Rect{f[0].number, f[1].number, f[2].number, f[3].number, std::move(f[4].text),
                                  std::move(f[5].text)};
    case 't': return domain::canvas::Text{f[0].number, f[1].number, text(2), f[3].number, text(4)};
    default:
      return domain::canvas::Circle{f[0].number, f[1].number, f[2].number, std::move(f[3].text), std::move(f[4].text)};
  }
}

std::expected<domain::CanvasCmd, std::string> from_value(const Value& v) {
  if (v.type == Value::Type::Seq) {
    if (v.values.empty()) return std::unexpected(std::string("missing field `op`"));
    auto kind = kind_of(v.values[0]);
    if (!kind) return std::unexpected(kind.error());
    const KindSpec& k = **kind;
    std::size_t given = v.values.size() - 1;
    if (given < k.fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected struct variant CanvasCmd::{} with {} elements",
                                         given, k.variant, k.fields.size()));
    }
    if (given > k.fields.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected {} elements in sequence", given, k.fields.size()));
    }
    std::vector<Field> fields(k.fields.size());
    for (std::size_t i = 0; i < k.fields.size(); ++i) {
      if (auto ok = read_field(k.fields[i], v.values[i + 1], fields[i]); !ok) return std::unexpected(ok.error());
    }
    return build(k, fields);
  }
  if (v.type != Value::Type::Map) return std::unexpected(invalid_type(v, "internally tagged enum CanvasCmd"));
  const Value* tag = nullptr;
  for (std::size_t i = 0; i < v.keys.size(); ++i) {
    if (v.keys[i].type == Value::Type::String && v.keys[i].bytes == "op") tag = &v.values[i];
  }
  if (tag == nullptr) return std::unexpected(std::string("missing field `op`"));
  auto kind = kind_of(*tag);
  if (!kind) return std::unexpected(kind.error());
  const KindSpec& k = **kind;
  std::vector<Field> fields(k.fields.size());
  for (std::size_t i = 0; i < v.keys.size(); ++i) {
    const Value& key = v.keys[i];
    if (key.type != Value::Type::String) return std::unexpected(invalid_type(key, "field identifier"));
    if (key.bytes == "op") continue;
    for (std::size_t f = 0; f < k.fields.size(); ++f) {
      if (key.bytes == k.fields[f].name) {
        if (auto ok = read_field(k.fields[f], v.values[i], fields[f]); !ok) return std::unexpected(ok.error());
      }
    }
  }
  for (std::size_t f = 0; f < k.fields.size(); ++f) {
    if (!fields[f].seen && k.fields[f].type != FieldType::OptText) {
      return std::unexpected(fmt::format("missing field `{}`", k.fields[f].name));
    }
  }
  return build(k, fields);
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

std::expected<domain::CanvasCmd, std::string> read_canvas_cmd(lua_State* L, int index) {
  Buffer buffer(L);
  Read value = buffer.value(index, 0);
  if (!value) return std::unexpected("deserialize error: " + value.error());
  auto cmd = from_value(*value);
  if (!cmd) return std::unexpected("deserialize error: " + cmd.error());
  return cmd;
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
