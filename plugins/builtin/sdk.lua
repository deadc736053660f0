-- tarvell-sdk: runs in every plugin machine after the API table is installed
-- and before the plugin's main.lua. Pure Lua over the API table: it grants
-- nothing. At load time it calls no function a permission could deny.
local t = tarvell
local type, tostring, tonumber, ipairs, pairs, pcall, error, unpack = type, tostring, tonumber, ipairs, pairs, pcall, error, unpack
local floor, huge = math.floor, math.huge
local sfind, slower, sformat, smatch = string.find, string.lower, string.format, string.match

-- The locale formatter is reached only through num.format.
local format_number = t.__format_number
t.__format_number = nil

-- ---------------------------------------------------------------- text, numbers
t.str = t.str or {}
function t.str.trim(s)
  return (smatch(s, "^%s*(.-)%s*$"))
end
function t.str.has(hay, needle)
  if needle == nil or needle == "" then return true end
  return sfind(slower(hay), slower(needle), 1, true) ~= nil
end

t.num = t.num or {}
local function finite(n)
  return type(n) == "number" and n == n and n ~= huge and n ~= -huge
end
t.num.finite = finite
function t.num.parse(v, opts)
  opts = opts or {}
  local n = tonumber(v)
  if not finite(n) then return opts.default end
  if opts.integer then n = floor(n) end
  if opts.min ~= nil and n < opts.min then n = opts.min end
  if opts.max ~= nil and n > opts.max then n = opts.max end
  return n
end
function t.num.format(n, opts)
  if not finite(n) then return tostring(n) end
  return format_number(n, opts)
end

-- ---------------------------------------------------------------- rows
local function muted(text) return t.label({ text = text, muted = true }) end

