#pragma once
// Picking the image out of an .icns container: the largest PNG-coded entry.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tarvell::indexing::tools {

struct PngEntry {
  std::size_t offset = 0;  // of the PNG data inside the container
  std::size_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Validates the container (magic, total length, every entry length) and
// returns its largest PNG entry by pixel count; the first of equals wins.
std::expected<PngEntry, std::string> largest_png_entry(std::span<const std::uint8_t> icns);

}  // namespace tarvell::indexing::tools
