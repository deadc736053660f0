-- The local time as a live readout; the manifest's refresh_ms has the
-- launcher ask again every second while the row is shown.
local T = tarvell

function T.query()
  return { {
    id = "clock:now", icon = "clock", score = 0.9, keep_open = true,
    widget = T.row({
      T.label({ text = T.date("%H:%M:%S"), bold = true }),
      T.label({ text = T.date("%A, %d %B %Y"), muted = true }),
    }),
  } }
end