function t.item(spec)
  local widget = spec.widget
  if widget == nil then
    local cells = { t.label({ text = spec.title or "", bold = spec.bold ~= false }) }
    if spec.subtitle ~= nil then cells[#cells + 1] = muted(spec.subtitle) end
    widget = t.row(cells)
  end
  local actions = spec.actions
  if actions == nil and spec.action ~= nil then actions = { spec.action } end
  return {
    id = spec.id, score = spec.score, keep_open = spec.keep_open, icon = spec.icon,
    widget = widget, actions = actions,
    title = spec.title, subtitle = spec.subtitle, keywords = spec.keywords,
  }
end

function t.nav(spec)
  local title = spec.title or ""
  local back = spec.back
  local cells = { t.label({ text = back and ("\u{2039}  " .. title) or title, bold = not back }) }
  if not back then
    local tail = {}
    if spec.value ~= nil then tail[#tail + 1] = muted(spec.value) end
    tail[#tail + 1] = muted("\u{203a}")
    cells[#cells + 1] = t.row(tail)
  end
  local outer = t.row(cells)
  outer.spread = true
  return {
    id = spec.id or ("nav:" .. (spec.query or title)),
    score = spec.score, keep_open = true, icon = spec.icon, widget = outer,
    actions = { { label = (back and "Back to " or "Open ") .. title, query = spec.query } },
    title = title, subtitle = spec.value, keywords = spec.keywords,
  }
end

function t.empty(text)
  return { id = "empty", score = 0.5, keep_open = true, widget = muted(text) }
end

function t.list(entries, q, opts)
  opts = opts or {}
  local needle = t.str.trim(q or "")
  local out = {}
  for i, entry in ipairs(entries) do
    local it = entry
    if opts.item then it = opts.item(entry, i) end
    if it ~= nil then
      local filter = it.keywords or ((it.title or "") .. " " .. (it.subtitle or ""))
      if t.str.has(filter, needle) then
        out[#out + 1] = it
        if it.score == nil then it.score = 1.0 - #out * 0.001 end
      end
    end
  end
  if #out == 0 and opts.empty ~= nil then
    local text = opts.empty
    -- The needle is an argument, never part of the format or a pattern.
    if sfind(text, "%s", 1, true) then text = sformat(text, needle) end
    out[1] = t.empty(text)
  end
  return out
end

function t.route(routes)
  return function(q)
    local text = t.str.trim(q or "")
    for _, pair in ipairs(routes) do
      local caps = { smatch(text, pair[1]) }
      if caps[1] ~= nil then return pair[2](unpack(caps)) end
    end
    if routes.default then return routes.default(q) end
    return {}
  end
end

function t.confirm(spec)
  return t.item({
    id = spec.id or "confirm", score = spec.score or 1.0, keep_open = spec.keep_open, icon = spec.icon,
    title = spec.title, subtitle = spec.hint,
    action = { label = spec.label or spec.title, invoke = spec.invoke, pick_folders = spec.pick_folders,
               capture_shortcut = spec.capture_shortcut },
  })
end

function t.copy(value, label)
  local text = tostring(value)
  return { label = label or ("Copy " .. text), invoke = function() t.clipboard.copy(text) end }
end

function t.answer(spec)
  local cells = { muted(tostring(spec.question) .. " ="), t.label({ text = spec.answer, bold = true }) }
  for _, w in ipairs(spec.cells or {}) do cells[#cells + 1] = w end
  local copy = spec.copy
  if copy == nil then copy = spec.answer end
  local actions = {
    t.copy(copy, "Copy " .. tostring(spec.answer)),
    t.copy(tostring(spec.question) .. " = " .. tostring(spec.answer)),
  }
  for _, a in ipairs(spec.actions or {}) do actions[#actions + 1] = a end
  return t.item({ id = spec.id, icon = spec.icon, keep_open = spec.keep_open, score = spec.score or 1.0,
                  widget = t.row(cells), actions = actions })
end

function t.markdown(m)
  local out = {}
  for k, v in pairs(m) do out[k] = v end
  out.__kind = "markdown"
  return out
end

-- ---------------------------------------------------------------- store
-- Values sit in an envelope {"v": value}, so a stored false or {} differs from unset.
function t.store.get(key)
  local raw = t.store.get_raw(key)
  if raw == nil then return nil end
  local doc = t.json.parse(raw)
  if type(doc) ~= "table" then return nil end
  return doc.v
end
function t.store.set(key, value)
  return t.store.set_raw(key, t.json.stringify({ v = value }))
end

-- ---------------------------------------------------------------- cache
function t.cache(a, b)
  local spec = a
  if type(a) ~= "table" then spec = { fresh = a, load = b } end
  local load, fresh, retry, key, valid = spec.load, spec.fresh, spec.retry or 0, spec.store, spec.valid
  local value, fetched, err, failed, stale
  local store_read = key == nil

  local function read_store()
    if store_read then return end
    store_read = true
    local rec = t.store.get(key)
    if type(rec) == "table" and rec.value ~= nil and finite(rec.at) and (valid == nil or valid(rec.value)) then
      value, fetched = rec.value, rec.at
    end
  end

  local c = {}
  setmetatable(c, { __call = function(_, force)
    read_store()
    local now = t.now()
    if value ~= nil and not force and not stale then
      if fresh == nil or fresh <= 0 then return value end
      local age = now - fetched
      if age >= 0 and age < fresh then return value end
    end
    if failed ~= nil and not force and now - failed < retry then return value, err end
    local got, why = load(value)
    if got ~= nil then
      value, fetched, err, failed, stale = got, now, nil, nil, false
      if key ~= nil then pcall(t.store.set, key, { value = got, at = now }) end
      return got
    end
    failed = now
    err = why or err or "load failed"
    return value, err
  end })
  function c.peek() read_store(); return value end
  function c.clear()
    value, fetched, err, failed, stale = nil, nil, nil, nil, false
    store_read = true
  end
  function c.refresh()
    stale, failed = true, nil
  end
  return c
end

-- ---------------------------------------------------------------- config
-- The host's get stays a local: a denied table keeps denying the same way.
local host_config_get = t.config.get
function t.config.get(key, default)
  local v = host_config_get(key)
  if v == nil then return default end
  return v
end
function t.config.get_number(key, default)
  return t.num.parse(host_config_get(key), { default = default })
end
function t.config.get_int(key, default)
  return t.num.parse(host_config_get(key), { default = default, integer = true })
end
local BOOL_WORDS = { ["true"] = true, on = true, yes = true, ["1"] = true,
                     ["false"] = false, off = false, no = false, ["0"] = false }
function t.config.get_bool(key, default)
  local v = host_config_get(key)
  if type(v) == "boolean" then return v end
  if v == nil then return default end
  local word = BOOL_WORDS[slower(tostring(v))]
  if word == nil then return default end
  return word
end
function t.config.get_string(key, default)
  local v = host_config_get(key)
  if v == nil then return default end
  return tostring(v)
end

-- ---------------------------------------------------------------- network
function t.http.get_json(url, opts)
  opts = opts or {}
  if opts.task then t.task.start(opts.task) end
  local ok, body = pcall(t.http.get, url)
  if opts.task then t.task.done() end
  if not ok then error(body, 0) end
  if body == nil then return nil, "network error" end
  local doc = t.json.parse(body)
  if type(doc) ~= "table" then return nil, "unexpected response" end
  return doc
end

-- ---------------------------------------------------------------- time
function t.utc_date(time)
  time = time or t.now()
  local z = floor(time / 86400) + 719468
  local era = floor(z / 146097)
  local doe = z - era * 146097
  local yoe = floor((doe - floor(doe / 1460) + floor(doe / 36524) - floor(doe / 146096)) / 365)
  local doy = doe - (365 * yoe + floor(yoe / 4) - floor(yoe / 100))
  local mp = floor((5 * doy + 2) / 153)
  local day = doy - floor((153 * mp + 2) / 5) + 1
  local month = mp < 10 and mp + 3 or mp - 9
  local year = yoe + 400 * era
  if month <= 2 then year = year + 1 end
  return sformat("%04d-%02d-%02d", year, month, day)
end

-- ---------------------------------------------------------------- charts
local GREY, UP, DOWN = "#9ca3af", "#22c55e", "#ef4444"

function t.sparkline(o)
  local values = o.values or {}
  local w, h, color = o.width or 96, o.height or 20, o.color or GREY
  local n = #values
  local lo, hi
  for i = 1, n do
    local v = values[i]
    if finite(v) then
      if lo == nil or v < lo then lo = v end
      if hi == nil or v > hi then hi = v end
    end
  end
  if lo == nil then return t.canvas({ width = w, height = h, commands = {} }) end
  local baseline = finite(o.baseline) and o.baseline or nil
  if baseline then
    if baseline < lo then lo = baseline end
    if baseline > hi then hi = baseline end
  end
  if hi - lo < 1e-9 then lo, hi = lo - 1, hi + 1 end
  local function x_of(i)
    if n == 1 then return w / 2 end
    return (i - 1) / (n - 1) * (w - 3) + 1.5
  end
  local function y_of(v) return h - 1.5 - (v - lo) / (hi - lo) * (h - 3) end
  local cmds = {}
  if o.fill then
    local step = n == 1 and w or (w - 3) / (n - 1)
    for i = 1, n do
      local v = values[i]
      if finite(v) then
        local y = y_of(v)
        cmds[#cmds + 1] = { op = "rect", x = x_of(i) - step / 2, y = y, w = step, h = h - 1.5 - y, fill = o.fill }
      end
    end
  end
  if baseline then
    local y = y_of(baseline)
    local x = 1.5
    while x < w - 1.5 do
      local x2 = x + 3
      if x2 > w - 1.5 then x2 = w - 1.5 end
      cmds[#cmds + 1] = { op = "line", x1 = x, y1 = y, x2 = x2, y2 = y, color = color, width = 0.5 }
      x = x + 6
    end
  end
  local px, py, lx, ly
  for i = 1, n do
    local v = values[i]
    if finite(v) then
      local x, y = x_of(i), y_of(v)
      if px ~= nil then
        cmds[#cmds + 1] = { op = "line", x1 = px, y1 = py, x2 = x, y2 = y, color = color, width = 1.5 }
      end
      px, py = x, y
      lx, ly = x, y
    end
  end
  if o.dot then cmds[#cmds + 1] = { op = "circle", cx = lx, cy = ly, r = 2.2, fill = color } end
  return t.canvas({ width = w, height = h, commands = cmds })
end

function t.trend(prev, cur, o)
  o = o or {}
  if not finite(prev) or not finite(cur) or prev == 0 then return {} end
  local change = (cur - prev) / math.abs(prev) * 100
  local arrow, color
  if cur > prev then
    arrow, color = "\u{25b2}", o.up or UP
  elseif cur < prev then
    arrow, color = "\u{25bc}", o.down or DOWN
  else
    arrow, color = "=", o.flat or GREY
  end
  local fmt = o.fmt or tostring
  return {
    t.label({ text = arrow .. " " .. t.num.format(math.abs(change), { decimals = 2 }) .. "%", bold = true,
              color = color }),
    muted("was " .. fmt(prev)),
  }
end

function t.trendline(values, o)
  o = o or {}
  local n = #values
  if n < 2 then return {} end
  local cells = t.trend(values[n - 1], values[n], o)
  local rising = values[n] >= values[1]
  cells[#cells + 1] = t.sparkline({ values = values, dot = true, width = o.width or 110, height = o.height or 18,
                                    color = rising and (o.up or UP) or (o.down or DOWN) })
  return cells
end
