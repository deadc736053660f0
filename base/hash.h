#pragma once
#include <cstdint>
#include <string_view>

namespace tarvell {
// XXH3 64-bit with the standard secret and no custom key.
std::uint64_t xxh3_64(std::string_view bytes);
}  // namespace tarvell
