#pragma once
// What a screen reader hears for a result row: the texts of a plugin widget
// tree, and the row's label built from them (or from the application or file).
#include "domain/records.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tarvell::ui::a11y {

inline constexpr std::size_t kRowLabelMax = 240;

// Appends the widget tree's texts in document order, each trimmed of white
// space and only when something is left: labels, button and toggle labels,
// markdown sources as written, table headers then cells row by row, the
// children of rows and columns; images, icons and canvases say nothing.
void widget_text(const domain::PluginWidget& widget, std::vector<std::string>& out);

// At most `max` bytes, cut at the last character boundary at or before it and
// followed by "…" when it was longer.
std::string cut_label(std::string text, std::size_t max = kRowLabelMax);

// "Mail, application"; "notes.txt, file in /home/me"; a plugin row's widget
// texts joined by ", " (cut as above).
std::string row_label(const domain::RankedResult& row);

}  // namespace tarvell::ui::a11y
