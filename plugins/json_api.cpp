/*
 * Turns JSON text into Lua values and back for plugin scripts. On the way in, parser events go to
 * LuaBuilder, which keeps unfinished tables on the Lua stack and hangs finished values into them;
 * on the way out, Writer walks the value recursively and appends to one string. Both directions
 * share a metatable in the Lua registry that tells an empty array from an empty object, so
 * create_array_mark has to run before the first parse. Malformed text yields nil and a logged
 * warning, while values that cannot be written raise a Lua error.
 */
#include "plugins/json_api.h"

#include "base/log.h"
#include "base/log_limit.h"
#include "base/text.h"
#include "plugins/lua_args.h"
#include "plugins/lua_machine.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace tarvell::plugins::json_api {

namespace {


constexpr const char* kLogTarget = "tarvell_plugins::bindings";
// Only the address matters: as a light userdata it is a registry key that no string or other
// object's address can equal.
char kArrayMarkKey;

// Leaves one value on the stack: the mark's metatable, or nil while create_array_mark has not run
// on this machine.
void push_array_mark(lua_State* L) {
  lua_pushlightuserdata(L, &kArrayMarkKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
}

// Builds the Lua value straight from the parser's events: no intermediate
// document, and the depth limit is checked as containers open.
class LuaBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit LuaBuilder(lua_State* L) : L_(L) {}

  bool null() override { return value([this] { lua_pushlightuserdata(L_, nullptr); }); }
  bool boolean(bool v) override { return value([&] { lua_pushboolean(L_, v ? 1 : 0); }); }
  // Only a text with a minus sign comes here, so 0 is "-0": keep its sign.
  bool number_integer(number_integer_t v) override {
    return value([&] { lua_pushnumber(L_, v == 0 ? -0.0 : static_cast<double>(v)); });
  }
  // Lua numbers here are doubles, so integers above 2^53 may round: 9007199254740993 arrives as
  // 9007199254740992.
  bool number_unsigned(number_unsigned_t v) override {
    return value([&] { lua_pushnumber(L_, static_cast<double>(v)); });
  }
  bool number_float(number_float_t v, const string_t&) override { return value([&] { lua_pushnumber(L_, v); }); }
  bool string(string_t& v) override { return value([&] { lua_pushlstring(L_, v.data(), v.size()); }); }
  bool binary(binary_t&) override {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(false); }
  bool key(string_t& k) override {
    lua_checkstack(L_, 4);
    lua_pushlstring(L_, k.data(), k.size());
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool array;
    int next;
  };

  template <class Push>
  bool value(Push push) {
    lua_checkstack(L_, 4);
    push();
    attach();
    return true;
  }

  // Puts the value on top into the open container, if any.
  void attach() {
    // With no container open the value is the document's root and simply stays on the stack as the
    // result of parse.
    if (frames_.empty()) return;
    Frame& f = frames_.back();
    if (f.array) {
      lua_rawseti(L_, -2, ++f.next);
    } else {
      lua_rawset(L_, -3);  // key below the value; a repeated name: the later one wins
    }
  }

  bool open(bool array) {
    // Checked before the new frame is added, so 127 containers may be open at once and the 128th
    // ends the parse. Returning false stops the parser, and the message set here is the one that
    // gets logged.
    if (static_cast<int>(frames_.size()) >= kMaxParseDepth) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxParseDepth);
      return false;
    }
    lua_checkstack(L_, 4);
    lua_newtable(L_);
    if (array) {
      push_array_mark(L_);
      if (lua_istable(L_, -1)) {
        lua_setmetatable(L_, -2);
      } else {
        // Without a mark the nil is popped and the array stays a plain table, which stringify
        // would write as {} when empty.
        lua_pop(L_, 1);
      }
    }
    frames_.push_back({array, 0});
    return true;
  }

  // The finished table is on top of the stack. Its frame must go first, so that attach sees the
  // parent and treats the table as an ordinary value.
  bool close() {
    frames_.pop_back();
    attach();
    return true;
  }

  lua_State* L_;
  std::vector<Frame> frames_;
  std::string error_;
};

