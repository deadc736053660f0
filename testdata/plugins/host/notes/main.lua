-- Answers every query with one row, and keeps the list of texts it ran so a
-- test can tell which queries reached the Lua code. The text "block" waits
-- until the test sets the store key "release".
tarvell.query = function(text)
  local seen = tarvell.store.get_raw("seen")
  tarvell.store.set_raw("seen", (seen and (seen .. ",") or "") .. text)
  if text == "block" then
    tarvell.store.set_raw("blocking", "1")
    while tarvell.store.get_raw("release") == nil do end
  end
  return { { id = "notes:echo", widget = { __kind = "label", text = "note: " .. text } } }
end
