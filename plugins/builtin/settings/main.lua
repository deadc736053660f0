-- tarvell's settings screen: every config.toml value a user is meant to
-- change, read afresh at each query. Nothing is written without an explicit
-- action (a toggle, a button, or Enter on a confirmation).
local T = tarvell

local MINUS = "\u{2212}"
local SAVE_HINT = "enter to save \u{b7} applies in seconds"

-- In the order of the main view; place i gives the score 1.0 - i * 0.001.
local SCALARS = {
  { key = "home.show_recents", label = "Show most-used apps on empty query", kind = "bool", default = true },
  { key = "home.count", label = "Most-used apps to show", kind = "int", default = 8, min = 0, max = 50 },
  { key = "startup.launch_at_login", label = "Launch at login", kind = "bool", default = false },
  { key = "hotkey.summon", label = "Summon shortcut", kind = "string", default = "ctrl+space", capture = true },
  { key = "index.max_depth", label = "File index max depth", kind = "int", default = 6, min = 1, max = 30 },
}

-- Place i gives the main-view row the score 0.7 - i * 0.01.
local LISTS = {
  { word = "paths", key = "index.paths", label = "File scan folders", folders = true },
  { word = "apps", key = "index.app_paths", label = "Application folders", folders = true, empty_means_defaults = true },
  { word = "types", key = "index.extensions", label = "Indexed file types", extensions = true,
    empty_means_defaults = true },
  { word = "ignore", key = "index.ignore_dirs", label = "Ignored folders", empty_means_defaults = true },
  { word = "pinned", key = "home.pinned", label = "Pinned plugins" },
}

local SCALAR_BY_KEY, LIST_BY_WORD = {}, {}
for _, s in ipairs(SCALARS) do
  s.min = s.min or 0
  s.max = s.max or 9999
  SCALAR_BY_KEY[s.key] = s
end
for _, l in ipairs(LISTS) do LIST_BY_WORD[l.word] = l end

local function muted(text) return T.label({ text = text, muted = true }) end

-- ---------------------------------------------------------------- values
local function coerce_int(s, v)
  return T.num.parse(v, { integer = true, min = s.min, max = s.max, default = s.default })
end

local function write_int(s, v) T.config.set(s.key, coerce_int(s, v)) end

local function read_int(s) return T.config.get_int(s.key, s.default) end

