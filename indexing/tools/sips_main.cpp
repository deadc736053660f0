// tarvell-sips: converts the largest PNG image of an .icns file into a PNG
// whose larger side is at most the given size. Takes the arguments of
//   sips -s format png -Z <size> <icns> --out <png>
// and exits 0 on success, 1 for what it cannot read or write, 2 for a wrong
// command line.
#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/read_file.h"
#include "indexing/tools/icns_png.h"

namespace {

constexpr std::size_t kMaxInput = 64u << 20;

int usage() {
  std::fputs("usage: tarvell-sips -s format png -Z <size> <icns> --out <png>\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() != 8 || args[0] != "-s" || args[1] != "format" || args[2] != "png" || args[3] != "-Z" ||
      args[6] != "--out")
    return usage();
  const std::string size_text(args[4]);
  char* end = nullptr;
  const long max_side = std::strtol(size_text.c_str(), &end, 10);
  if (end == nullptr || *end != '\0' || max_side <= 0 || max_side > 4096) return usage();
  const std::string in(args[5]);
  const std::string out(args[7]);

  // The icon is a bundle's, so anyone's: read as every outside file is, never
  // waiting on a FIFO and never past the cap.
  auto read = tarvell::read_file(in, kMaxInput);
  if (!read) {
    std::fprintf(stderr, "tarvell-sips: cannot read %s\n", read.error().message().c_str());
    return 1;
  }
  std::vector<std::uint8_t> data(read->begin(), read->end());
  auto entry = tarvell::indexing::tools::largest_png_entry(data);
  if (!entry) {
    std::fprintf(stderr, "tarvell-sips: %s\n", entry.error().c_str());
    return 1;
  }
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(data.data() + entry->offset),
                          static_cast<int>(entry->size), "PNG")) {
    std::fputs("tarvell-sips: the PNG image does not decode\n", stderr);
    return 1;
  }
  // This process makes no QGuiApplication: it only decodes, shrinks and
  // encodes a QImage on its one thread, and shrinking never goes through a
  // QPainter (which would need the application's font).
  if (image.width() > max_side || image.height() > max_side)
    image = image.scaled(static_cast<int>(max_side), static_cast<int>(max_side), Qt::KeepAspectRatio,
                         Qt::SmoothTransformation);
  if (!image.save(QString::fromStdString(out), "PNG")) {
    std::fprintf(stderr, "tarvell-sips: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