// ---- Lua to JSON -------------------------------------------------------------------

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Unsigned bytes keep the parts of multi-byte UTF-8 characters at 0x80 and above, so they pass
  // through unchanged instead of counting as control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void append_number(std::string& out, double n) {
  if (!std::isfinite(n)) {
    out += "null";
    return;
  }
  // The integer branch below would turn -0.0 into 0 and lose the sign.
  if (n == 0 && std::signbit(n)) {
    out += "-0.0";
    return;
  }
  constexpr double kTwo63 = 9223372036854775808.0;
  // 2^63 itself is excluded because it does not fit std::int64_t, while -2^63 does. So 3.0 becomes
  // 3, but 2^63 falls through and becomes 9.223372036854776e18.
  if (n == std::trunc(n) && n >= -kTwo63 && n < kTwo63) {
    out += fmt::format("{}", static_cast<std::int64_t>(n));
    return;
  }
  char buffer[64];
  double magnitude = std::fabs(n);
  if (magnitude < 1e-5 || magnitude >= kTwo63) {
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n, std::chars_format::scientific);
    std::string text(buffer, end);
    // "1e-07" -> "1e-7", "1.8e+19" -> "1.8e19"
    auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    out += mantissa;
    out += 'e';
    if (negative) out += '-';
    out += exponent;
    return;
  }
  // With no precision given, to_chars picks the shortest digits that read back as the same double,
  // at most 17, so the buffer suffices.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n, std::chars_format::fixed);
  out.append(buffer, end);
}

[[noreturn]] void fail(lua_State* L, std::string_view message) { raise(L, message); }

class Writer {
 public:
  explicit Writer(lua_State* L) : L_(L) {}

  void write(int index, int depth) {
    index = abs_index(L_, index);
    switch (lua_type(L_, index)) {
      case LUA_TNONE:
      case LUA_TNIL: out_ += "null"; return;
      case LUA_TBOOLEAN: out_ += lua_toboolean(L_, index) ? "true" : "false"; return;
      case LUA_TNUMBER: append_number(out_, lua_tonumber(L_, index)); return;
      case LUA_TSTRING: {
        std::size_t len = 0;
        const char* s = lua_tolstring(L_, index, &len);
        if (!text::is_valid_utf8(std::string_view(s, len))) {
          fail(L_, "tarvell.json.stringify: string is not valid UTF-8");
        }
        append_string(out_, std::string_view(s, len));
        return;
      }
      case LUA_TLIGHTUSERDATA:
        if (lua_touserdata(L_, index) == nullptr) {
          out_ += "null";
          return;
        }
        break;
      case LUA_TTABLE: table(index, depth); return;
      default: break;
    }
    fail(L_, fmt::format("deserialize error: unsupported value type `{}`", lua_args::type_name(L_, index)));
  }

  std::string take() { return std::move(out_); }

