-- What is pinned to the home view and what can be: a plugin name pins that
-- plugin's home rows, "plugin:query" pins one call of it.
local T = tarvell

local function pinned_list()
  local v = T.config.get("home.pinned")
  if type(v) ~= "table" then return {} end
  return v
end

-- The plugin and the query of an entry; an empty query counts as none.
local function split(entry)
  local colon = entry:find(":", 1, true)
  if colon == nil then return T.str.trim(entry), nil end
  local query = T.str.trim(entry:sub(colon + 1))
  return T.str.trim(entry:sub(1, colon - 1)), query ~= "" and query or nil
end

local function toggle(entry)
  local list, kept, found = pinned_list(), {}, false
  for i = 1, table.maxn(list) do
    local e = list[i]
    -- A nested array has no place in the list and could not be written back.
    if e == entry then found = true elseif e ~= nil and type(e) ~= "table" then kept[#kept + 1] = e end
  end
  if not found then kept[#kept + 1] = entry end
  T.config.set("home.pinned", kept)
end

local function pin_row(entry, pinned, installed)
  local plugin, query = split(entry)
  local subtitle
  if not installed[plugin] then
    subtitle = "not installed"
  elseif query ~= nil then
    subtitle = plugin .. " \u{b7} re-runs on every summon"
  elseif pinned then
    subtitle = "on the home view"
  end
  return T.item({
    id = "pin:" .. entry, icon = pinned and "pin" or "puzzle-piece", keep_open = true,
    title = query or plugin, subtitle = subtitle, keywords = entry,
    action = { label = pinned and ("Unpin " .. entry) or ("Pin " .. entry .. " to home"),
               invoke = function() toggle(entry) end },
  })
end

function T.query(q)
  local list = pinned_list()
  local pinned, installed, names = {}, {}, T.plugins()
  for i = 1, table.maxn(list) do
    if type(list[i]) == "string" then pinned[list[i]] = true end
  end
  for _, name in ipairs(names) do installed[name] = true end

  local text = T.str.trim(q or "")
  local plugin, query = split(text)
  if query ~= nil and installed[plugin] then
    local entry = plugin .. ":" .. query
    return { pin_row(entry, pinned[entry] == true, installed) }
  end

  -- Every pin first, even one whose plugin is gone, so it can be unpinned.
  local entries, listed = {}, {}
  for i = 1, table.maxn(list) do
    local e = list[i]
    if type(e) == "string" and not listed[e] then
      listed[e] = true
      entries[#entries + 1] = { entry = e, pinned = true }
    end
  end
  for _, name in ipairs(names) do
    if not listed[name] then
      listed[name] = true
      entries[#entries + 1] = { entry = name, pinned = false }
    end
  end
  local out = T.list(entries, text, {
    empty = "No plugin matches '%s'",
    item = function(e) return pin_row(e.entry, e.pinned, installed) end,
  })
  if text == "" then
    out[#out + 1] = T.item({ id = "pin:hint", icon = "information-circle", score = 0.01, keep_open = true,
                             bold = false, title = "pin <plugin>:<query> pins one answer",
                             subtitle = "or press Tab on any plugin result" })
  end
  return out
end
