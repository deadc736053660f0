/*
 * Turns a plugin's widget tables into PluginWidget trees. convert opens a nested protected call in
 * which walk checks depth, charges a node and reads `__kind`, then walk_kind builds the widget and
 * calls walk again for the children of rows and columns. One WidgetBudget is threaded through the
 * whole descent, so its allowances shrink across the tree and across conversions that share it.
 * Functions of buttons and toggles become registry references in a CallbackMap, which convert
 * releases on failure and hands to the caller on success. Bad content travels back as
 * std::unexpected, while Lua errors stop at the lua_pcall.
 */
#include "plugins/widget_deser.h"

#include "base/text.h"
#include "plugins/bindings.h"
#include "plugins/lua_args.h"
#include "plugins/lua_machine.h"

#include <fmt/format.h>

#include <memory>
#include <type_traits>

namespace tarvell::plugins::widget_deser {

namespace {

using domain::PluginWidget;
using Result = std::expected<PluginWidget, std::string>;

std::string conversion(lua_State* L, int index, std::string_view to, std::string_view detail = {}) {
  return lua_args::conversion_error(lua_args::type_name(L, index), to, detail);
}

// t[key] with ordinary indexing inside a nested protected call. On success the
// value is pushed; on failure nothing is pushed and the error text returned.
int index_field(lua_State* L) {
  // Takes the key at the top and puts t[key] in its place, which becomes the single result.
  lua_gettable(L, 1);
  return 1;
}

std::expected<void, std::string> protected_get(lua_State* L, int table, const char* key) {
  // Must be made absolute before the function is pushed, or a relative index would point at the
  // wrong slot.
  table = abs_index(L, table);
  lua_checkstack(L, 4);
  lua_pushcfunction(L, &index_field);
  lua_pushvalue(L, table);
  lua_pushstring(L, key);
  // The call consumes the function and both arguments and leaves one slot, either the value or the
  // error, so popping the error restores the stack.
  if (lua_pcall(L, 2, 1, 0) != 0) {
    std::string message = error_text(L, -1);
    lua_pop(L, 1);
    return std::unexpected(std::move(message));
  }
  return {};
}

// Follows Lua truth: nil and false give false, while 0 and an empty string give true. An error
// from a metamethod is not caught here and ends the whole conversion in convert.
bool flag(lua_State* L, int table, const char* key) {
  lua_getfield(L, table, key);
  bool set = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return set;
}

// The key is taken out of a newly created action, which must hold a Callback: std::get throws for
// any other alternative.
std::string fresh_key(std::string_view plugin) {
  auto action = domain::PluginAction::create(std::string(plugin));
  return std::get<domain::invocation::Callback>(action.invocation.kind).key;
}

// Registers the function field `key` under `callback`; a lookup that fails
// or finds no function registers nothing.
bool register_function(lua_State* L, int table, const char* key, const std::string& callback,
                       CallbackMap& callbacks) {
  if (!protected_get(L, table, key)) return false;
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    return false;
  }
  // The slot first: a failed C++ insertion after luaL_ref would lose the reference.
  auto [it, inserted] = callbacks.try_emplace(callback, LUA_NOREF);
  // The old function is released and the slot reset before luaL_ref, which can raise. Without the
  // reset, release would later free the old reference a second time; luaL_unref ignores LUA_NOREF.
  if (!inserted) {
    luaL_unref(L, LUA_REGISTRYINDEX, it->second);
    it->second = LUA_NOREF;
  }
  it->second = luaL_ref(L, LUA_REGISTRYINDEX);  // pops the function
  return true;
}

// The list at `list` read raw from 1 to the first nil, each element passed to
// `each` at the top of the stack.
template <class Each>
std::expected<void, std::string> for_each_element(lua_State* L, int list, Each each) {
  // Raw reads bypass metamethods, and a hole ends the list: { a, nil, c } yields only a. On
  // success `each` must leave the stack as it found it, since the pop after it removes whatever is
  // on top.
  for (int i = 1;; ++i) {
    lua_rawgeti(L, list, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      return {};
    }
    auto done = each(lua_gettop(L));
    lua_pop(L, 1);
    if (!done) return done;
  }
}

std::expected<float, std::string> number_field(lua_State* L, int table, const char* key) {
  lua_getfield(L, table, key);
  int type = lua_type(L, -1);
  // lua_isnumber also accepts strings that read as numbers, so "12.5" passes and "wide" does not.
  if (type != LUA_TNUMBER && !(type == LUA_TSTRING && lua_isnumber(L, -1))) {
    // The message names the type of the value, so it is built before the pop.
    std::string error = conversion(L, -1, "f32", lua_args::kNumberDetail);
    lua_pop(L, 1);
    return std::unexpected(std::move(error));
  }
  float value = lua_args::to_f32(lua_tonumber(L, -1));
  lua_pop(L, 1);
  return value;
}

// Error returns may leave values on the stack; walk cuts it back to its former height, so other
// callers would have to do the same. `index` must be absolute, because the branches push values
// before using it again.
Result walk_kind(lua_State* L, std::string_view plugin, int index, CallbackMap& callbacks, WidgetBudget& budget,
                 unsigned depth, const std::string& kind) {
  namespace w = domain::widget;
  if (kind == "label") {
    auto text = budget.field(L, index, "text");
    if (!text) return std::unexpected(text.error());
    w::Label label;
    label.text = std::move(*text);
    label.bold = flag(L, index, "bold");
    label.muted = flag(L, index, "muted");
    label.small = flag(L, index, "small");
    // The colour is charged as text like the label itself, and stays empty when the field is nil.
    auto color = budget.opt_field(L, index);
    if (!color) return std::unexpected(color.error());
    label.color = std::move(*color);
    return label;
  }
  if (kind == "button") {
    w::Button button;
    // The key is made even if no function is found; the button then carries a key that has no
    // entry in `callbacks`.
    button.callback = fresh_key(plugin);
    // A function in `pick_folders` takes precedence, and `on_click` is then not looked up at all.
    if (register_function(L, index, "pick_folders", button.callback, callbacks)) {
      button.pick_folders = true;
    } else {
      register_function(L, index, "on_click", button.callback, callbacks);
    }
    // If this read fails, the function registered above is still in `callbacks`, which is how
    // convert finds and releases it.
    auto label = budget.field(L, index, "label");
    if (!label) return std::unexpected(label.error());
    button.label = std::move(*label);
    return button;
  }
  if (kind == "toggle") {
    w::Toggle toggle;
    toggle.callback = fresh_key(plugin);
    register_function(L, index, "on_change", toggle.callback, callbacks);
    auto label = budget.field(L, index, "label");
    if (!label) return std::unexpected(label.error());
    toggle.label = std::move(*label);
    toggle.value = flag(L, index, "value");
    return toggle;
  }
  if (kind == "row" || kind == "column") {
    // The list stays on the stack during the recursion, which keeps it alive and gives the
    // children indices above it.
    lua_getfield(L, index, "children");
    int list = lua_gettop(L);
    if (!lua_istable(L, list)) return std::unexpected(conversion(L, list, "table"));
    std::vector<PluginWidget> children;
    auto walked = for_each_element(L, list, [&](int child) -> std::expected<void, std::string> {
      // A child's callbacks go into the same map and its cost comes off the same budget. The first
      // failing child ends the whole tree.
      auto widget = walk(L, plugin, child, callbacks, budget, depth + 1);
      if (!widget) return std::unexpected(widget.error());
      children.push_back(std::move(*widget));
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
    lua_pop(L, 1);
    if (kind == "column") return w::Column{std::move(children)};
    return w::Row{std::move(children), flag(L, index, "spread")};
  }
  if (kind == "table") {
    // Headers and cells cost one node each through strings. Two headers and three rows of two
    // cells take 8 nodes, plus the one walk charged for the table.
    lua_getfield(L, index, "headers");
    if (!lua_istable(L, -1)) return std::unexpected(conversion(L, -1, "table"));
    auto headers = budget.strings(L, lua_gettop(L));
    if (!headers) return std::unexpected(headers.error());
    lua_pop(L, 1);
    lua_getfield(L, index, "rows");
    int list = lua_gettop(L);
    if (!lua_istable(L, list)) return std::unexpected(conversion(L, list, "table"));
    std::vector<std::vector<std::string>> rows;
    auto read = for_each_element(L, list, [&](int row) -> std::expected<void, std::string> {
      if (!lua_istable(L, row)) return std::unexpected(conversion(L, row, "table"));
      auto cells = budget.strings(L, row);
      if (!cells) return std::unexpected(cells.error());
      rows.push_back(std::move(*cells));
      return {};
    });
    if (!read) return std::unexpected(read.error());
    lua_pop(L, 1);
    return w::Table{std::move(*headers), std::move(rows)};
  }
  if (kind == "image") {
    lua_getfield(L, index, "data");
    int type = lua_type(L, -1);
    // A number is accepted as data and stands for the bytes of its text, so 12 gives two bytes.
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
      std::string bytes;
      if (type == LUA_TNUMBER) {
        bytes = lua_args::number_text(L, -1);
      } else {
        std::size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        // Copied before the pop, after which Lua may collect the string.
        bytes.assign(s, len);
      }
      lua_pop(L, 1);
      // The limit for one image comes first and costs nothing when it refuses. The shared
      // allowance of 33554432 bytes is used up by four images of the full 8388608.
      if (bytes.size() > kMaxImageData) {
        return std::unexpected(
            fmt::format("tarvell.image: data too large ({} bytes, max {})", bytes.size(), kMaxImageData));
      }
      if (auto charged = budget.image(bytes.size()); !charged) return std::unexpected(charged.error());
      auto shared = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
      return w::Image{domain::ImageBytes(std::move(shared))};
    }
    // Only nil falls through to `path`; false or a table in `data` is an error.
    if (type != LUA_TNIL) return std::unexpected(conversion(L, -1, "string", lua_args::kTextDetail));
    lua_pop(L, 1);
    auto path = budget.field(L, index, "path");
    if (!path) return std::unexpected(path.error());
    // Checked here as well as in tarvell.image, because a script can stamp `__kind` on a table
    // itself or change `path` after the constructor returned.
    auto vetted = vet_image_path(L, *path);
    if (!vetted) return std::unexpected(vetted.error());
    return w::Image{std::filesystem::path(std::move(*vetted))};
  }
  if (kind == "icon") {
    auto icon = budget.icon_field(L, index, "name");
    if (!icon) return std::unexpected(icon.error());
    w::Icon out;
    out.icon = *icon;  // none for an unknown name: no glyph
    out.muted = flag(L, index, "muted");
    return out;
  }
  if (kind == "canvas") {
    lua_getfield(L, index, "commands");
    int list = lua_gettop(L);
    if (!lua_istable(L, list)) return std::unexpected(conversion(L, list, "table"));
    std::vector<domain::CanvasCmd> commands;
    auto read = for_each_element(L, list, [&](int element) -> std::expected<void, std::string> {
      // The 2000th command is still taken and the 2001st refuses the whole canvas. The check
      // precedes the node charge, so the refused command costs nothing.
      if (commands.size() >= kMaxCanvasCommands) {
        return std::unexpected(fmt::format("canvas: more than {} commands", kMaxCanvasCommands));
      }
      if (auto charged = budget.node(); !charged) return charged;
      auto cmd = read_canvas_cmd(L, element, budget);
      if (!cmd) return std::unexpected(cmd.error());
      // The cleaned command is the one kept; reading alone neither charges the texts nor brings
      // the numbers into range.
      auto clean = sanitize_canvas_cmd(std::move(*cmd), budget);
      if (!clean) return std::unexpected(clean.error());
      commands.push_back(std::move(*clean));
      return {};
    });
    if (!read) return std::unexpected(read.error());
    lua_pop(L, 1);
    w::Canvas canvas;
    canvas.commands = std::move(commands);
    // Both sizes are required. A width of 2500 becomes 2000 and a negative one becomes 0, while a
    // value that is not finite fails.
    for (auto [name, slot] : {std::pair{"width", &canvas.width}, std::pair{"height", &canvas.height}}) {
      auto value = number_field(L, index, name);
      if (!value) return std::unexpected(value.error());
      auto clamped = canvas_num(name, *value, 0, 2000);
      if (!clamped) return std::unexpected(clamped.error());
      *slot = *clamped;
    }
    return canvas;
  }
  if (kind == "markdown") {
    auto source = budget.field(L, index, "source");
    if (!source) return std::unexpected(source.error());
    return w::Markdown{std::move(*source)};
  }
  return std::unexpected(fmt::format("unknown widget kind: {}", kind));
}

// Carries convert's arguments through lua_pcall as one light userdata. It points at locals of
// convert, which outlive the call. `result` stays empty if a Lua error cuts walk short.
struct ConvertJob {
  std::string_view plugin;
  CallbackMap* callbacks;
  WidgetBudget* budget;
  std::optional<Result> result;
};

int convert_trampoline(lua_State* L) {
  return guarded(L, [](lua_State* s) {
    auto* job = static_cast<ConvertJob*>(lua_touserdata(s, 2));
    // Slot 1 holds the widget table and slot 2 the job, in the order convert pushes them. The
    // tree's root has depth 0.
    job->result = walk(s, job->plugin, 1, *job->callbacks, *job->budget, 0);
    return 0;
  });
}

}  // namespace

// ---- budget ----------------------------------------------------------------------------

std::expected<void, std::string> WidgetBudget::node() {
  // With a full budget the 5000th node passes and the 5001st fails.
  if (nodes_left == 0) return std::unexpected(fmt::format("widget tree exceeds {} nodes per call", kMaxNodes));
  --nodes_left;
  return {};
}

std::expected<void, std::string> WidgetBudget::text(std::uint64_t bytes) {
  // Compared before subtracting, because the unsigned counter would wrap around. Text that fits
  // exactly is accepted, and a refused one takes nothing off the allowance.
  if (text_left < bytes) return std::unexpected(fmt::format("widget text exceeds {} bytes per call", kMaxTextBytes));
  text_left -= bytes;
  return {};
}

std::expected<void, std::string> WidgetBudget::image(std::uint64_t bytes) {
  if (image_left < bytes) {
    return std::unexpected(fmt::format("widget image data exceeds {} bytes per call", kMaxImageBytes));
  }
  image_left -= bytes;
  return {};
}

std::expected<std::string, std::string> WidgetBudget::string(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TSTRING) {
    std::size_t len = 0;
    const char* s = lua_tolstring(L, index, &len);
    // Charged before the copy, so text over the budget is not copied into a std::string. Text that
    // then fails the UTF-8 check has already been paid for.
    if (auto charged = text(len); !charged) return std::unexpected(charged.error());
    std::string_view bytes(s, len);
    if (!text::is_valid_utf8(bytes)) {
      return std::unexpected(lua_args::conversion_error("string", "string", lua_args::kUtf8Detail));
    }
    return std::string(bytes);
  }
  if (lua_type(L, index) == LUA_TNUMBER) return lua_args::number_text(L, index);
  return std::unexpected(conversion(L, index, "string", lua_args::kTextDetail));
}

