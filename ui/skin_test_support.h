/*
 * Gives a test a scratch folder that goes away with its scope, and writes text files, solid-colour
 * PNGs and hand-assembled PNGs to paths the caller picks. The solid ones go through QImage. The
 * hand-assembled kind is built chunk by chunk in memory, with its own checksums, so its header can
 * declare a size that was never allocated.
 */
#pragma once
// Fixtures of the theme and skin tests: temporary folders and image files.
#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tarvell::ui::testing_support {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("tarvell-theme-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  // The error_code overload keeps a filesystem error from throwing out of the destructor, which
  // would end the process.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A w x h PNG of one colour.
inline void write_png(const std::filesystem::path& p, int w, int h, QRgb color) {
  std::filesystem::create_directories(p.parent_path());
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(color);
  // A fatal assertion returns from this function only, so the calling test carries on after a
  // failed save.
  ASSERT_TRUE(img.save(QString::fromStdString(p.string()), "PNG"));
}

inline std::uint32_t crc32(const unsigned char* data, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= data[i];
    // The mask 0 - (c & 1) is all ones when the low bit is set and zero otherwise, which applies
    // the polynomial without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

// A PNG whose header declares w x h pixels, with almost no pixel data behind it.
inline void write_png_header_only(const std::filesystem::path& p, std::uint32_t w, std::uint32_t h) {
  std::vector<unsigned char> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto be32 = [&](std::vector<unsigned char>& v, std::uint32_t x) {
    for (int i = 3; i >= 0; --i) v.push_back(static_cast<unsigned char>(x >> (8 * i)));
  };
  auto chunk = [&](const char* type, std::vector<unsigned char> data) {
    // The length counts the data alone, while the checksum below covers type and data.
    be32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<unsigned char> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(out, crc32(body.data(), body.size()));
  };
  std::vector<unsigned char> ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
  chunk("IHDR", ihdr);
  chunk("IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  chunk("IEND", {});
  // The parent folder must exist already: unlike the other two writers, this one does not create
  // it.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                           static_cast<std::streamsize>(out.size()));
}

}  // namespace tarvell::ui::testing_support
