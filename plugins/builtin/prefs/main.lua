-- Panes of the System Settings application, as rows under the prefix and as
-- search targets of the bare launcher. Each opens through the settings link;
-- when no application of that name resolves, the opener hands the link to its
-- default handler.
local APP = "System Settings"
local SCHEME = "x-apple.systempreferences:"

-- name, where it lives, icon, extra words, pane identifier, anchor
local PANES = {
  { "Privacy & Security", "System Settings", "shield-check", "privacy", "com.apple.preference.security" },
  { "Screen Recording", "Privacy & Security", "video-camera", "privacy capture", "com.apple.preference.security",
    "Privacy_ScreenCapture" },
  { "Accessibility", "Privacy & Security", "cursor-arrow-rays", "privacy", "com.apple.preference.security",
    "Privacy_Accessibility" },
  { "Full Disk Access", "Privacy & Security", "folder-open", "privacy files", "com.apple.preference.security",
    "Privacy_AllFiles" },
  { "Camera", "Privacy & Security", "camera", "privacy", "com.apple.preference.security", "Privacy_Camera" },
  { "Microphone", "Privacy & Security", "microphone", "privacy", "com.apple.preference.security",
    "Privacy_Microphone" },
  { "Login Items", "General", "power", "startup", "com.apple.LoginItems-Settings.extension" },
  { "Software Update", "General", "arrow-path", "upgrade", "com.apple.preferences.softwareupdate" },
  { "Keyboard", "System Settings", "cog-6-tooth", "input shortcuts", "com.apple.preference.keyboard" },
  { "Displays", "System Settings", "computer-desktop", "hardware monitor", "com.apple.preference.displays" },
}

for i, p in ipairs(PANES) do
  local name, where, icon, extra, pane, anchor = p[1], p[2], p[3], p[4], p[5], p[6]
  PANES[i] = {
    name = name, where = where, icon = icon,
    link = SCHEME .. pane .. (anchor and ("?" .. anchor) or ""),
    words = name .. " " .. where .. " " .. extra,
  }
end

local function open(link)
  tarvell.launch.open(APP, link)
end

tarvell.targets = {
  entries = function()
    local out = {}
    for i, p in ipairs(PANES) do
      out[i] = {
        id = p.link, title = p.name, icon = p.icon,
        -- From the bare launcher a row has to say what it opens.
        subtitle = p.where == APP and APP or (APP .. " · " .. p.where),
        keywords = p.words .. " settings preferences",
      }
    end
    return out
  end,
  open = open,
}

function tarvell.query(q)
  return tarvell.list(PANES, q, {
    empty = "No pane matches '%s'",
    item = function(p)
      return tarvell.item({
        id = "prefs:" .. p.link, icon = p.icon, title = p.name, subtitle = p.where, keywords = p.words,
        action = { label = "Open " .. p.name, invoke = function() open(p.link) end },
      })
    end,
  })
end