std::expected<std::string, std::string> WidgetBudget::field(lua_State* L, int table, const char* key) {
  // A missing field reads as nil, which string reports as a conversion error; that is what makes
  // the field required.
  lua_getfield(L, table, key);
  auto out = string(L, -1);
  lua_pop(L, 1);
  return out;
}

std::expected<std::optional<std::string>, std::string> WidgetBudget::opt_field(lua_State* L, int table) {
  lua_getfield(L, table, "color");
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return std::optional<std::string>();
  }
  auto out = string(L, -1);
  lua_pop(L, 1);
  if (!out) return std::unexpected(out.error());
  return std::optional<std::string>(std::move(*out));
}

std::expected<std::vector<std::string>, std::string> WidgetBudget::strings(lua_State* L, int list) {
  list = abs_index(L, list);
  std::vector<std::string> out;
  auto read = for_each_element(L, list, [&](int element) -> std::expected<void, std::string> {
    // The node is paid before the element is read, so empty strings and numbers, which cost no
    // text, still count.
    if (auto charged = node(); !charged) return charged;
    auto text = string(L, element);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<std::optional<std::string>, std::string> WidgetBudget::row_text(lua_State* L, int table,
                                                                              const char* key) {
  if (!protected_get(L, table, key)) return std::optional<std::string>();  // a failed read counts as absent
  std::optional<std::string> out;
  if (lua_type(L, -1) == LUA_TSTRING) {
    std::size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    if (auto charged = text(len); !charged) {
      lua_pop(L, 1);
      return std::unexpected(charged.error());
    }
    // Invalid UTF-8 gives an absent text instead of an error, though its bytes stay charged.
    // Booleans, tables and other types count as absent too.
    if (text::is_valid_utf8(std::string_view(s, len))) out.emplace(s, len);
  } else if (lua_type(L, -1) == LUA_TNUMBER) {
    out = lua_args::number_text(L, -1);
  }
  lua_pop(L, 1);
  return out;
}

std::expected<std::optional<domain::Icon>, std::string> WidgetBudget::icon_field(lua_State* L, int table,
                                                                                 const char* key) {
  // Unlike in row_text, a lookup that raises is reported as a failure here.
  if (auto read = protected_get(L, table, key); !read) return std::unexpected(read.error());
  int type = lua_type(L, -1);
  // Nil and false both mean that no icon was asked for, so they are not recorded as unknown.
  if (type == LUA_TNIL || (type == LUA_TBOOLEAN && !lua_toboolean(L, -1))) {
    lua_pop(L, 1);
    return std::optional<domain::Icon>();
  }
  std::string name;
  if (type == LUA_TSTRING) {
    // A name that is not UTF-8 is only an unknown name: the row stays.
    std::size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    if (auto charged = text(len); !charged) {
      lua_pop(L, 1);
      return std::unexpected(charged.error());
    }
    name = text::from_utf8_lossy(std::string_view(s, len));
  } else {
    // Other types are named by their type, so a table shows up in `unknown_icon` as "<table>".
    name = "<" + lua_args::type_name(L, -1) + ">";
  }
  lua_pop(L, 1);
  std::optional<domain::Icon> icon = domain::Icon::from_name(name);
  // Only the first unknown name is kept; later ones return none without replacing it.
  if (!icon && !unknown_icon) {
    std::u32string chars = text::to_u32(name);
    // Cut at 40 code points instead of bytes, so no multi-byte character is split.
    if (chars.size() > 40) chars.resize(40);
    for (char32_t& c : chars) {
      if (text::is_control(c)) c = U' ';
    }
    unknown_icon = text::to_utf8(chars);
  }
  return icon;
}

// ---- conversion ------------------------------------------------------------------------

void release(lua_State* L, CallbackMap& callbacks) {
  // Entries still holding LUA_NOREF are ignored by luaL_unref. Clearing the map makes a second
  // call do nothing.
  for (auto& [key, ref] : callbacks) luaL_unref(L, LUA_REGISTRYINDEX, ref);
  callbacks.clear();
}

Result walk(lua_State* L, std::string_view plugin, int index, CallbackMap& callbacks, WidgetBudget& budget,
            unsigned depth) {
  // Depths 0 to 64 are accepted. A row that contains itself has no end of its own, so this check
  // or the node budget stops it.
  if (depth > kMaxDepth) {
    return std::unexpected(
        fmt::format("widget nesting exceeds {} levels — cyclic or pathologically deep tree", kMaxDepth));
  }
  // Charged before the type check, so an element that is not a table costs a node as well.
  if (auto charged = budget.node(); !charged) return std::unexpected(charged.error());
  index = abs_index(L, index);
  if (!lua_istable(L, index)) return std::unexpected(conversion(L, index, "table"));
  int top = lua_gettop(L);
  lua_checkstack(L, 12);
  lua_getfield(L, index, "__kind");
  lua_args::TextRead kind = lua_args::read_text(L, -1);
  lua_pop(L, 1);
  if (!kind.text) return std::unexpected(std::move(kind.error));
  Result out = walk_kind(L, plugin, index, callbacks, budget, depth, *kind.text);
  lua_settop(L, top);
  return out;
}

std::expected<std::pair<PluginWidget, CallbackMap>, std::string> convert(lua_State* L, std::string_view plugin,
                                                                          int index, WidgetBudget& budget) {
  index = abs_index(L, index);
  // Lives outside the protected call, so functions registered before a Lua error can still be
  // found and released.
  CallbackMap callbacks;
  ConvertJob job{plugin, &callbacks, &budget, std::nullopt};
  lua_checkstack(L, 4);
  lua_pushcfunction(L, &convert_trampoline);
  lua_pushvalue(L, index);
  lua_pushlightuserdata(L, &job);
  std::string failure;
  // A non-zero status means a Lua error, with its message on the stack. A conversion error instead
  // returns normally and is found in job.result.
  if (lua_pcall(L, 2, 0, 0) != 0) {
    failure = error_text(L, -1);
    lua_pop(L, 1);
  } else if (!job.result || !*job.result) {
    failure = job.result ? job.result->error() : std::string("widget conversion failed");
  }
  if (!failure.empty() || !job.result) {
    release(L, callbacks);
    return std::unexpected(std::move(failure));
  }
  // The references move out with the map, and from here on the caller has to release them.
  return std::pair<PluginWidget, CallbackMap>(std::move(**job.result), std::move(callbacks));
}

std::expected<std::string, std::string> vet_image_path(lua_State* L, std::string_view path) {
  // Without a scope on the machine every path is refused, with the wording tarvell.image uses.
  std::shared_ptr<const ImageScope> scope = image_scope(L);
  if (!scope) {
    return std::unexpected(
        fmt::format("tarvell.image: {} is outside the granted fs:read prefixes", quote_text(path)));
  }
  return scope->vet(path);
}

}  // namespace tarvell::plugins::widget_deser
