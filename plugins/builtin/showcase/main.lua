-- Every widget kind and the main SDK helpers as live rows, built the way a
-- plugin author would build them.
local T = tarvell

local toggled = false  -- lives in the machine: off again after a restart
local SERIES = { 17.42, 17.38, 17.51, 17.49, 17.63, 17.80, 17.77, 17.95, 18.21, 18.40, 18.65 }

-- 96 x 20, 8-bit RGB: stripes #ef4444, #22c55e, #3b82f6, #fbbf24 of 24 px each.
local DEMO_PNG = table.concat({
  "\137\80\78\71\13\10\26\10\0\0\0\13\73\72\68\82\0\0\0\96\0\0\0\20\8\2\0\0\0\253\73\175\184\0\0\0",
  "\74\73\68\65\84\120\218\237\208\49\13\0\33\0\4\48\180\16\92\176\162\227\197\96\140\9\61\108\44",
  "\44\111\226\198\38\85\208\114\198\136\168\251\139\232\243\70\188\213\34\138\32\65\130\4\9\18\36",
  "\72\144\32\65\130\4\9\18\36\72\144\32\65\130\4\9\74\5\253\198\252\209\6\140\48\246\141\0\0\0\0",
  "\73\69\78\68\174\66\96\130",
})

local function label(text, extra)
  local t = { text = text }
  for k, v in pairs(extra or {}) do t[k] = v end
  return T.label(t)
end
local function muted(text) return label(text, { muted = true }) end

local function two_decimals(n) return T.num.format(n, { decimals = 2 }) end

local function append(list, more)
  for _, v in ipairs(more) do list[#list + 1] = v end
  return list
end

-- name, then a function giving the cells after the caption, the row's actions and
-- whether the row is spread.
local DEMOS = {
  { "label", function()
    return { label("plain"), label("bold", { bold = true }), muted("muted"), label("small", { small = true }),
             label("colored", { color = "#fbbf24" }) }
  end },
  { "row", function() return { label("[ a ]"), label("[ b ]"), label("[ c ]") } end },
  { "column", function() return { T.column({ label("line one"), muted("line two") }) } end },
  { "spread", function() return { label("left"), muted("right \u{203a}") }, nil, true end },
  { "table", function()
    return { T.table({ "key", "value" }, { { "plugin", "showcase" }, { "state", "tarvell.store" },
                                           { "lua", "LuaJIT" } }) }
  end },
  { "icon", function()
    return { T.icon("check-circle"), label('tarvell.icon("check-circle")'), T.icon({ name = "clock", muted = true }),
             muted("muted = true") }
  end },
  { "button", function()
    local clicks = T.store.get("clicks") or 0
    return { T.button({ label = "click me", on_click = function()
               T.store.set("clicks", (T.store.get("clicks") or 0) + 1)
             end }),
             muted("  stored clicks: " .. tostring(clicks)) }
  end },
  { "toggle", function()
    return { T.toggle({ label = "enabled", value = toggled, on_change = function(v) toggled = v and true or false end }),
             muted("  -> " .. (toggled and "on" or "off")) }
  end },
  { "canvas", function()
    return { T.canvas({ width = 140, height = 20, commands = {
      { op = "rect", x = 0, y = 0, w = 30, h = 20, fill = "#ef4444" },
      { op = "circle", cx = 50, cy = 10, r = 9, fill = "#22c55e" },
      { op = "line", x1 = 66, y1 = 18, x2 = 96, y2 = 2, color = "#3b82f6", width = 2 },
      { op = "text", x = 104, y = 15, text = "txt", size = 12, color = "#fbbf24" },
    } }) }
  end },
  { "sparkline", function()
    return { T.sparkline({ values = SERIES, width = 120, height = 20, color = "#22c55e", dot = true,
                           baseline = SERIES[1] }),
             muted("  " .. #SERIES .. " readings") }
  end },
  { "trend", function()
    return append({ label("18.65 MXN", { bold = true }) },
                  T.trend(SERIES[#SERIES - 1], SERIES[#SERIES], { fmt = two_decimals }))
  end },
  { "trendline", function()
    return append({ label("18.65 MXN", { bold = true }) }, T.trendline(SERIES, { fmt = two_decimals }))
  end },
  { "image", function() return { T.image({ data = DEMO_PNG }) } end },
  { "markdown", function()
    return { T.markdown({ source = "**bold**, *italic* and `inline code` \u{b7} "
                                   .. "[tarvell](https://example.com/tarvell)" }) }
  end },
  { "actions", function()
    return { label("Enter \u{b7} Tab for the menu"), muted("  last: " .. tostring(T.store.get("last_action") or "none")) },
      {
        { label = "Primary (Enter)", invoke = function() T.store.set("last_action", "primary") end },
        { label = "Second (Tab menu)", invoke = function() T.store.set("last_action", "second") end },
        { label = "Jump to sparkline", query = "showcase sparkline" },
      }
  end },
  { "pin", function()
    return { label("Tab \u{2192} Pin \u{201c}showcase pin\u{201d} to home", { bold = true }),
             muted("  re-runs on every summon; Tab again to unpin") }
  end },
  { "task", function()
    return { muted('tarvell.task.start("label") \u{b7} progress(0.4) \u{b7} done()') }
  end },
}

local function demo_row(i, name, build)
  local cells, actions, spread = build()
  table.insert(cells, 1, muted(string.format("%-10s", name)))
  local widget = T.row(cells)
  if spread then widget.spread = true end  -- the last cell goes to the far edge
  return { id = "showcase:" .. name, score = 1 - i / 100, keep_open = true, widget = widget, actions = actions }
end

local function icon_listing(rest, exact)
  local out = {}
  if exact then
    for i, demo in ipairs(DEMOS) do
      if demo[1] == "icon" then
        local row = demo_row(i, demo[1], demo[2])
        row.score = 1
        out[1] = row
      end
    end
  end
  local needle = T.str.trim(rest)
  local kept = 0
  for i, name in ipairs(T.icons()) do
    if T.str.has(name, needle) then
      kept = kept + 1
      out[#out + 1] = T.item({ id = "showcase:icon:" .. name, icon = name, score = 0.4 - i / 1000, keep_open = true,
                               bold = false, title = name })
    end
  end
  if kept == 0 then out[#out + 1] = T.empty("No icon named like '" .. rest .. "'") end
  return out
end

function T.query(q)
  local text = T.str.trim(q or "")
  local word, rest = text:match("^(icons?)%s+(.*)$")
  if text == "icon" or text == "icons" then return icon_listing("", true) end
  if word then return icon_listing(rest, false) end

  local out = {}
  for i, demo in ipairs(DEMOS) do
    if T.str.has(demo[1], text) then out[#out + 1] = demo_row(i, demo[1], demo[2]) end
  end
  if T.str.has("item", text) then
    out[#out + 1] = T.item({ id = "showcase:item", icon = "squares-2x2", score = 0.5,
                             title = "item      tarvell.item",
                             subtitle = "icon + title + subtitle + one action, in one call",
                             action = { label = "Wave", invoke = function() end } })
  end
  if T.str.has("nav", text) then
    out[#out + 1] = T.nav({ id = "showcase:nav", score = 0.49, title = "nav       tarvell.nav",
                            value = "Enter drills in", query = "showcase sparkline" })
  end
  if #out == 0 then out[1] = T.empty("No widget named '" .. text .. "'") end
  return out
end
