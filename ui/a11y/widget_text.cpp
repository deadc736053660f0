/*
 * Builds the spoken label of a result row. Applications and files get a fixed phrase; for a plugin
 * row, widget_text walks the widget tree into a flat list, which row_label joins and cut_label
 * shortens.
 */
#include "ui/a11y/widget_text.h"

#include "base/text.h"

namespace tarvell::ui::a11y {
namespace {

// Dropping blank texts here keeps row_label from producing empty parts such as ", , ".
void push_trimmed(std::string_view s, std::vector<std::string>& out) {
  auto t = text::trim(s);
  if (!t.empty()) out.emplace_back(t);
}

}  // namespace

void widget_text(const domain::PluginWidget& widget, std::vector<std::string>& out) {
  namespace w = domain::widget;
  // A widget kind without a branch adds nothing and still compiles, so a new kind with text needs
  // its own branch.
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, w::Label>) {
          push_trimmed(k.text, out);
        } else if constexpr (std::is_same_v<K, w::Button> || std::is_same_v<K, w::Toggle>) {
          push_trimmed(k.label, out);
        } else if constexpr (std::is_same_v<K, w::Markdown>) {
          push_trimmed(k.source, out);
        } else if constexpr (std::is_same_v<K, w::Table>) {
          for (const auto& h : k.headers) push_trimmed(h, out);
          for (const auto& row : k.rows)
            for (const auto& cell : row) push_trimmed(cell, out);
        } else if constexpr (std::is_same_v<K, w::Row> || std::is_same_v<K, w::Column>) {
          for (const auto& child : k.children) widget_text(child, out);
        }
      },
      widget.kind);
}

std::string cut_label(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back past them: "aé"
  // with max 2 becomes "a…". The mark's three bytes come on top of max.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "…";
  return text;
}

std::string row_label(const domain::RankedResult& row) {
  if (const auto* app = std::get_if<domain::Application>(&row.item)) return app->display_name + ", application";
  if (const auto* file = std::get_if<domain::IndexedFile>(&row.item)) {
    auto parent = file->path.parent_path();
    if (parent.empty()) return file->name + ", file";
    return file->name + ", file in " + parent.string();
  }
  std::vector<std::string> texts;
  // std::get throws for any other item type, so a new one needs a branch above.
  widget_text(std::get<domain::PluginRow>(row.item).widget, texts);
  std::string joined;
  for (const auto& t : texts) {
    if (!joined.empty()) joined += ", ";
    joined += t;
  }
  return cut_label(std::move(joined));
}

}  // namespace tarvell::ui::a11y
