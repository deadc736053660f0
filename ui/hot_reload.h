#pragma once
// One message of the reload broadcast to the user interface: a new theme or
// a new keymap. The UI host passes each to the launcher view.
#include "async/broadcast.h"
#include "ui/keymap.h"
#include "ui/theme.h"

#include <cstddef>
#include <memory>
#include <variant>

namespace tarvell::ui {

struct HotReload {
  struct Theme {
    std::shared_ptr<const ::tarvell::ui::Theme> theme;
  };
  struct Keymap {
    ::tarvell::ui::Keymap keymap;
  };
  std::variant<Theme, Keymap> v;
};

inline constexpr std::size_t kReloadCapacity = 8;

using ReloadSender = async::BroadcastSender<HotReload>;
using ReloadReceiver = async::BroadcastReceiver<HotReload>;

}  // namespace tarvell::ui
