tarvell.query = function(text)
  return { { id = "notebook:page", widget = { __kind = "label", text = "page: " .. text } } }
end
