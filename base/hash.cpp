/*
 * Hashes the whole view in one call, NUL bytes included.
 */
#include "base/hash.h"

#include <xxhash.h>

namespace tarvell {
std::uint64_t xxh3_64(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }
}  // namespace tarvell
