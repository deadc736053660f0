/*
 * Builds icon containers in memory: solid-colour PNG images are encoded to strings, then packed as
 * entries behind a container header. The data isn't checked, so tests can also pack entries that
 * are no image.
 */
#pragma once
// Building .icns containers in tests: PNG entries drawn with Qt.
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarvell::indexing::testing {

inline std::string png_bytes(int w, int h, QColor color) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(color);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return bytes.toStdString();
}

inline void put_be32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
}

// entries: (four-letter type, data)
inline std::string icns(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string body;
  for (const auto& [type, data] : entries) {
    body += type.substr(0, 4);
    // The stored length covers the entry's own 8-byte header: 100 bytes of data are written as
    // 108.
    put_be32(body, static_cast<std::uint32_t>(data.size() + 8));
    body += data;
  }
  std::string out = "icns";
  // The total likewise includes the 8 bytes of magic and length in front of the body.
  put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
  return out + body;
}

}  // namespace tarvell::indexing::testing
