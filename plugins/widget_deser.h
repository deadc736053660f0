#pragma once
// Widget tables of a plugin's answer turned into PluginWidget trees under a
// per-request budget, with the callbacks of their buttons and toggles; and
// the reading and cleaning of canvas commands.
#include "domain/records.h"

#include <lua.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvell::plugins::widget_deser {

inline constexpr std::uint64_t kMaxNodes = 5000;
inline constexpr std::uint64_t kMaxTextBytes = 1048576;
inline constexpr std::uint64_t kMaxImageBytes = 33554432;
inline constexpr std::uint64_t kMaxImageData = 8388608;  // one image's data
inline constexpr unsigned kMaxDepth = 64;
inline constexpr std::size_t kMaxCanvasCommands = 2000;

// Callback key -> registry reference of a Lua function of the machine.
using CallbackMap = std::unordered_map<std::string, int>;

// Releases every reference of the map and empties it. Does not allocate.
void release(lua_State* L, CallbackMap& callbacks);

// Allowances of one query request, shared by every entry converted for it.
// The Lua readers must run inside a protected call (they allocate); they
// report conversion failures as values and raise only on memory errors.
struct WidgetBudget {
  std::optional<std::string> unknown_icon;  // first unknown icon name, cleaned
  std::uint64_t nodes_left = kMaxNodes;
  std::uint64_t text_left = kMaxTextBytes;
  std::uint64_t image_left = kMaxImageBytes;

  std::expected<void, std::string> node();
  std::expected<void, std::string> text(std::uint64_t bytes);
  std::expected<void, std::string> image(std::uint64_t bytes);

  // The value at `index` as text (strings charged, numbers free).
  std::expected<std::string, std::string> string(lua_State* L, int index);
  // The required text field `key` of the table at `table`.
  std::expected<std::string, std::string> field(lua_State* L, int table, const char* key);
  // The optional text of the table's `color` field.
  std::expected<std::optional<std::string>, std::string> opt_field(lua_State* L, int table);
  // The texts of the list at `list` (one node each).
  std::expected<std::vector<std::string>, std::string> strings(lua_State* L, int list);
  // Lenient text for result entries: only the text charge can fail.
  std::expected<std::optional<std::string>, std::string> row_text(lua_State* L, int table, const char* key);
  // An icon by name; an unknown name gives none and is recorded once.
  std::expected<std::optional<domain::Icon>, std::string> icon_field(lua_State* L, int table, const char* key);
};

// Converts the widget tree at `index`. On error (an error raised by a
// metamethod included) nothing stays registered. The caller owns the
// returned references (release them when done). Call inside a protected call.
std::expected<std::pair<domain::PluginWidget, CallbackMap>, std::string> convert(lua_State* L,
                                                                                  std::string_view plugin,
                                                                                  int index,
                                                                                  WidgetBudget& budget);

// One value of the tree at `depth`; its callbacks are added to `callbacks`.
// Must run inside a protected call.
std::expected<domain::PluginWidget, std::string> walk(lua_State* L, std::string_view plugin, int index,
                                                      CallbackMap& callbacks, WidgetBudget& budget,
                                                      unsigned depth);

// Reads one element of a canvas's `commands` list ("deserialize error: "
// messages) straight off the stack: a command with more entries than any
// form takes is refused unread, tables nested in it cost budget nodes, and
// its texts are copied only once they fit the text budget (which
// sanitize_canvas_cmd charges). Must run inside a protected call.
std::expected<domain::CanvasCmd, std::string> read_canvas_cmd(lua_State* L, int index, WidgetBudget& budget);
// Charges the command's texts and brings every number into range.
std::expected<domain::CanvasCmd, std::string> sanitize_canvas_cmd(domain::CanvasCmd cmd, WidgetBudget& budget);
// Refuses a value that is not finite; clamps the rest into [min, max].
std::expected<float, std::string> canvas_num(std::string_view name, float value, float min, float max);

// The path to keep, checked against the machine's ImageScope.
std::expected<std::string, std::string> vet_image_path(lua_State* L, std::string_view path);

}  // namespace tarvell::plugins::widget_deser
