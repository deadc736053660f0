-- Where the rates come from: the reference-rate series (with history) and the
-- table of every currency against the US dollar. Both publish once a day.
local SERIES_BASE = "https://api.frankfurter.dev/"
local TABLE_BASE = "https://open.er-api.com/"

-- Conversions at the latest published rate, with the move since the previous
-- publication. The evaluator only reads text and what is already held; the
-- query hook fetches, at most once a minute per pair and once an hour for the
-- table, and the last good answers stay in the plugin store for offline use.
local finite = tarvell.num.finite
local abs = math.abs

local SERIES_DAYS = 30
local SERIES_FRESH = 60
local TABLE_FRESH = 3600
local RETRY_PAUSE = 60
local HISTORY_MAX = 30
local SERIES_MAX = 45
local CODE_MAX = 400
local TASK = "Fetching exchange rates"

local function set_of(codes)
  local set = {}
  for code in codes:gmatch("%u%u%u") do set[code] = true end
  return set
end

-- The series service covers these; every other pair is crossed through the table.
local SERIES_CODES = set_of([[
  AUD BRL CAD CHF CNY CZK DKK EUR GBP HKD HUF IDR ILS INR ISK JPY KRW MXN MYR NOK NZD PHP PLN RON SEK
  SGD THB TRY USD ZAR]])

-- Accepted by the evaluator without a request.
local KNOWN_CODES = set_of([[
  AED AFN ALL AMD ANG AOA ARS AUD AWG AZN BAM BBD BDT BGN BHD BIF BMD BND BOB BRL BSD BTN BWP BYN BZD
  CAD CDF CHF CLF CLP CNH CNY COP CRC CUP CVE CZK DJF DKK DOP DZD EGP ERN ETB EUR FJD FKP FOK GBP GEL
  GGP GHS GIP GMD GNF GTQ GYD HKD HNL HRK HTG HUF IDR ILS IMP INR IQD IRR ISK JEP JMD JOD JPY KES KGS
  KHR KID KMF KRW KWD KYD KZT LAK LBP LKR LRD LSL LYD MAD MDL MGA MKD MMK MNT MOP MRU MUR MVR MWK MXN
  MYR MZN NAD NGN NIO NOK NPR NZD OMR PAB PEN PGK PHP PKR PLN PYG QAR RON RSD RUB RWF SAR SBD SCR SDG
  SEK SGD SHP SLE SLL SOS SRD SSP STN SYP SZL THB TJS TMT TND TOP TRY TTD TVD TWD TZS UAH UGX USD UYU
  UZS VES VND VUV WST XAF XCD XCG XDR XOF XPF YER ZAR ZMW ZWG ZWL]])

local function positive(n)
  return finite(n) and n > 0
end

-- ---------------------------------------------------------------- parsing
-- "100 usd to mxn", "100usd in eur", or "usd to mxn" for one unit.
local function parse(text)
  local amount, src, sep, dst = text:match("^%s*([%d%.]+)%s*(%a%a%a)%s+(%a+)%s+(%a%a%a)%s*$")
  if amount == nil then
    src, sep, dst = text:match("^%s*(%a%a%a)%s+(%a+)%s+(%a%a%a)%s*$")
    if src == nil then return nil end
    amount = "1"
  end
  sep = sep:lower()
  if sep ~= "to" and sep ~= "in" then return nil end
  local n = tonumber(amount)
  if not finite(n) then return nil end
  return n, src:upper(), dst:upper()
end

-- ---------------------------------------------------------------- rate table
local function valid_table(v)
  return type(v) == "table" and type(v.rates) == "table" and finite(v.stamp)
end

local function load_table()
  local doc, why = tarvell.http.get_json(TABLE_BASE .. "v6/latest/USD", { task = TASK })
  local rates, kept = {}, 0
  if doc ~= nil and doc.result == "success" and type(doc.rates) == "table" then
    for code, rate in pairs(doc.rates) do
      if kept >= CODE_MAX then break end
      if type(code) == "string" and code:match("^%u%u%u$") and positive(rate) then
        rates[code] = rate
        kept = kept + 1
      end
    end
  end
  if rates.USD == nil then return nil, why or "unexpected response" end
  local stamp = tonumber(doc.time_last_update_unix)
  if not finite(stamp) then stamp = tarvell.now() end
  return { rates = rates, stamp = stamp }
end

local rate_table = tarvell.cache({ load = load_table, fresh = TABLE_FRESH, retry = RETRY_PAUSE, store = "table",
                                   valid = valid_table })

local function known(code)
  if KNOWN_CODES[code] then return true end
  local held = rate_table.peek()
  return held ~= nil and held.rates[code] ~= nil
end

-- ---------------------------------------------------------------- series
local function valid_points(v)
  if type(v) ~= "table" or #v == 0 then return false end
  for i = 1, #v do
    if type(v[i]) ~= "table" or not positive(v[i].rate) then return false end
  end
  return true
end

