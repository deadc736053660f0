-- Math as you type: the evaluator only scans the text; the query computes it.
local floor, log10, abs = math.floor, math.log10, math.abs

-- The whole environment of every expression: no other name can be reached.
local ENV = {
  abs = math.abs, ceil = math.ceil, floor = math.floor, sqrt = math.sqrt,
  sin = math.sin, cos = math.cos, tan = math.tan,
  log = math.log, exp = math.exp, min = math.min, max = math.max,
  pi = math.pi,
}

local function is_expression(text)
  if text == "" or text:find("[^%w%s%+%-%*/%(%)%.%^%%,]") then return false end
  if not text:find("[%+%-%*/%^%%%(]") or tonumber(text) ~= nil then return false end
  local named = false
  local words = text:gsub("%d[%d%.]*[eE][%+%-]?%d+", "0")
  for word in words:gmatch("%a%w*") do
    if ENV[word] == nil then return false end
    named = true
  end
  -- A comma only separates a function's arguments: never at depth 0, and
  -- never without a name, or Lua would keep the first of several results.
  if text:find(",", 1, true) then
    if not named then return false end
    local depth = 0
    for i = 1, #text do
      local c = text:byte(i)
      if c == 40 then
        depth = depth + 1
      elseif c == 41 then
        depth = depth - 1
      elseif c == 44 and depth <= 0 then
        return false
      end
    end
  end
  return true
end

function tarvell.evaluate(text)
  local trimmed = tarvell.str.trim(text)
  if is_expression(trimmed) then return trimmed end
  return nil
end

local function shown(n)
  local mag = abs(n)
  if mag ~= 0 and (mag >= 1e15 or mag < 1e-6) then return tostring(n) end
  local digits = mag < 1 and 0 or floor(log10(mag)) + 1
  return tarvell.num.format(n, { max_decimals = math.max(0, 14 - digits) })
end

function tarvell.query(text)
  -- "--" would open a comment: "5 --3" means 5 - -3.
  local source = text
  repeat
    local before = source
    source = source:gsub("%-%-", "- -")
  until source == before
  local chunk = load("return " .. source, "calc", "t", ENV)
  if not chunk then return {} end
  local ok, value = pcall(chunk)
  if not ok or not tarvell.num.finite(value) then return {} end
  local answer = shown(value)
  return {
    tarvell.answer({ id = "calculator:result", icon = "calculator", question = text, answer = answer,
                     copy = tostring(value) }),
  }
end