 private:
  void table(int index, int depth) {
    // The outermost table has depth 0, so 128 nested tables pass and the next one fails.
    if (depth >= kMaxStringifyDepth) fail(L_, "deserialize error: recursion limit exceeded");
    const void* identity = lua_topointer(L_, index);
    // visiting_ holds just the tables on the current path, so a table used twice side by side is
    // written twice and only a real cycle fails.
    for (const void* open : visiting_) {
      if (open == identity) fail(L_, "deserialize error: recursive table detected");
    }
    visiting_.push_back(identity);
    lua_checkstack(L_, 6);
    std::size_t length = lua_objlen(L_, index);
    // A positive length makes an array and drops the other keys: {1, 2, x = 3} gives [1,2]. A
    // table of length 0 needs the mark to come out as [] instead of an object.
    if (length > 0 || has_array_mark(L_, index)) {
      out_.push_back('[');
      for (std::size_t i = 1; i <= length; ++i) {
        if (i > 1) out_.push_back(',');
        lua_rawgeti(L_, index, static_cast<int>(i));
        write(-1, depth + 1);
        lua_pop(L_, 1);
      }
      out_.push_back(']');
    } else {
      out_.push_back('{');
      bool first = true;
      // The nil starts the traversal; afterwards lua_next needs the previous key on top, so the
      // loop pops just the value.
      lua_pushnil(L_);
      while (lua_next(L_, index) != 0) {
        if (lua_type(L_, -2) != LUA_TSTRING) {
          fail(L_, fmt::format("tarvell.json.stringify: object keys must be strings, found {}",
                               lua_args::type_name(L_, -2)));
        }
        std::size_t len = 0;
        const char* k = lua_tolstring(L_, -2, &len);  // a string key: no in-place conversion
        if (!text::is_valid_utf8(std::string_view(k, len))) {
          fail(L_, "tarvell.json.stringify: key is not valid UTF-8");
        }
        if (!first) out_.push_back(',');
        first = false;
        append_string(out_, std::string_view(k, len));
        out_.push_back(':');
        write(-1, depth + 1);
        lua_pop(L_, 1);
      }
      out_.push_back('}');
    }
    visiting_.pop_back();
  }

  lua_State* L_;
  std::string out_;
  std::vector<const void*> visiting_;
};

}  // namespace

// A second call keeps the existing metatable. Replacing it would leave earlier arrays
// unrecognised, since has_array_mark compares by identity.
void create_array_mark(lua_State* L) {
  push_array_mark(L);
  bool exists = lua_istable(L, -1);
  lua_pop(L, 1);
  if (exists) return;
  lua_pushlightuserdata(L, &kArrayMarkKey);
  lua_createtable(L, 0, 1);
  // Scripts get this false from getmetatable, and the field's presence makes setmetatable fail, so
  // neither function lets them reach or replace the mark.
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_rawset(L, LUA_REGISTRYINDEX);
}

bool has_array_mark(lua_State* L, int index) {
  index = abs_index(L, index);
  if (!lua_getmetatable(L, index)) return false;
  push_array_mark(L);
  bool marked = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return marked;
}

int parse(lua_State* L) {
  std::string input = lua_args::arg_text(L, 1);
  // Height to return to on failure, when half-built tables and keys may still lie on the stack.
  int top = lua_gettop(L);
  LuaBuilder builder(L);
  // The last two arguments demand that nothing but whitespace follows the value, and reject
  // comments: "1 2" fails.
  bool ok = nlohmann::json::sax_parse(input, &builder, nlohmann::json::input_format_t::json, true, false);
  if (!ok) {
    lua_settop(L, top);
    std::size_t len = 0;
    const char* name = lua_tolstring(L, lua_upvalueindex(1), &len);
    const std::string_view plugin(name ? name : "", name ? len : 0);
    log::plugin_warn(plugin, kLogTarget, "tarvell.json.parse failed", {{"plugin", plugin}, {"error", builder.error()}});
    lua_pushnil(L);
  }
  return 1;
}

int stringify(lua_State* L) {
  if (lua_gettop(L) == 0) lua_pushnil(L);
  Writer writer(L);
  writer.write(1, 0);
  std::string out = writer.take();
  lua_pushlstring(L, out.data(), out.size());
  return 1;
}

void push_json_table(lua_State* L, std::string plugin) {
  lua_createtable(L, 0, 2);
  // The name as a plain string upvalue: no box, so the machine's registry
  // stays as it was.
  lua_pushlstring(L, plugin.data(), plugin.size());
  lua_pushcclosure(L, &cfunction<parse>, 1);
  lua_setfield(L, -2, "parse");
  lua_pushcfunction(L, &cfunction<stringify>);
  lua_setfield(L, -2, "stringify");
}

}  // namespace tarvell::plugins::json_api
