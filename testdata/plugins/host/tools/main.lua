tarvell.query = function(text) return {} end
tarvell.commands = { ["note-new"] = function() tarvell.task.start("new note") end }
tarvell.targets = {
  entries = function()
    return { { id = "notes-folder", title = "Notes folder", subtitle = "~/Notes", keywords = "documents" } }
  end,
  open = function(id) tarvell.task.start("open " .. id) end,
}
