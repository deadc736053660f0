-- The selectable themes; choosing one writes appearance.theme, and the
-- system restyles the window from the file.
local T = tarvell

local BLURBS = { dark = "smoked glass", light = "milky glass" }
local ICONS = { dark = "moon", light = "sun" }

function T.query(q)
  local active = T.config.get_string("appearance.theme", "dark")
  return T.list(T.themes(), q, {
    empty = "No theme matches '%s'",
    item = function(name)
      local blurb = BLURBS[name] or "custom theme"
      local is_active = name == active
      return T.item({
        id = "theme:" .. name, icon = ICONS[name] or "swatch", keep_open = true, title = name,
        subtitle = is_active and blurb .. " \u{b7} active" or blurb,
        -- The name alone: "glass" is in every built-in blurb.
        keywords = name,
        action = { label = (is_active and "Keep " or "Switch to ") .. name,
                   invoke = function() T.config.set("appearance.theme", name) end },
      })
    end,
  })
end
