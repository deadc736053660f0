-- The user's key bindings from the launcher: the overrides of keys.toml, the
-- defaults, a lint of the effective keymap, and confirmations that bind,
-- unbind and remove. List rows only rewrite the query, so a stray Enter
-- never changes a file.
local T = tarvell

local HINT = "keys set <keys> = <action> \u{b7} keys unbind <keys> \u{b7} keys remove <keys>"
local SAVE_HINT = "enter to save \u{b7} applies in seconds"
local ARROW = "\u{2192}  "

local function hint_row()
  return { id = "keys:hint", score = 0.1, keep_open = true,
           widget = T.label({ text = HINT .. "  \u{b7}  applies in seconds", muted = true }) }
end

local function overrides(filter)
  local needle = T.str.trim(filter or "")
  local rows = {}
  for _, b in ipairs(T.keys.list()) do
    local seq = b.sequence
    rows[#rows + 1] = T.item({
      id = "keys:" .. seq, score = 0.8, keep_open = true, title = seq, subtitle = ARROW .. b.action,
      actions = {
        { label = "Remove override (restore default)\u{2026}", query = "keys remove " .. seq },
        { label = "Change binding\u{2026}", query = "keys set " .. seq .. " = " },
        { label = "Disable key (bind to none)\u{2026}", query = "keys unbind " .. seq },
      },
    })
  end
  local out = T.list(rows, needle)
  if #out == 0 then
    out[1] = T.empty(needle == "" and "No keybinding overrides in keys.toml"
                     or "No overrides matching '" .. needle .. "'")
  end
  out[#out + 1] = hint_row()
  return out
end

local function defaults(filter)
  local rows = {}
  for _, b in ipairs(T.keys.defaults()) do
    local seq = b.sequence
    rows[#rows + 1] = T.item({
      id = "keys:default:" .. seq, score = 0.8, keep_open = true, title = seq,
      subtitle = ARROW .. b.action .. "  (default)",
      actions = {
        { label = "Override\u{2026}", query = "keys set " .. seq .. " = " },
        { label = "Disable\u{2026}", query = "keys unbind " .. seq },
      },
    })
  end
  local out = T.list(rows, T.str.trim(filter), { empty = "No defaults matching '%s'" })
  out[#out + 1] = hint_row()
  return out
end

-- "none" and every word of every default action, chains split at "|".
local function known_actions()
  local known = { none = true }
  for _, b in ipairs(T.keys.defaults()) do
    for word in b.action:gmatch("[^|%s]+") do known[word] = true end
  end
  return known
end

local function bind_confirm(seq, action)
  local hint = SAVE_HINT
  if action:sub(1, 7) ~= "plugin:" and not known_actions()[action] then
    hint = "not an action in the default keymap \u{b7} " .. hint
  end
  return { T.confirm({
    id = "keys:set", keep_open = true, title = "Bind  " .. seq .. "  " .. ARROW .. action, hint = hint,
    label = "Save binding", invoke = function() T.keys.set(seq, action) end,
  }) }
end

local function missing_part(rest)
  local shown
  if rest == "" then
    shown = "<keys> = <action>"
  elseif rest:find("=", 1, true) then
    shown = rest .. " <action>"
  else
    shown = rest .. " = <action>"
  end
  return { T.item({ id = "keys:set", score = 1.0, keep_open = true, title = "keys set " .. shown,
                    subtitle = "e.g. keys set ctrl-r = paste \u{b7} actions: keys defaults" }) }
end

local function unbind_confirm(seq)
  seq = T.str.trim(seq)
  return { T.confirm({
    id = "keys:unbind", keep_open = true, title = "Disable  " .. seq .. "  (bind to none)", hint = SAVE_HINT,
    invoke = function() T.keys.set(seq, "none") end,
  }) }
end

local function remove_confirm(seq)
  seq = T.str.trim(seq)
  return { T.confirm({
    id = "keys:remove", keep_open = true, title = "Remove override on  " .. seq, hint = SAVE_HINT,
    invoke = function() T.keys.remove(seq) end,
  }) }
end

-- The defaults with the user's bindings laid over them; "none" unbinds.
local function effective_keymap()
  local map = {}
  for _, b in ipairs(T.keys.defaults()) do map[b.sequence] = b.action end
  for _, b in ipairs(T.keys.list()) do
    if b.action == "none" then map[b.sequence] = nil else map[b.sequence] = b.action end
  end
  return map
end

local function doctor()
  local map = effective_keymap()
  local issues = {}
  for seq, action in pairs(map) do
    local first = seq:match("^(%S*)")
    -- The number keys of the action menu still type while no menu is open.
    if #first == 1 and first:match("^[%w%p]$") and not action:match("^menu_item_%d+$") then
      issues[#issues + 1] = string.format("'%s' = %s shadows typing the character '%s'", seq, action, first)
    end
    if seq:find("^%S+%s+%S") and map[first] ~= nil then
      issues[#issues + 1] = string.format("chord '%s' shadows direct binding '%s' = %s", seq, first, map[first])
    end
  end
  table.sort(issues)
  if #issues == 0 then
    return { { id = "keys:doctor:ok", icon = "check-circle", score = 1.0, keep_open = true,
               widget = T.label({ text = "Keymap is healthy \u{2014} no shadowed bindings", bold = true }) } }
  end
  local out = {}
  for i, issue in ipairs(issues) do
    out[i] = { id = "keys:doctor:" .. i, icon = "exclamation-triangle", score = 1.0 - i * 0.001, keep_open = true,
               widget = T.label({ text = issue }) }
  end
  return out
end

T.query = T.route({
  { "^doctor%s*$", doctor },
  { "^defaults%s*(.*)$", defaults },
  { "^set%s+(%S.-)%s*=%s*(%S+)$", bind_confirm },
  { "^set%f[%s%z]%s*(.*)$", missing_part },
  { "^unbind%s+(.+)$", unbind_confirm },
  { "^remove%s+(.+)$", remove_confirm },
  default = overrides,
})
