-- Unit conversions: linear units by factor to their category's base unit,
-- temperatures through Celsius.
local floor, log10, abs, max, min = math.floor, math.log10, math.abs, math.max, math.min

local LINEAR = {
  length = { mm = 0.001, cm = 0.01, m = 1, km = 1000, ["in"] = 0.0254, inch = 0.0254, inches = 0.0254,
             ft = 0.3048, foot = 0.3048, feet = 0.3048, yd = 0.9144, yard = 0.9144, yards = 0.9144,
             mi = 1609.344, mile = 1609.344, miles = 1609.344 },
  weight = { mg = 0.001, g = 1, kg = 1000, t = 1e6, ton = 1e6, tonne = 1e6, oz = 28.349523125,
             lb = 453.59237, lbs = 453.59237, pound = 453.59237, pounds = 453.59237 },
  volume = { ml = 0.001, l = 1, tsp = 0.00492892159375, tbsp = 0.01478676478125, floz = 0.0295735295625,
             cup = 0.2365882365, cups = 0.2365882365, pt = 0.473176473, qt = 0.946352946,
             gal = 3.785411784, gallon = 3.785411784, gallons = 3.785411784 },
  speed = { mps = 1, kmh = 1 / 3.6, kph = 1 / 3.6, mph = 0.44704, kn = 1852 / 3600, knot = 1852 / 3600,
            knots = 1852 / 3600 },
  time = { ms = 0.001, s = 1, sec = 1, min = 60, h = 3600, hr = 3600, hour = 3600, hours = 3600,
           d = 86400, day = 86400, days = 86400, wk = 604800, week = 604800, weeks = 604800 },
}

local TEMPERATURE = {
  c = { to_c = function(v) return v end, from_c = function(v) return v end, symbol = "°C" },
  f = { to_c = function(v) return (v - 32) * 5 / 9 end, from_c = function(v) return v * 9 / 5 + 32 end,
        symbol = "°F" },
  k = { to_c = function(v) return v - 273.15 end, from_c = function(v) return v + 273.15 end, symbol = "K" },
}
local TEMPERATURE_NAMES = { c = "c", celsius = "c", centigrade = "c", f = "f", fahrenheit = "f", k = "k",
                            kelvin = "k" }

-- One index from every name to its category, so parsing costs two lookups.
local UNITS = {}
for category, units in pairs(LINEAR) do
  for name, factor in pairs(units) do UNITS[name] = { category = category, factor = factor } end
end
for name, canonical in pairs(TEMPERATURE_NAMES) do
  UNITS[name] = { category = "temperature", temperature = TEMPERATURE[canonical] }
end

local function parse(text)
  local amount, from, sep, to = text:match("^%s*(%-?[%d%.]+)%s*(%a+)%s+(%a+)%s+(%a+)%s*$")
  if not amount then return nil end
  sep = sep:lower()
  if sep ~= "to" and sep ~= "in" then return nil end
  local n = tonumber(amount)
  if not tarvell.num.finite(n) then return nil end
  from, to = from:lower(), to:lower()
  local a, b = UNITS[from], UNITS[to]
  if not a or not b or a.category ~= b.category then return nil end
  return n, from, to, a, b
end

function tarvell.evaluate(text)
  if parse(text) then return text end
  return nil
end

local function decimals_of(n)
  return max(0, min(10, 5 - floor(log10(abs(n)))))
end

-- Shown text (locale) and plain text (point, no grouping, trailing zeros cut).
local function texts(n)
  if n == 0 then return "0", "0" end
  local mag = abs(n)
  if mag >= 1e15 or mag < 1e-6 then
    local s = string.format("%.6g", n)
    return s, s
  end
  local d = decimals_of(n)
  local plain = string.format("%." .. d .. "f", n)
  if plain:find(".", 1, true) then plain = plain:gsub("0+$", ""):gsub("%.$", "") end
  return tarvell.num.format(n, { max_decimals = d }), plain
end

local function unit_text(name, unit)
  return unit.temperature and unit.temperature.symbol or name
end

function tarvell.query(text)
  local n, from, to, a, b = parse(text)
  if not n then return {} end
  local result
  if a.temperature then
    result = b.temperature.from_c(a.temperature.to_c(n))
  else
    result = n * a.factor / b.factor
  end
  if not tarvell.num.finite(result) then return {} end
  local amount_shown = texts(n)
  local shown, plain = texts(result)
  return {
    tarvell.answer({
      id = "convert:" .. from .. "->" .. to, icon = "arrows-right-left",
      question = amount_shown .. " " .. unit_text(from, a),
      answer = shown .. " " .. unit_text(to, b), copy = plain,
    }),
  }
end
