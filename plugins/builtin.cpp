#include "plugins/builtin.h"

namespace tarvell::plugins {

// The rows arrive with the built-in plugins themselves; until then the table
// is empty and the shell writes nothing under plugins/bundled/.
const std::span<const BuiltinPlugin> BUILTIN_PLUGINS{};

}  // namespace tarvell::plugins
