-- Google Chrome: plainly, in a new or incognito window, as one of its
-- profiles, or at a typed address. The profiles come from the browser's own
-- "Local State" file and are kept until reload_profiles. On Linux that file
-- is Chrome's, or Chromium's where Chrome has none, and the browser it came
-- from is started through its desktop entry.
local APP = "Google Chrome"

-- The browsers in the order they are looked for: the file id of their
-- desktop entry and the folder that holds their "Local State" (the manifest
-- grants only these).
local BROWSERS = {
  { entry = "google-chrome.desktop", dir = "~/.config/google-chrome" },
  { entry = "chromium.desktop", dir = "~/.config/chromium" },
}

-- The profiles of one "Local State" text; nil when it holds no list.
local function parse_profiles(text)
  local doc = tarvell.json.parse(text)
  local info = type(doc) == "table" and type(doc.profile) == "table" and doc.profile.info_cache
  if type(info) ~= "table" then return nil end
  local list = {}
  for dir, entry in pairs(info) do
    if type(dir) == "string" then
      -- A damaged entry (a numeric name, say) shows its folder name instead.
      local name = type(entry) == "table" and type(entry.name) == "string" and entry.name or dir
      list[#list + 1] = { dir = dir, name = name, key = name:lower() }
    end
  end
  table.sort(list, function(a, b)
    if a.key ~= b.key then return a.key < b.key end
    return a.dir < b.dir
  end)
  return list
end

-- { entry = desktop entry, list = profiles } of the first browser whose file
-- reads; nil when none does, so the cache tries again next time.
local function read_profiles()
  for _, b in ipairs(BROWSERS) do
    local text = tarvell.fs.read(b.dir .. "/Local State")
    if text ~= nil then
      local list = parse_profiles(text)
      if list ~= nil then return { entry = b.entry, list = list } end
    end
  end
  return nil
end

local profiles = tarvell.cache(nil, read_profiles)

tarvell.commands = { reload_profiles = function() profiles.clear() end }

local function row(spec, launch)
  spec.action = { label = spec.title, invoke = launch }
  return tarvell.item(spec)
end

local function window_row(entry, id, icon, title, subtitle, keywords, args)
  return row({ id = id, icon = icon, title = title, subtitle = subtitle, keywords = keywords },
             function() tarvell.launch.app(entry, args) end)
end

local function profile_row(entry, p, n)
  return window_row(entry, "chrome:profile:" .. p.dir, "user-circle", "New Window as " .. p.name,
                    string.format("ch %d · %s", n, p.dir), p.name .. " profile",
                    { "--profile-directory=" .. p.dir, "--new-window" })
end

local function looks_like_address(text)
  if text:find("://", 1, true) then return true end
  return text:find(".", 1, true) ~= nil and text:find("%s") == nil
end

function tarvell.query(q)
  local text = tarvell.str.trim(q or "")
  local found = profiles()
  local entry = found and found.entry or BROWSERS[1].entry
  if text ~= "" and looks_like_address(text) then
    local address = text:find("://", 1, true) and text or ("https://" .. text)
    return { row({ id = "chrome:url", icon = "link", title = "Open " .. address, subtitle = "in " .. APP },
                 function() tarvell.launch.open(entry, address) end) }
  end
  local list = found and found.list or {}
  local n = text:match("^%d+$") and tonumber(text)
  if n ~= nil and list[n] ~= nil then return { profile_row(entry, list[n], n) } end
  local rows = {}
  for i, p in ipairs(list) do rows[i] = profile_row(entry, p, i) end
  rows[#rows + 1] = row({ id = "chrome:open", icon = "globe-alt", title = "Open " .. APP,
                          subtitle = "bring it to the front", keywords = "open chrome" },
                        function() tarvell.launch.app(entry) end)
  rows[#rows + 1] = window_row(entry, "chrome:window", "window", "New Window", "last used profile", "new window",
                               { "--new-window" })
  rows[#rows + 1] = window_row(entry, "chrome:incognito", "eye-slash", "New Incognito Window", "private browsing",
                               "new incognito window", { "--incognito" })
  -- Rows filter on their keywords alone, so "new window" leaves the profiles out.
  return tarvell.list(rows, text, { empty = "No Chrome actions match '%s'" })
end
