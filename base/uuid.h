#pragma once
#include <string>

namespace tarvell {
// Random version-4 UUID from getrandom(2): 36 characters, lower-case hex with hyphens.
std::string uuid_v4();
}  // namespace tarvell
