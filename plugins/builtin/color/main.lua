-- Hexadecimal colours: swatch, RGB and HSL forms, lighter and darker shades.
local floor, max, min, abs = math.floor, math.max, math.min, math.abs

local function round(x) return floor(x + 0.5) end

-- r, g, b in 0..255 and alpha in 0..1, or nil.
local function parse(text)
  local hex = text:match("^%s*#?(%x+)%s*$")
  if not hex then return nil end
  local n = #hex
  if n == 3 then
    hex = hex:gsub("%x", "%0%0")
  elseif n ~= 6 and n ~= 8 then
    return nil
  end
  local r, g, b = tonumber(hex:sub(1, 2), 16), tonumber(hex:sub(3, 4), 16), tonumber(hex:sub(5, 6), 16)
  local a = n == 8 and tonumber(hex:sub(7, 8), 16) / 255 or 1
  return { r = r, g = g, b = b, a = a }
end

function tarvell.evaluate(text, explicit)
  if (explicit or text:match("^%s*#")) and parse(text) then return text end
  if text == "color" or (explicit and text:match("^%s*$")) then
    local clip = tarvell.clipboard.get()
    if type(clip) == "string" and parse(clip) then return clip end
  end
  return nil
end

local function hex_text(c)
  local s = string.format("#%02x%02x%02x", c.r, c.g, c.b)
  if c.a < 1 then s = s .. string.format("%02x", floor(c.a * 255 + 0.5)) end
  return s
end

local function rgb_text(c)
  if c.a < 1 then return string.format("rgba(%d, %d, %d, %.2f)", c.r, c.g, c.b, c.a) end
  return string.format("rgb(%d, %d, %d)", c.r, c.g, c.b)
end

local function hsl_text(c)
  local r, g, b = c.r / 255, c.g / 255, c.b / 255
  local hi, lo = max(r, g, b), min(r, g, b)
  local l = (hi + lo) / 2
  local h, s = 0, 0
  if hi ~= lo then
    local d = hi - lo
    s = l > 0.5 and d / (2 - hi - lo) or d / (hi + lo)
    if hi == r then
      h = (g - b) / d + (g < b and 6 or 0)
    elseif hi == g then
      h = (b - r) / d + 2
    else
      h = (r - g) / d + 4
    end
  end
  h, s, l = round(h * 60), round(s * 100), round(l * 100)
  if c.a < 1 then return string.format("hsla(%d, %d%%, %d%%, %.2f)", h, s, l, c.a) end
  return string.format("hsl(%d, %d%%, %d%%)", h, s, l)
end

local function shade(c, amount)
  local target = amount > 0 and 255 or 0
  local function move(v) return floor(v + (target - v) * abs(amount) + 0.5) end
  return { r = move(c.r), g = move(c.g), b = move(c.b), a = 1 }
end

-- Always opaque; the grey stroke keeps a colour equal to the background visible.
local function swatch(c)
  local opaque = string.format("#%02x%02x%02x", c.r, c.g, c.b)
  return tarvell.canvas({ width = 32, height = 26, commands = {
    { op = "circle", cx = 14, cy = 13, r = 9, fill = opaque, stroke = "#8080807f" },
  } })
end

local SHADES = { 0.4, 0.2, -0.2, -0.4 }

function tarvell.query(text)
  local c = parse(text)
  if not c then return {} end
  local hex, rgb, hsl = hex_text(c), rgb_text(c), hsl_text(c)
  local rows = {
    tarvell.item({
      id = "color:" .. hex, score = 1.0,
      widget = tarvell.row({ swatch(c), tarvell.label({ text = hex, bold = true }),
                             tarvell.label({ text = rgb .. " · " .. hsl, muted = true }) }),
      actions = { tarvell.copy(hex), tarvell.copy(rgb), tarvell.copy(hsl) },
    }),
  }
  for i, amount in ipairs(SHADES) do
    local s = shade(c, amount)
    local s_hex = hex_text(s)
    local name = string.format(amount > 0 and "lighter %d%%" or "darker %d%%", round(abs(amount) * 100))
    rows[#rows + 1] = tarvell.item({
      id = "color:shade:" .. i, score = 1.0 - i * 0.01,
      widget = tarvell.row({ swatch(s), tarvell.label({ text = s_hex }), tarvell.label({ text = name, muted = true }) }),
      action = tarvell.copy(s_hex),
    })
  end
  return rows
end
