/*
 * Walks the entries of an icon container from header to header and remembers the PNG with the most
 * pixels. Each length is checked against the bytes left before it is used, and one bad length
 * rejects the whole container, even if a good image came earlier.
 */
#include "indexing/tools/icns_png.h"

#include <cstring>
#include <optional>

namespace tarvell::indexing::tools {

namespace {

// Needs four readable bytes at p; 00 00 01 00 gives 256.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

constexpr std::uint8_t kPngSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

}  // namespace

std::expected<PngEntry, std::string> largest_png_entry(std::span<const std::uint8_t> icns) {
  if (icns.size() < 8 || std::memcmp(icns.data(), "icns", 4) != 0) return std::unexpected("not an icns file");
  const std::size_t total = be32(icns.data() + 4);
  if (total < 8 || total > icns.size()) return std::unexpected("icns length outside the file");
  std::optional<PngEntry> best;
  std::size_t pos = 8;
  while (pos < total) {
    if (total - pos < 8) return std::unexpected("icns entry header outside the file");
    const std::size_t len = be32(icns.data() + pos + 4);
    // The length includes the 8-byte header. Requiring at least 8 makes every step move forward,
    // so the loop ends.
    if (len < 8 || len > total - pos) return std::unexpected("icns entry runs past the file");
    const std::uint8_t* data = icns.data() + pos + 8;
    const std::size_t size = len - 8;
    // A PNG starts with its signature and then the IHDR chunk (width, height).
    if (size >= 24 && std::memcmp(data, kPngSig, 8) == 0 && std::memcmp(data + 12, "IHDR", 4) == 0) {
      PngEntry e{pos + 8, size, be32(data + 16), be32(data + 20)};
      // Multiplied in 64 bits, because 65536 by 65536 would wrap to 0 in 32.
      const auto area = std::uint64_t{e.width} * e.height;
      if (e.width > 0 && e.height > 0 &&
          (!best || area > std::uint64_t{best->width} * best->height))
        best = e;
    }
    pos += len;
  }
  if (!best) return std::unexpected("no PNG image in the icns file");
  return *best;
}

}  // namespace tarvell::indexing::tools
