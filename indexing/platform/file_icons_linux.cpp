// File icons on Linux: the MIME type's icon from the freedesktop icon theme,
// rendered to a square PNG. Qt is used only inside this adapter (MIME
// database, image decoding, SVG rendering, PNG encoding), on any thread, but
// only once the QGuiApplication exists and only onto QImage.
#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QMimeDatabase>
#include <QMimeType>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "base/desktop_entry.h"
#include "base/drop_notice.h"
#include "base/read_file.h"
#include "indexing/platform/system_icons.h"

namespace tarvell::indexing::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFileIconsLogTarget = "tarvell_indexing::file_icons";

struct ThemeDir {
  std::string subdir;
  int size = 0;
  bool scalable = false;
};

struct Theme {
  std::vector<fs::path> bases;  // every "<data dir>/icons/<name>" that exists
  std::vector<ThemeDir> dirs;
  std::vector<std::string> inherits;
};

std::string trim(std::string s) {
  auto a = s.find_first_not_of(" \t\r");
  auto b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) {
    item = trim(item);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Reads the parts of index.theme that the lookup needs, through the bounded
// reader: the file is anyone's (a FIFO or a device there must not hold the
// index). A missing index is usual; one that cannot be read or parsed is told
// once, and the lookup goes on down the chain without it.
void read_index(const fs::path& file, Theme& theme) {
  auto text = read_file(file, kPlistCap);
  if (!text) {
    if (text.error().kind != ReadFileError::Kind::Os || text.error().os_error != ENOENT)
      tell_drop(kFileIconsLogTarget, "icon theme index could not be read", text.error());
    return;
  }
  auto sections = desktop::parse_groups(*text);
  if (!sections) {
    tell_drop(kFileIconsLogTarget, "icon theme index could not be read", file, sections.error());
    return;
  }
  forget_drop(file);
  auto value = [&](std::string_view group, std::string_view key) -> std::string {
    auto g = sections->find(group);
    if (g == sections->end()) return {};
    auto v = g->second.find(key);
    return v == g->second.end() ? std::string() : v->second;
  };
  if (theme.inherits.empty()) theme.inherits = split_list(value("Icon Theme", "Inherits"));
  if (!theme.dirs.empty()) return;
  for (const auto& d : split_list(value("Icon Theme", "Directories"))) {
    ThemeDir td{d, std::atoi(value(d, "Size").c_str()), value(d, "Type") == "Scalable"};
    if (td.scalable || td.size > 0) theme.dirs.push_back(td);
  }
}

class DesktopIconRenderer : public FileIconRenderer {
 public:
  DesktopIconRenderer(std::vector<fs::path> data_dirs, std::string theme)
      : data_dirs_(std::move(data_dirs)), first_theme_(std::move(theme)) {
    if (data_dirs_.empty()) data_dirs_ = default_data_dirs();
  }

  std::optional<std::vector<std::uint8_t>> render_png(const fs::path& path, int size) override {
    std::lock_guard lock(mu_);
    std::error_code ec;
    std::vector<QString> names;
    if (fs::is_directory(fs::status(path, ec))) {
      names = {QStringLiteral("folder")};
    } else {
      // Made on first use: Qt's MIME database reads the XDG folders of that
      // moment once for the whole process, and icons by name never need it.
      if (!mime_) mime_.emplace();
      const QMimeType mt = mime_->mimeTypeForFile(QString::fromUtf8(path.c_str()));
      if (mt.isValid()) names = {mt.iconName(), mt.genericIconName()};
    }
    for (const auto& name : names) {
      if (name.isEmpty()) continue;
      if (auto file = lookup(name.toStdString(), size)) {
        if (auto png = render(*file, size)) return png;
      }
    }
    return std::nullopt;
  }

  std::optional<fs::path> locate_icon(std::string_view icon, int size) override {
    if (icon.empty()) return std::nullopt;
    if (icon.front() == '/') {
      std::error_code ec;
      fs::path file{std::string(icon)};
      return fs::is_regular_file(fs::status(file, ec)) ? std::optional<fs::path>(file) : std::nullopt;
    }
    // A name never walks out of the theme folders.
    if (icon.find('/') != std::string_view::npos || icon.find("..") != std::string_view::npos) return std::nullopt;
    std::lock_guard lock(mu_);
    return lookup(std::string(icon), size);
  }

  std::optional<std::vector<std::uint8_t>> render_file_png(const fs::path& file, int size) override {
    return render(file, size);
  }

 private:
  static std::vector<fs::path> default_data_dirs() {
    std::vector<fs::path> out;
    const char* home = std::getenv("HOME");
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home && *data_home) out.emplace_back(data_home);
    else if (home && *home) out.push_back(fs::path(home) / ".local/share");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    for (const auto& d : split_list_colon(dirs && *dirs ? dirs : "/usr/local/share:/usr/share")) out.emplace_back(d);
    return out;
  }
  static std::vector<std::string> split_list_colon(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ':'))
      if (!item.empty()) out.push_back(item);
    return out;
  }

  const Theme& theme(const std::string& name) {
    auto it = themes_.find(name);
    if (it != themes_.end()) return it->second;
    Theme t;
    for (const auto& d : data_dirs_) {
      auto base = d / "icons" / name;
      std::error_code ec;
      if (!fs::is_directory(base, ec)) continue;
      t.bases.push_back(base);
      read_index(base / "index.theme", t);
    }
    return themes_.emplace(name, std::move(t)).first->second;
  }

  // The theme chain: the first theme, its parents (breadth first), hicolor.
  std::vector<std::string> chain() {
    std::vector<std::string> order;
    std::set<std::string> seen;
    std::vector<std::string> todo = {first_theme_};
    for (std::size_t i = 0; i < todo.size() && order.size() < 16; ++i) {
      if (!seen.insert(todo[i]).second) continue;
      order.push_back(todo[i]);
      for (const auto& p : theme(todo[i]).inherits) todo.push_back(p);
    }
    if (!seen.count("hicolor")) order.push_back("hicolor");
    return order;
  }

  std::optional<fs::path> lookup(const std::string& icon, int size) {
    if (icon.find('/') != std::string::npos) return std::nullopt;
    for (const auto& name : chain()) {
      const Theme& t = theme(name);
      std::optional<fs::path> best;
      int best_score = 0;
      for (const auto& d : t.dirs) {
        for (const auto& base : t.bases) {
          for (const char* ext : {".svg", ".png"}) {
            auto file = base / d.subdir / (icon + ext);
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) continue;
            // Prefer a scalable image, then the smallest one at least as
            // large as asked, then the largest smaller one.
            int score = d.scalable && std::string(ext) == ".svg" ? 1'000'000
                        : d.size >= size                          ? 500'000 - d.size
                                                                  : d.size;
            if (!best || score > best_score) best = file, best_score = score;
          }
        }
      }
      if (best) return best;
    }
    for (const auto& d : data_dirs_) {
      for (const char* ext : {".svg", ".png"}) {
        auto file = d / "pixmaps" / (icon + ext);
        std::error_code ec;
        if (fs::is_regular_file(file, ec)) return file;
      }
    }
    return std::nullopt;
  }

  static std::optional<std::vector<std::uint8_t>> render(const fs::path& file, int size) {
    // QPainter reads the application's font, and the first thread to touch
    // Qt's GUI becomes its main one: with no QGuiApplication yet (or ever, in
    // a program that makes none) this draws nothing.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
    QImage canvas(size, size, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    // Through read_file: the file may be anyone's (an entry's Icon path), and
    // a FIFO or an endless device must not stall the scan.
    auto data = read_file(file, kImageCap);
    if (!data) return std::nullopt;
    const QByteArray qdata = QByteArray::fromRawData(data->data(), static_cast<qsizetype>(data->size()));
    if (file.extension() == ".svg" || file.extension() == ".svgz") {
      QSvgRenderer svg(qdata);
      if (!svg.isValid()) return std::nullopt;
      QPainter p(&canvas);
      svg.render(&p, QRectF(0, 0, size, size));
    } else {
      QImage img = QImage::fromData(qdata);
      if (img.isNull()) return std::nullopt;
      img = img.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      QPainter p(&canvas);
      p.drawImage((size - img.width()) / 2, (size - img.height()) / 2, img);
    }
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    if (!canvas.save(&buf, "PNG")) return std::nullopt;
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }

  std::mutex mu_;
  std::vector<fs::path> data_dirs_;
  std::string first_theme_;
  std::map<std::string, Theme> themes_;
  std::optional<QMimeDatabase> mime_;
};

}  // namespace

std::shared_ptr<FileIconRenderer> make_desktop_icon_renderer(std::vector<fs::path> data_dirs, std::string theme) {
  return std::make_shared<DesktopIconRenderer>(std::move(data_dirs), std::move(theme));
}

}  // namespace tarvell::indexing::platform
