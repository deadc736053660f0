/*
 * Turns a shared pasteboard into Lua closures that put text on it or read text from it. Each push
 * function packs its arguments into a box that becomes the closure's single upvalue, and the C
 * function fetches that box again on every call.
 */
#include "plugins/clipboard_api.h"

#include "base/log.h"
#include "base/log_limit.h"
#include "plugins/lua_args.h"
#include "plugins/lua_machine.h"

namespace tarvell::plugins::clipboard_api {

namespace {

constexpr std::string_view kLogTarget = "tarvell_plugins::clipboard";

struct BoardBox {
  std::shared_ptr<Pasteboard> board;
  std::string plugin;
};

int copy(lua_State* L) {
  auto& box = lua_args::upvalue_box<BoardBox>(L);
  std::string text = lua_args::arg_text(L, 1);
  // A null board becomes an error value here, so both kinds of failure share the warning below and
  // give Lua false.
  auto done = box.board ? box.board->copy(text) : std::unexpected(std::string("no pasteboard"));
  if (!done) {
    log::plugin_warn(box.plugin, kLogTarget, "tarvell.clipboard.copy failed",
                     {{"plugin", box.plugin}, {"error", done.error()}});
  }
  lua_pushboolean(L, done.has_value());
  return 1;
}

int get(lua_State* L) {
  auto& box = lua_args::upvalue_box<BoardBox>(L);
  std::optional<std::string> text = box.board ? box.board->get() : std::nullopt;
  if (text) {
    // The explicit length keeps text with embedded zero bytes whole.
    lua_pushlstring(L, text->data(), text->size());
  } else {
    lua_pushnil(L);
  }
  return 1;
}

void push(lua_State* L, std::shared_ptr<Pasteboard> board, lua_CFunction fn, std::string plugin = {}) {
  // The box has to be on top of the stack, where lua_pushcclosure pops it as upvalue 1.
  lua_args::push_box(L, BoardBox{std::move(board), std::move(plugin)});
  lua_pushcclosure(L, fn, 1);
}

}  // namespace

void push_copy(lua_State* L, std::string plugin, std::shared_ptr<Pasteboard> board) {
  push(L, std::move(board), &cfunction<copy>, std::move(plugin));
}
void push_get(lua_State* L, std::shared_ptr<Pasteboard> board) { push(L, std::move(board), &cfunction<get>); }

}  // namespace tarvell::plugins::clipboard_api