-- The list's texts and whether config.toml holds it; an unwritten list is
-- its effective defaults.
local function read_list(l)
  local v = T.config.get(l.key)
  if type(v) == "table" then
    local out = {}
    for i = 1, table.maxn(v) do
      if type(v[i]) == "string" then out[#out + 1] = v[i] end
    end
    return out, true
  end
  local out = {}
  for _, e in ipairs(T.config.default(l.key) or {}) do out[#out + 1] = e end
  return out, false
end

local function contains(list, value)
  for _, e in ipairs(list) do
    if e == value then return true end
  end
  return false
end

local function remove_entry(l, value)
  local list = read_list(l)
  local kept = {}
  for _, e in ipairs(list) do
    if e ~= value then kept[#kept + 1] = e end
  end
  T.config.set(l.key, kept)
end

local function add_entry(l, value)
  local list = read_list(l)
  if contains(list, value) then return end
  list[#list + 1] = value
  T.config.set(l.key, list)
end

local function add_picked(l, folders)
  local list = read_list(l)
  for _, f in ipairs(folders or {}) do
    if type(f) == "string" and not contains(list, f) then list[#list + 1] = f end
  end
  T.config.set(l.key, list)
end

-- ---------------------------------------------------------------- main view
local function bool_row(i, s)
  local on = T.config.get_bool(s.key, s.default)
  return {
    id = "setting:" .. s.key, score = 1.0 - i * 0.001, keep_open = true,
    keywords = s.label .. " " .. s.key,
    widget = T.row({
      T.label({ text = s.label }),
      T.toggle({ label = "", value = on, on_change = function(v) T.config.set(s.key, v == true) end }),
    }),
    actions = { {
      label = on and "Turn off" or "Turn on",
      invoke = function() T.config.set(s.key, not T.config.get_bool(s.key, s.default)) end,
    } },
  }
end

local function int_row(i, s)
  local value = read_int(s)
  return {
    id = "setting:" .. s.key, score = 1.0 - i * 0.001, keep_open = true,
    keywords = s.label .. " " .. s.key,
    widget = T.row({
      T.label({ text = s.label }),
      T.button({ label = MINUS, on_click = function() write_int(s, read_int(s) - 1) end }),
      T.label({ text = "  " .. T.num.format(value) .. "  ", bold = true }),
      T.button({ label = "+", on_click = function() write_int(s, read_int(s) + 1) end }),
    }),
    actions = { {
      -- Wraps past the upper bound, so the keyboard alone reaches every value.
      label = "Increase " .. s.label:lower(),
      invoke = function()
        local v = read_int(s) + 1
        if v > s.max then v = s.min end
        write_int(s, v)
      end,
    } },
  }
end

-- A shortcut text as the keys are named on this desktop: "ctrl+space" reads
-- "Ctrl+Space", and the command key of the stored text is Super.
local KEY_WORDS = {
  ctrl = "Ctrl", control = "Ctrl", alt = "Alt", option = "Alt", shift = "Shift",
  cmd = "Super", command = "Super", super = "Super", meta = "Super",
}
local function shortcut_text(text)
  local words = {}
  for word in text:gmatch("[^+]+") do
    word = T.str.trim(word)
    local lower = word:lower()
    words[#words + 1] = KEY_WORDS[lower] or (word:sub(1, 1):upper() .. word:sub(2))
  end
  return table.concat(words, "+")
end

local function string_row(i, s)
  local value = T.config.get_string(s.key, s.default)
  if s.capture and value ~= "" then value = shortcut_text(value) end
  local hint = "settings set " .. s.key .. " = <value>"
  if s.capture then hint = "enter to record \u{b7} " .. hint end
  local action
  if s.capture then
    action = { label = "Record " .. s.label:lower(),
               capture_shortcut = function(text) T.config.set(s.key, text) end }
  end
  return T.item({
    id = "setting:" .. s.key, score = 1.0 - i * 0.001, keep_open = true, bold = false,
    title = s.label, subtitle = (value ~= "" and value or "not set") .. "   \u{b7}   " .. hint,
    keywords = s.label .. " " .. s.key, action = action,
  })
end

local ROW_OF_KIND = { bool = bool_row, int = int_row, string = string_row }

local function list_row(i, l)
  local entries, written = read_list(l)
  local value = T.num.format(#entries) .. (l.folders and " folders" or " entries")
  if not written then value = value .. " (defaults)" end
  return T.nav({
    id = "settings:" .. l.word .. ":nav", score = 0.7 - i * 0.01, title = l.label, value = value,
    query = "settings " .. l.word, keywords = l.label .. " " .. l.word,
  })
end

local function main_view(filter)
  local rows = {
    T.nav({ id = "settings:theme:nav", score = 1.0, title = "Theme",
            value = T.config.get_string("appearance.theme", "dark"), query = "settings theme",
            keywords = "theme appearance" }),
  }
  for i, s in ipairs(SCALARS) do rows[#rows + 1] = ROW_OF_KIND[s.kind](i, s) end
  for i, l in ipairs(LISTS) do rows[#rows + 1] = list_row(i, l) end
  return T.list(rows, filter, { empty = "No setting matches '%s'" })
end

-- ---------------------------------------------------------------- list cards
local function back_row(score)
  return T.nav({ id = "settings:back", score = score, title = "Settings", query = "settings ", back = true })
end

local function card(l)
  local entries, written = read_list(l)
  local children = { T.label({ text = l.label .. (written and "" or " (defaults)"), bold = true }) }
  for _, e in ipairs(entries) do
    children[#children + 1] = T.row({
      T.button({ label = MINUS, on_click = function() remove_entry(l, e) end }),
      T.label({ text = e }),
    })
  end
  if #entries == 0 then
    local text = "Empty"
    if l.empty_means_defaults then
      text = "Empty \u{2014} using built-in defaults"
    elseif l.folders then
      text = "Empty \u{2014} nothing indexed"
    end
    children[#children + 1] = muted(text)
  end
  local pick = function(folders) add_picked(l, folders) end
  local actions
  if l.folders then
    children[#children + 1] = T.row({
      T.button({ label = "+ Add folder\u{2026}", pick_folders = pick }),
      muted("or: settings " .. l.word .. " add <path> \u{b7} applies in seconds"),
    })
    -- Enter right after drilling in opens the picker.
    actions = { { label = "Add folder (opens picker)\u{2026}", pick_folders = pick } }
  else
    children[#children + 1] = muted("add with: settings " .. l.word .. " add <value> \u{b7} applies in seconds")
  end
  -- The back row stands below, so the card stays the selected row.
  return {
    { id = "settings:" .. l.word .. ":card", score = 1.0, keep_open = true, widget = T.column(children),
      actions = actions },
    back_row(0.5),
  }
end

local function add_confirm(l, value)
  value = T.str.trim(value)
  if l.extensions then value = (value:gsub("^%.", "")):lower() end
  if value == "" then return { T.empty("Nothing to add") } end
  if l.folders and not (value == "~" or value:sub(1, 2) == "~/" or value:sub(1, 1) == "/") then
    return { {
      id = "settings:add:invalid", score = 1.0, keep_open = true,
      widget = muted("Paths must start with ~/ or / \u{2014} got '" .. value .. "'"),
    } }
  end
  return { T.confirm({
    id = "settings:add", keep_open = true, title = "Add  " .. value .. "  to " .. l.label:lower(),
    hint = SAVE_HINT, label = "Add " .. value, invoke = function() add_entry(l, value) end,
  }) }
end

-- ---------------------------------------------------------------- set, theme
local function set_confirm(key, raw)
  local s = SCALAR_BY_KEY[key]
  if s == nil then return { T.empty("Unknown setting '" .. key .. "' \u{2014} see the settings list") } end
  local text = T.str.trim(raw)
  local value = text
  if s.kind == "int" then
    value = coerce_int(s, text)
  elseif s.kind == "bool" then
    local w = text:lower()
    value = w == "true" or w == "on" or w == "yes" or w == "1"
  end
  return { T.confirm({
    id = "settings:set", keep_open = true, title = "Set  " .. key .. "  =  " .. tostring(value),
    hint = SAVE_HINT, label = "Save", invoke = function() T.config.set(key, value) end,
  }) }
end

local function theme_picker(filter)
  local active = T.config.get_string("appearance.theme", "dark")
  local out = T.list(T.themes(), filter, {
    empty = "No theme matches '%s'",
    item = function(name)
      return T.item({
        id = "settings:theme:" .. name, keep_open = true, title = name,
        subtitle = name == active and "active" or nil, keywords = name,
        action = { label = (name == active and "Keep " or "Switch to ") .. name,
                   invoke = function() T.config.set("appearance.theme", name) end },
      })
    end,
  })
  out[#out + 1] = back_row(0.01)
  return out
end

T.query = T.route({
  { "^set%s+([%w%._]+)%s*=%s*(.*)$", set_confirm },
  { "^theme%s*(.*)$", theme_picker },
  { "^(%a+)%s+add%s+(.+)$", function(word, value)
    local l = LIST_BY_WORD[word]
    if l == nil then return { T.empty("Unknown list '" .. word .. "'") } end
    return add_confirm(l, value)
  end },
  { "^add%s+(.+)$", function(value) return add_confirm(LISTS[1], value) end },
  { "^(%a+)%s*$", function(word)
    local l = LIST_BY_WORD[word]
    if l ~= nil then return card(l) end
    return main_view(word)
  end },
  default = main_view,
})
