#pragma once
// The flexbox subset: single-line rows and columns, grow/shrink/basis, gap,
// justify and align, padding/border/margin (negative margins allowed),
// percentages of the parent's content box, absolute children placed in their
// parent's padding box, and scroll containers.
//
// Two documented simplifications: the default minimum size of a flex item is
// 0 (set min sizes explicitly where content must not shrink), and items of a
// container that scrolls along its main axis never shrink.
#include "gui/element.h"

#include <functional>

namespace tarvell::gui {

class ImageCache;
class TextSystem;

struct LayoutEnv {
  TextSystem* text = nullptr;
  ImageCache* images = nullptr;
  float rem = kRemSize;
  // The scroll state of a scroll container without a handle of its own.
  std::function<ScrollHandle::State&(Node&)> scroll_state;
};

// Lays the tree out in a viewport; every node's `bounds` ends in window
// coordinates, scroll offsets applied.
void layout_tree(Node& root, Size viewport, LayoutEnv& env);

}  // namespace tarvell::gui
