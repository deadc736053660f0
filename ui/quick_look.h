#pragma once
// The UI framework action the launcher binds to its preview keys; it has no
// handler and marks the keys that close the file preview.
#include <string_view>

namespace tarvell::ui::quick_look {

struct TogglePreview {
  // "tarvell::TogglePreview", registered with every gui::App at program load.
  static std::string_view name();
  // Built from any argument value; the value is ignored.
  template <class Any>
  static TogglePreview build(const Any&) {
    return {};
  }
  friend bool operator==(const TogglePreview&, const TogglePreview&) = default;
};

}  // namespace tarvell::ui::quick_look
