#include "plugins/clipboard_api.h"

#include "base/log.h"
#include "plugins/lua_args.h"
#include "plugins/lua_machine.h"

namespace tarvell::plugins::clipboard_api {

namespace {

constexpr std::string_view kLogTarget = "tarvell_plugins::clipboard";

struct BoardBox {
  std::shared_ptr<Pasteboard> board;
};

int copy(lua_State* L) {
  auto& box = lua_args::upvalue_box<BoardBox>(L);
  std::string text = lua_args::arg_text(L, 1);
  auto done = box.board ? box.board->copy(text) : std::unexpected(std::string("no pasteboard"));
  if (!done) log::warn(kLogTarget, "tarvell.clipboard.copy failed", {{"error", done.error()}});
  lua_pushboolean(L, done.has_value());
  return 1;
}

int get(lua_State* L) {
  auto& box = lua_args::upvalue_box<BoardBox>(L);
  std::optional<std::string> text = box.board ? box.board->get() : std::nullopt;
  if (text) {
    lua_pushlstring(L, text->data(), text->size());
  } else {
    lua_pushnil(L);
  }
  return 1;
}

void push(lua_State* L, std::shared_ptr<Pasteboard> board, lua_CFunction fn) {
  lua_args::push_box(L, BoardBox{std::move(board)});
  lua_pushcclosure(L, fn, 1);
}

}  // namespace

void push_copy(lua_State* L, std::shared_ptr<Pasteboard> board) { push(L, std::move(board), &cfunction<copy>); }
void push_get(lua_State* L, std::shared_ptr<Pasteboard> board) { push(L, std::move(board), &cfunction<get>); }

}  // namespace tarvell::plugins::clipboard_api