local function load_series(src, dst)
  local start = tarvell.utc_date(tarvell.now() - SERIES_DAYS * 86400)
  local url = SERIES_BASE .. "v1/" .. start .. "..?base=" .. src .. "&symbols=" .. dst
  local doc, why = tarvell.http.get_json(url, { task = TASK })
  local dates = {}
  if doc ~= nil and type(doc.rates) == "table" then
    local looked = 0
    for date, entry in pairs(doc.rates) do
      looked = looked + 1
      if looked > CODE_MAX then break end
      if type(date) == "string" and date:match("^%d%d%d%d%-%d%d%-%d%d$") and type(entry) == "table"
          and positive(entry[dst]) then
        dates[#dates + 1] = date
      end
    end
  end
  if #dates == 0 then return nil, why or "unexpected response" end
  table.sort(dates)
  local points = {}
  for i = math.max(1, #dates - SERIES_MAX + 1), #dates do
    points[#points + 1] = { d = dates[i], rate = doc.rates[dates[i]][dst] }
  end
  return points
end

local series = {}  -- "SRC->DST" -> cache, made on first use

local function series_of(src, dst)
  local pair = src .. "->" .. dst
  local c = series[pair]
  if c == nil then
    c = tarvell.cache({ load = function() return load_series(src, dst) end, fresh = SERIES_FRESH,
                        retry = RETRY_PAUSE, store = "series:" .. pair, valid = valid_points })
    series[pair] = c
  end
  return c
end

-- ---------------------------------------------------------------- quotes
local function valid_readings(v)
  if type(v) ~= "table" or type(v.readings) ~= "table" then return false end
  for _, r in ipairs(v.readings) do
    if type(r) ~= "table" or not finite(r.t) or not finite(r.rate) then return false end
  end
  return true
end

-- A table pair's history is its own readings, one per publication of the table.
local function readings_of(src, dst, tbl, rate)
  local key = "pair:" .. src .. "->" .. dst
  local stored = tarvell.store.get(key)
  local readings = valid_readings(stored) and stored.readings or {}
  local newest = readings[#readings]
  if newest == nil or newest.t ~= tbl.stamp then readings[#readings + 1] = { t = tbl.stamp, rate = rate } end
  while #readings > HISTORY_MAX do table.remove(readings, 1) end
  pcall(tarvell.store.set, key, { readings = readings })
  local history = {}
  for i, r in ipairs(readings) do history[i] = r.rate end
  return history
end

-- The quote { rate, history, stale }, or nil with the problem, or nil, nil
-- and the code the table has no rate for.
local function quote(src, dst)
  if src == dst then return { rate = 1, history = { 1 } } end
  local tbl, problem
  if SERIES_CODES[src] and SERIES_CODES[dst] then
    local points, err = series_of(src, dst)()
    if points ~= nil then
      local history = {}
      for i, p in ipairs(points) do history[i] = p.rate end
      return { rate = points[#points].rate, history = history, stale = err ~= nil }
    end
    tbl, problem = rate_table.peek(), err
  end
  if tbl == nil then
    tbl, problem = rate_table()
  end
  if tbl == nil then return nil, problem or "unknown" end
  local rs, rd = tbl.rates[src], tbl.rates[dst]
  if not finite(rs) or not finite(rd) or rs == 0 then return nil, nil, finite(rs) and dst or src end
  local rate = rd / rs
  return { rate = rate, history = readings_of(src, dst, tbl, rate), stale = problem ~= nil }
end

-- ---------------------------------------------------------------- amounts
local function tiny(n)
  local m = abs(n)
  return m > 0 and m < 0.01
end

local function shown(n)
  if tiny(n) then return tarvell.num.format(n, { max_decimals = 8 }) end
  return tarvell.num.format(n, { decimals = 2 })
end

-- What the copy action puts on the clipboard: a point, no grouping.
local function plain(n)
  if tiny(n) then
    -- An amount that rounds away entirely keeps its "0", not a dangling point.
    return (string.format("%.8f", n):gsub("0+$", ""):gsub("%.$", ""))
  end
  return string.format("%.2f", n)
end

-- ---------------------------------------------------------------- hooks
local function refresh()
  rate_table.refresh()
  for _, c in pairs(series) do c.refresh() end
end

tarvell.commands = { refresh = refresh }

function tarvell.evaluate(text)
  local n, src, dst = parse(text)
  if n ~= nil and known(src) and known(dst) then return text end
  return nil
end

local function notice(id, text, actions)
  return tarvell.item({ id = id, icon = "exclamation-triangle", score = 1.0, keep_open = true,
                        widget = tarvell.label({ text = text, muted = true }), actions = actions })
end

function tarvell.query(text)
  local amount, src, dst = parse(text)
  if amount == nil then return {} end
  local q, problem, missing = quote(src, dst)
  local pair = src .. "->" .. dst
  if q == nil and missing ~= nil then
    return { notice("currency:unknown:" .. pair, "No rate for " .. missing) }
  end
  if q == nil then
    return { notice("currency:error", "Couldn't fetch rates: " .. tostring(problem),
                    { { label = "Try again", invoke = refresh } }) }
  end
  local cells = tarvell.trendline(q.history, {
    fmt = function(past) return shown(amount * past) .. " " .. dst end,
  })
  if q.stale then cells[#cells + 1] = tarvell.label({ text = "offline", muted = true }) end
  local result = amount * q.rate
  return { tarvell.answer({
    id = "currency:" .. pair, icon = "banknotes",
    question = shown(amount) .. " " .. src, answer = shown(result) .. " " .. dst,
    copy = plain(result), cells = cells,
  }) }
end
