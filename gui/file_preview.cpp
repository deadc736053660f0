/*
 * Shows one file at a time in a reusable window, as an image, as text or as a card of basic facts.
 * preview() places the window, clears the old content and starts a task that has
 * inspect_for_preview classify the file on the background pool. The result comes back to the UI
 * thread, is stored in PreviewView and triggers a new render. load_ holds that task, so replacing
 * or cancelling it keeps a late result from reaching the view.
 */
#include "gui/file_preview.h"

#include "base/read_file.h"
#include "gui/host.h"

#include <QBuffer>
#include <QDateTime>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeDatabase>
#include <QPalette>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

namespace tarvell::gui {
namespace {

namespace fs = std::filesystem;

// What the layer's path images decode.
constexpr std::array kImageTypes = {"image/png", "image/jpeg", "image/webp", "image/gif", "image/bmp", "image/svg+xml"};

// A path such as "/" or "/tmp/" has an empty filename, so the whole path stands in for it.
std::string name_of(const fs::path& p) {
  auto name = p.filename().string();
  return name.empty() ? p.string() : name;
}

// Drops a multi-byte sequence cut off at the end of a head read.
void drop_cut_sequence(std::string& s) {
  std::size_t n = s.size();
  // Looks back at most four bytes, the longest UTF-8 sequence, for the byte that starts the last
  // character.
  for (std::size_t back = 1; back <= std::min<std::size_t>(4, n); ++back) {
    auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // For a tail of E2 82, the lead byte is found at back = 2 but announces 3 bytes, so both are
    // dropped. With E2 82 AC the length matches and nothing is cut.
    if (len > back) s.resize(n - back);
    return;
  }
}

std::string lossy_utf8(std::string bytes, bool cut) {
  if (cut) drop_cut_sequence(bytes);
  // Bytes that are not valid UTF-8 become replacement characters, so the result is valid whatever
  // the file held.
  std::string out = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
  // The layer breaks lines at line feeds only.
  std::erase(out, '\r');
  return out;
}

const char* inode_type(fs::file_type t) {
  switch (t) {
    case fs::file_type::directory: return "inode/directory";
    case fs::file_type::fifo: return "inode/fifo";
    case fs::file_type::character: return "inode/chardevice";
    case fs::file_type::block: return "inode/blockdevice";
    case fs::file_type::socket: return "inode/socket";
    // Covers regular and unknown types; the caller then leaves the description empty.
    default: return nullptr;
  }
}

std::string grouped(std::uintmax_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: 1234567 gets one with 6 left
    // and one with 3 left, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

PreviewContent inspect_for_preview(const fs::path& path) {
  PreviewContent c;
  c.name = name_of(path);
  QMimeDatabase db;
  std::error_code ec;
  // status() never opens the file, so a FIFO cannot block here.
  fs::file_status st = fs::status(path, ec);
  if (!ec) {
    // Each call here overwrites `ec`, so the check after this block sees the outcome of the last
    // one. A failed query just leaves its field empty.
    if (auto size = fs::file_size(path, ec); !ec) c.size = size;
    if (auto t = fs::last_write_time(path, ec); !ec) {
      // file_clock has its own epoch; converting to system time first gives the Unix seconds that
      // QDateTime expects.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::file_clock::to_sys(t).time_since_epoch());
      c.modified = QDateTime::fromSecsSinceEpoch(secs.count()).toString("yyyy-MM-dd HH:mm").toStdString();
    }
    // A byte size for a directory would say nothing about its contents.
    if (st.type() == fs::file_type::directory) c.size.reset();
  }
  if (ec || st.type() != fs::file_type::regular) {
    const char* inode = ec ? nullptr : inode_type(st.type());
    if (inode) c.mime_description = db.mimeTypeForName(inode).comment().toStdString();
    return c;
  }
  // Opened as regular files only: if it changed into something else since,
  // it shows its card.
  auto head = read_file_head(path, kPreviewTextCap);
  // Unreadable files keep the card, with the name, size and date gathered so far.
  if (!head) return c;
  // A deep copy, which lets `head` be moved into the text further down.
  QByteArray data(head->data(), static_cast<qsizetype>(head->size()));
  QMimeType mime = db.mimeTypeForFileNameAndData(QString::fromStdString(path.string()), data);
  c.mime_description = mime.comment().toStdString();
  std::string type = mime.name().toStdString();
  if (std::ranges::find(kImageTypes, type) != kImageTypes.end()) {
    QBuffer buf(&data);
    buf.open(QIODevice::ReadOnly);
    QImageReader reader(&buf);
    // SVG is accepted on its MIME type alone. The other formats must also be recognised by the
    // reader from the head, or they go on to the text test.
    if (type == "image/svg+xml" || reader.canRead()) {
      c.kind = PreviewContent::Kind::Image;
      return c;
    }
  }
  // A NUL byte marks the data as binary and leaves the card; an empty head passes and becomes
  // empty text.
  if (head->find('\0') == std::string::npos) {
    c.kind = PreviewContent::Kind::Text;
    // The tail is trimmed only when the file is known to be longer than the cap. In a complete
    // file a broken last sequence is real content and shows as a replacement character.
    c.text = lossy_utf8(std::move(*head), c.size && *c.size > kPreviewTextCap);
  }
  return c;
}

// ---------------------------------------------------------------------------
// The window's view

struct PreviewView {
  PreviewWindow* owner = nullptr;
  FocusHandle focus;
  std::filesystem::path path;
  // Empty while the look is running; render then draws just the background.
  std::optional<PreviewContent> content;

  Element render(Window&, Cx<PreviewView>&) {
    QPalette pal = QGuiApplication::palette();
    auto rgba = [](QColor q) { return Rgba{q.redF(), q.greenF(), q.blueF(), 1}; };
    Rgba back = rgba(pal.color(QPalette::Base)), fore = rgba(pal.color(QPalette::Text));
    Rgba muted = rgba(pal.color(QPalette::PlaceholderText));
    // Focus and the key handler sit on the root, so the closing keys work even before the content
    // has arrived.
    auto root = div()
                    .id("preview")
                    .size_full()
                    .flex_col()
                    .bg(Fill(back))
                    .text_color(fore)
                    .track_focus(focus)
                    .on_key_down([me = owner](const KeyDownEvent& ev, EventCx& ecx) { me->key_down(ev, ecx); });
    if (!content) return root;
    switch (content->kind) {
      case PreviewContent::Kind::Image:
        return std::move(root).child(img(ImagePath{path}).id("image").size_full().object_fit(ObjectFit::ScaleDown));
      case PreviewContent::Kind::Text: {
        std::string family = QFontDatabase::systemFont(QFontDatabase::FixedFont).family().toStdString();
        return std::move(root).child(div()
                                         .id("text")
                                         .flex_1()
                                         .min_h(Length::px(0))
                                         .p(12)
                                         .overflow_hidden()
                                         .font_family({family, "monospace"})
                                         .text_size(13)
                                         .child(text(content->text)));
      }
      case PreviewContent::Kind::Card: break;
    }
    auto card = div().id("card").flex_col().gap(6.f).p(24).child(div().font_weight(600).text_size(18).child(text(content->name)));
    auto line = [&](std::string s) { return div().text_color(muted).child(text(std::move(s))); };
    if (!content->mime_description.empty()) card = std::move(card).child(line(content->mime_description));
    // Gives "1 byte", but "0 bytes" and "1,024 bytes".
    if (content->size) card = std::move(card).child(line(grouped(*content->size) + (*content->size == 1 ? " byte" : " bytes")));
    if (content->modified) card = std::move(card).child(line("Modified " + *content->modified));
    return std::move(root).child(std::move(card));
  }
};

// ---------------------------------------------------------------------------
// The previewer

PreviewWindow::PreviewWindow(App& app, Window& owner) : app_(app), owner_(owner) {}

PreviewWindow::~PreviewWindow() {
  // The load task captures `this`, so it has to end before the members it uses.
  load_.cancel();
  if (window_) window_->hide();
  window_.reset();
}

const std::optional<PreviewContent>& PreviewWindow::content() const {
  // The function returns a reference, so the empty case needs an object that outlives the call.
  static const std::optional<PreviewContent> none;
  return view_ ? view_.read().content : none;
}

void PreviewWindow::preview(const std::filesystem::path& path, std::vector<Keystroke> closing_keys) {
  closing_ = std::move(closing_keys);
  // Built on first use and then kept, since close() merely hides it.
  if (!window_) {
    Window::Options o;
    o.size = kPreviewMaxSize;
    o.kind = WindowKind::Document;
    window_ = open_qt_window(app_, o);
    view_ = app_.new_entity<PreviewView>([&](Cx<PreviewView>& cx) {
      PreviewView v;
      v.owner = this;
      v.focus = cx.focus_handle();
      return v;
    });
    window_->set_root(view_);
  }
  // At most the largest size, inside the screen of the window that asked,
  // and centred on it.
  QWindow* asker = owner_.host() ? owner_.host()->native_window() : nullptr;
  QScreen* screen = asker && asker->screen() ? asker->screen() : QGuiApplication::primaryScreen();
  // With no screen at all, a fixed area keeps the arithmetic below valid.
  QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 640, 480);
  float w = std::min(kPreviewMaxSize.w, static_cast<float>(avail.width()));
  float h = std::min(kPreviewMaxSize.h, static_cast<float>(avail.height()));
  window_->resize({w, h});
  if (auto* host = window_->host()) {
    // Half the leftover space goes on each side: a width of 800 in an area 1920 wide that starts
    // at x = 100 gives 100 + 560 = 660.
    host->set_origin({avail.x() + (avail.width() - w) / 2, avail.y() + (avail.height() - h) / 2});
    if (QWindow* q = host->native_window()) q->setTitle(QString::fromStdString(name_of(path)));
  }
  view_.update(app_, [&](PreviewView& v, Cx<PreviewView>& cx) {
    v.path = path;
    // Path and content must change together: the image branch reads `path`, so an old kind could
    // otherwise be applied to the new file.
    v.content.reset();
    cx.notify();
  });
  // A new preview replaces the look at the previous file.
  load_ = spawn(app_.executor(), [this, path]() -> Task<void> {
    // A named awaiter: g++ 12 destroys a lambda with a non-trivial capture
    // twice when it is a temporary inside the co_await expression.
    auto look = background(app_.background(), [path] { return inspect_for_preview(path); });
    // Execution continues on the UI thread from here. If load_ was replaced or cancelled
    // meanwhile, the frame is gone and `this` is never touched.
    PreviewContent c = co_await look;
    view_.update(app_, [&](PreviewView& v, Cx<PreviewView>& cx) {
      v.content = std::move(c);
      cx.notify();
    });
  });
  window_->show();
  window_->focus(view_.read().focus);
  window_->activate();
}

// A hidden window kept for reuse counts as not existing.
bool PreviewWindow::exists() const { return window_ && window_->visible(); }

bool PreviewWindow::is_key() const {
  if (!window_ || !window_->host()) return false;
  QWindow* q = window_->host()->native_window();
  // The null test matters: with no native window and no focused window, the comparison alone would
  // be true.
  return q && QGuiApplication::focusWindow() == q;
}

void PreviewWindow::close() {
  load_.cancel();
  if (window_) window_->hide();
}

void PreviewWindow::key_down(const KeyDownEvent& ev, EventCx& ecx) {
  // Auto-repeat is ignored, so a key still held down from opening the preview does not close it
  // again.
  if (ev.is_held) return;
  bool closing = std::ranges::any_of(closing_, [&](const Keystroke& k) { return k.same_keys(ev.keystroke); });
  if (!closing) return;
  // Reached for closing keys alone; other keys keep propagating.
  ecx.stop_propagation();
  close();
  // As a system panel does: the keyboard goes back to the window that asked,
  // which would otherwise stay inactive (and a launcher watching it hide).
  owner_.activate();
}

}  // namespace tarvell::gui
