#include "gui/text.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QGlyphRun>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

namespace tarvell::gui {

// ---------------------------------------------------------------------------
// UTF-8 helpers

size_t utf8_char_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;  // a stray continuation byte counts alone
}

static bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

size_t floor_char_boundary(std::string_view s, size_t byte) {
  if (byte >= s.size()) return s.size();
  while (byte > 0 && is_continuation(static_cast<unsigned char>(s[byte]))) --byte;
  return byte;
}

size_t utf8_to_utf16_offset(std::string_view s, size_t byte) {
  size_t u16 = 0;
  for (size_t i = 0; i < s.size() && i < byte;) {
    size_t n = std::min(utf8_char_len(static_cast<unsigned char>(s[i])), s.size() - i);
    u16 += n == 4 ? 2 : 1;
    i += n;
  }
  return u16;
}

size_t utf16_to_utf8_offset(std::string_view s, size_t u16) {
  size_t i = 0, units = 0;
  while (i < s.size() && units < u16) {
    size_t n = std::min(utf8_char_len(static_cast<unsigned char>(s[i])), s.size() - i);
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return i;
}

size_t utf16_length(std::string_view s) { return utf8_to_utf16_offset(s, s.size()); }

// ---------------------------------------------------------------------------
// ShapedLine

namespace {

std::vector<TextRun> normalized_runs(size_t len, std::span<const TextRun> runs) {
  std::vector<TextRun> out;
  size_t at = 0;
  for (const auto& r : runs) {
    if (at >= len) break;
    TextRun c = r;
    c.len = std::min(r.len, len - at);
    if (c.len == 0) continue;
    at += c.len;
    out.push_back(std::move(c));
  }
  if (at < len) {
    if (!out.empty()) {
      out.back().len += len - at;
    } else {
      TextRun tail = runs.empty() ? TextRun{} : runs.back();
      tail.len = len - at;
      out.push_back(std::move(tail));
    }
  }
  return out;
}

std::vector<TextRun> slice_runs(std::span<const TextRun> runs, size_t start, size_t end) {
  std::vector<TextRun> out;
  size_t at = 0;
  for (const auto& r : runs) {
    size_t rs = at, re = at + r.len;
    at = re;
    size_t s = std::max(rs, start), e = std::min(re, end);
    if (e > s) {
      TextRun c = r;
      c.len = e - s;
      out.push_back(std::move(c));
    }
  }
  if (out.empty() && !runs.empty()) {
    TextRun c = runs.back();
    c.len = end - start;
    out.push_back(std::move(c));
  }
  return out;
}

QColor qcolor(Rgba c) { return QColor::fromRgbF(c.r, c.g, c.b, c.a); }

}  // namespace

float ShapedLine::x_for_index(size_t byte) const {
  auto it = std::lower_bound(starts.begin(), starts.end(), byte);
  if (it == starts.end()) return width;
  return xs[static_cast<size_t>(it - starts.begin())];
}

size_t ShapedLine::index_for_x(float x) const {
  size_t found = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    if (xs[i] <= x)
      found = starts[i];
    else
      break;
  }
  return found;
}

size_t ShapedLine::closest_index_for_x(float x) const {
  size_t best = 0;
  float best_d = INFINITY;
  for (size_t i = 0; i <= starts.size(); ++i) {
    float xi = i < starts.size() ? xs[i] : width;
    size_t bi = i < starts.size() ? starts[i] : text.size();
    float d = std::abs(xi - x);
    if (d < best_d) {
      best_d = d;
      best = bi;
    }
  }
  return best;
}

void ShapedLine::paint(QPainter& p, Point origin, float line_height) const {
  float baseline = origin.y + baseline_in(line_height);
  // Decorations are the layer's own, so a 1 px underline stays 1 px.
  size_t at = 0;
  auto span_x = [&](size_t s, size_t e) { return std::pair{x_for_index(s), e >= text.size() ? width : x_for_index(e)}; };
  for (const auto& r : runs) {
    if (r.background) {
      auto [x0, x1] = span_x(at, at + r.len);
      p.fillRect(QRectF(origin.x + x0, origin.y, x1 - x0, line_height), qcolor(*r.background));
    }
    at += r.len;
  }
  if (glyphs) glyphs->paint(p, origin.x, baseline);
  at = 0;
  for (const auto& r : runs) {
    auto [x0, x1] = span_x(at, at + r.len);
    if (r.underline) {
      float t = std::max(r.underline->thickness, 0.f);
      float y = std::round(baseline + std::max(1.f, descent * 0.35f));
      p.fillRect(QRectF(origin.x + x0, y, x1 - x0, t), qcolor(r.underline->color));
    }
    if (r.strikethrough) {
      float y = std::round(baseline - ascent * 0.3f);
      p.fillRect(QRectF(origin.x + x0, y, x1 - x0, 1), qcolor(r.color));
    }
    at += r.len;
  }
}

size_t WrappedText::index_for_point(Point p) const {
  if (lines.empty()) return 0;
  int li = line_height > 0 ? static_cast<int>(std::floor(p.y / line_height)) : 0;
  if (li < 0) return 0;
  if (static_cast<size_t>(li) >= lines.size()) return line_starts.back() + lines.back().text.size();
  return line_starts[li] + lines[li].closest_index_for_x(p.x);
}

void WrappedText::paint(QPainter& p, Point origin) const {
  for (size_t i = 0; i < lines.size(); ++i)
    lines[i].paint(p, {origin.x, origin.y + static_cast<float>(i) * line_height}, line_height);
}

// ---------------------------------------------------------------------------
// The line cache, wrapping and truncation, shared by the backends

namespace {
template <class T>
void put(std::string& k, const T& v) {
  k.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void put_color(std::string& k, const Rgba& c) {
  put(k, c.r);
  put(k, c.g);
  put(k, c.b);
  put(k, c.a);
}
}  // namespace

ShapedLine TextSystem::shape_line(std::string_view text, float font_size, std::span<const TextRun> runs) {
  std::string key;
  key.reserve(text.size() + 64 + runs.size() * 48);
  put(key, font_size);
  put(key, text.size());
  key.append(text);
  for (const auto& r : runs) {
    put(key, r.len);
    for (const auto& f : r.font.families) {
      key.append(f);
      key.push_back('\0');
    }
    put(key, r.font.weight);
    key.push_back(static_cast<char>(r.font.italic | (r.strikethrough << 1) | (bool(r.background) << 2) |
                                    (bool(r.underline) << 3)));
    put_color(key, r.color);
    if (r.background) put_color(key, *r.background);
    if (r.underline) {
      put_color(key, r.underline->color);
      put(key, r.underline->thickness);
    }
  }
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  if (auto it = old_cache_.find(key); it != old_cache_.end()) {
    ShapedLine l = it->second;
    cache_.emplace(std::move(key), l);
    return l;
  }
  ShapedLine l = shape_uncached(text, font_size, runs);
  if (cache_.size() >= kCacheSize) {
    old_cache_ = std::move(cache_);
    cache_.clear();
  }
  cache_.emplace(std::move(key), l);
  return l;
}

WrappedText TextSystem::wrap(std::string_view text, float font_size, float line_height,
                             std::span<const TextRun> runs_in, std::optional<float> width) {
  auto runs = normalized_runs(text.size(), runs_in);
  WrappedText out;
  out.line_height = line_height;
  auto add_line = [&](size_t s, size_t e) {
    auto r = slice_runs(runs, s, e);
    out.lines.push_back(shape_line(text.substr(s, e - s), font_size, r));
    out.line_starts.push_back(s);
  };
  size_t para = 0;
  for (;;) {
    size_t nl = text.find('\n', para);
    size_t pend = nl == std::string_view::npos ? text.size() : nl;
    if (!width || pend == para) {
      add_line(para, pend);
    } else {
      auto full_runs = slice_runs(runs, para, pend);
      ShapedLine full = shape_line(text.substr(para, pend - para), font_size, full_runs);
      auto x_at = [&](size_t b) { return b >= pend - para ? full.width : full.x_for_index(b); };
      size_t ls = 0, plen = pend - para;
      while (ls < plen) {
        float x0 = x_at(ls);
        size_t best_break = 0, best_char = 0;
        for (size_t i = 0; i <= full.starts.size(); ++i) {
          size_t b = i < full.starts.size() ? full.starts[i] : plen;
          if (b <= ls) continue;
          if (x_at(b) - x0 > *width + 0.01f) break;
          best_char = b;
          if (b == plen || text[para + b - 1] == ' ') best_break = b;
        }
        size_t e = best_break ? best_break : best_char;
        if (e == 0 || e <= ls) {  // not even one character fits: take one
          e = ls + utf8_char_len(static_cast<unsigned char>(text[para + ls]));
          e = std::min(e, plen);
        }
        add_line(para + ls, para + e);
        ls = e;
      }
    }
    if (nl == std::string_view::npos) break;
    para = nl + 1;
  }
  float w = 0;
  for (const auto& l : out.lines) w = std::max(w, l.width);
  out.size = {w, line_height * static_cast<float>(out.lines.size())};
  return out;
}

ShapedLine TextSystem::truncate(std::string_view text, float font_size, std::span<const TextRun> runs_in,
                                float width) {
  auto runs = normalized_runs(text.size(), runs_in);
  ShapedLine full = shape_line(text, font_size, runs);
  if (full.width <= width + 0.01f) return full;
  static constexpr std::string_view kEllipsis = "\u2026";
  std::vector<TextRun> er{runs.empty() ? TextRun{} : runs.back()};
  er[0].len = kEllipsis.size();
  float ew = shape_line(kEllipsis, font_size, er).width;
  size_t cut = 0;
  for (size_t i = 0; i < full.starts.size(); ++i) {
    if (full.xs[i] + ew <= width)
      cut = full.starts[i];
    else
      break;
  }
  // starts[i] is where character i begins, so the prefix before it fits.
  std::string s(text.substr(0, cut));
  s += kEllipsis;
  auto r = cut > 0 ? slice_runs(runs, 0, cut) : std::vector<TextRun>{};
  TextRun tail = runs.empty() ? TextRun{} : runs[0];
  if (!r.empty()) tail = r.back();
  tail.len = kEllipsis.size();
  r.push_back(tail);
  return shape_line(s, font_size, r);
}

// ---------------------------------------------------------------------------
// Qt backend

namespace {

// Glyph runs taken once from the layout, so a cached line paints without shaping again.
class QtGlyphs final : public GlyphPainter {
 public:
  std::vector<std::pair<QGlyphRun, QColor>> runs;
  float ascent = 0;  // of the laid-out line, whose top is at 0
  void paint(QPainter& p, float x, float baseline) const override {
    QPen old = p.pen();
    for (const auto& [run, color] : runs) {
      p.setPen(color);
      p.drawGlyphRun(QPointF(x, baseline - ascent), run);
    }
    p.setPen(old);
  }
};

class FakeGlyphs final : public GlyphPainter {
 public:
  struct Box {
    float x, w;
    Rgba c;
  };
  std::vector<Box> boxes;
  float ascent = 0;
  void paint(QPainter& p, float x, float baseline) const override {
    for (const auto& b : boxes) p.fillRect(QRectF(x + b.x, baseline - ascent, b.w, ascent), qcolor(b.c));
  }
};

// The glyphs of a line shaped in pieces, each drawn at its own x.
class PiecedGlyphs final : public GlyphPainter {
 public:
  struct Piece {
    float x, width;
    std::shared_ptr<const GlyphPainter> glyphs;
  };
  std::vector<Piece> pieces;
  float overhang = 0;  // how far a glyph may reach past its advance
  // Pieces wholly outside the visible area are not drawn: a long line runs far past its box.
  void paint(QPainter& p, float x, float baseline) const override {
    QRectF visible = p.worldTransform().inverted().mapRect(QRectF(p.viewport()));
    if (p.hasClipping()) visible &= p.clipBoundingRect();
    for (const auto& piece : pieces) {
      float left = x + piece.x;
      if (left - overhang > visible.right() || left + piece.width + overhang < visible.left()) continue;
      if (piece.glyphs) piece.glyphs->paint(p, left, baseline);
    }
  }
};

// Qt finds a caret's x by walking its item's glyphs from the item's start, so
// measuring every character of one long item is quadratic (a 4,000-byte query
// took tens of milliseconds). A long line is shaped in pieces instead: cut
// after a space where it has one (nothing is shaped across a space anyway),
// else at a grapheme boundary chosen by the text itself, so that an edit
// reshapes only the pieces around it and the rest come from the cache. A
// line holding right-to-left text and no left-to-right letters is cut the
// same way and its pieces laid out from the right; a line that mixes both
// directions stays whole, since its pieces would lose their visual order.
constexpr size_t kPieceBytes = 64;
constexpr size_t kLongestPiece = 128;

char32_t decode(std::string_view s, size_t i, size_t& n) {
  n = std::min(utf8_char_len(static_cast<unsigned char>(s[i])), s.size() - i);
  char32_t c = static_cast<unsigned char>(s[i]);
  if (n > 1) {
    c &= 0x3f >> (n - 1);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  }
  return c;
}

enum class Directions { LeftToRight, RightToLeft, Mixed };

Directions directions_of(std::string_view s) {
  bool rtl = false, ltr = false;
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    switch (QChar::direction(decode(s, i, n))) {
      case QChar::DirR:
      case QChar::DirAL:
      case QChar::DirRLE:
      case QChar::DirRLO:
      case QChar::DirRLI:
      case QChar::DirFSI: rtl = true; break;
      case QChar::DirL:
      case QChar::DirLRE:
      case QChar::DirLRO:
      case QChar::DirLRI: ltr = true; break;
      default: break;
    }
    if (rtl && ltr) return Directions::Mixed;
  }
  return rtl ? Directions::RightToLeft : Directions::LeftToRight;
}

// True when a grapheme cluster cannot go on into `c` after `prev`: `c`
// extends nothing (no mark, joiner, variation selector, skin tone, Hangul
// vowel or final, or regional indicator) and `prev` joins nothing. Cautious
// rather than complete: a cut is only ever put off to a later character.
bool starts_grapheme(char32_t prev, char32_t c) {
  if (prev == 0x200D || c == 0x200D || c == 0x200C) return false;
  if ((c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0xE0020 && c <= 0xE007F)) return false;
  if ((c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0x1F1E6 && c <= 0x1F1FF)) return false;
  if ((c >= 0x1160 && c <= 0x11FF) || (c >= 0xD7B0 && c <= 0xD7FF)) return false;
  if (prev >= 0x1100 && prev <= 0x115F) return false;  // a leading Hangul consonant
  switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format: return false;
    default: return true;
  }
}

// Where pieces start (0 left out): once a piece holds kPieceBytes, after a
// space; from half as much again, also before a character whose hash picks
// it (one in sixteen); at kLongestPiece at the latest; always at a grapheme
// boundary. A cut depends only on the text since the cut before it, so the
// pieces ahead of an edit keep their text, and those after it soon find
// their old cuts again.
std::vector<size_t> piece_starts(std::string_view s) {
  std::vector<size_t> cuts;
  if (s.size() <= 2 * kPieceBytes) return cuts;
  size_t from = 0, n = 0;
  char32_t prev = decode(s, 0, n);
  for (size_t i = n; i < s.size(); i += n) {
    const char32_t c = decode(s, i, n);
    const size_t held = i - from;
    if (held >= kPieceBytes) {
      const bool after_space = s[i - 1] == ' ';
      const bool picked =
          held >= kPieceBytes * 3 / 2 && ((static_cast<std::uint32_t>(c) * 2654435761u) >> 28) == 0;
      if ((after_space || picked || held >= kLongestPiece) && starts_grapheme(prev, c)) {
        cuts.push_back(i);
        from = i;
      }
    }
    prev = c;
  }
  return cuts;
}

template <class Shape>
ShapedLine join_pieces(std::string_view text, float font_size, std::span<const TextRun> runs_in,
                       const std::vector<size_t>& cuts, bool right_to_left, Shape shape) {
  ShapedLine line;
  line.text = std::string(text);
  line.runs = normalized_runs(text.size(), runs_in);
  line.font_size = font_size;
  auto glyphs = std::make_shared<PiecedGlyphs>();
  float x = 0;
  size_t from = 0;
  for (size_t k = 0; k <= cuts.size(); ++k) {
    size_t to = k < cuts.size() ? cuts[k] : text.size();
    auto runs = slice_runs(line.runs, from, to);
    ShapedLine p = shape(text.substr(from, to - from), std::span<const TextRun>(runs));
    for (size_t i = 0; i < p.starts.size(); ++i) {
      line.starts.push_back(from + p.starts[i]);
      line.xs.push_back(x + p.xs[i]);
    }
    line.ascent = std::max(line.ascent, p.ascent);
    line.descent = std::max(line.descent, p.descent);
    glyphs->pieces.push_back({x, p.width, p.glyphs});
    x += p.width;
    from = to;
  }
  line.width = x;
  if (right_to_left) {
    // The first piece stands at the right end, each later one to its left:
    // a piece at x moves to width - x - its width, and its carets with it.
    size_t i = 0;
    for (size_t k = 0; k < glyphs->pieces.size(); ++k) {
      auto& piece = glyphs->pieces[k];
      const float moved = x - piece.x - piece.width;
      const size_t to = k < cuts.size() ? cuts[k] : text.size();
      for (; i < line.starts.size() && line.starts[i] < to; ++i) line.xs[i] += moved - piece.x;
      piece.x = moved;
    }
  }
  glyphs->overhang = font_size;
  line.glyphs = std::move(glyphs);
  return line;
}

}  // namespace

struct QtTextSystem::Impl {
  std::map<std::string, QFont> fonts;
  QFont font(const Font& f, float px) {
    std::string key;
    for (const auto& fam : f.families) key += fam + ",";
    key += std::to_string(static_cast<int>(f.weight)) + (f.italic ? "i" : "") +
           std::to_string(std::lround(px * 64));
    auto it = fonts.find(key);
    if (it != fonts.end()) return it->second;
    QStringList fams;
    bool mono = false;
    for (const auto& fam : f.families) {
      if (fam == ".SystemUIFont") {
        fams << QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
      } else {
        if (fam == "Menlo") mono = true;
        fams << QString::fromStdString(fam);
      }
    }
    if (mono) fams << QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    QFont q = fams.isEmpty() ? QFontDatabase::systemFont(QFontDatabase::GeneralFont) : QFont(fams);
    if (mono) q.setStyleHint(QFont::Monospace);
    q.setPixelSize(std::max(1, static_cast<int>(std::lround(px))));
    q.setWeight(static_cast<QFont::Weight>(std::clamp(static_cast<int>(f.weight), 100, 900)));
    q.setItalic(f.italic);
    fonts.emplace(key, q);
    return q;
  }
};

QtTextSystem::QtTextSystem() : impl_(std::make_unique<Impl>()) {}
QtTextSystem::~QtTextSystem() = default;

ShapedLine QtTextSystem::shape_uncached(std::string_view text, float font_size, std::span<const TextRun> runs_in) {
  if (text.size() > 2 * kPieceBytes) {
    if (const Directions d = directions_of(text); d != Directions::Mixed) {
      if (auto cuts = piece_starts(text); !cuts.empty())
        return join_pieces(text, font_size, runs_in, cuts, d == Directions::RightToLeft,
                           [&](std::string_view piece, std::span<const TextRun> runs) {
                             return shape_line(piece, font_size, runs);  // an edit reshapes only the pieces it touched
                           });
    }
  }
  ShapedLine line;
  line.text = std::string(text);
  line.runs = normalized_runs(text.size(), runs_in);
  line.font_size = font_size;
  if (line.runs.empty()) line.runs.push_back(TextRun{});
  QString qs = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  auto layout = std::make_unique<QTextLayout>(qs, impl_->font(line.runs[0].font, font_size));
  QList<QTextLayout::FormatRange> formats;
  size_t at = 0;
  float ascent = 0, descent = 0;
  for (const auto& r : line.runs) {
    QTextLayout::FormatRange fr;
    fr.start = static_cast<int>(utf8_to_utf16_offset(text, at));
    fr.length = static_cast<int>(utf8_to_utf16_offset(text, at + r.len)) - fr.start;
    QFont f = impl_->font(r.font, font_size);
    fr.format.setFont(f);
    fr.format.setForeground(qcolor(r.color));
    formats.push_back(fr);
    QFontMetricsF fm(f);
    ascent = std::max(ascent, static_cast<float>(fm.ascent()));
    descent = std::max(descent, static_cast<float>(fm.descent()));
    at += r.len;
  }
  layout->setFormats(formats);
  QTextOption opt;
  opt.setWrapMode(QTextOption::NoWrap);
  layout->setTextOption(opt);
  layout->beginLayout();
  QTextLine ql = layout->createLine();
  if (ql.isValid()) {
    ql.setLineWidth(1e7);
    ql.setPosition(QPointF(0, 0));
  }
  layout->endLayout();
  line.ascent = ascent;
  line.descent = descent;
  if (ql.isValid()) {
    line.width = static_cast<float>(ql.naturalTextWidth());
    int u16 = 0;
    for (size_t i = 0; i < text.size();) {
      if (layout->isValidCursorPosition(u16)) {
        line.starts.push_back(i);
        line.xs.push_back(static_cast<float>(ql.cursorToX(u16)));
      }
      size_t n = std::min(utf8_char_len(static_cast<unsigned char>(text[i])), text.size() - i);
      u16 += n == 4 ? 2 : 1;
      i += n;
    }
  }
  auto glyphs = std::make_shared<QtGlyphs>();
  glyphs->ascent = ql.isValid() ? static_cast<float>(ql.ascent()) : ascent;
  for (const auto& fr : formats) {
    for (auto& gr : layout->glyphRuns(fr.start, fr.length)) glyphs->runs.emplace_back(gr, fr.format.foreground().color());
  }
  line.glyphs = std::move(glyphs);
  return line;
}

ShapedLine FakeTextSystem::shape_uncached(std::string_view text, float font_size, std::span<const TextRun> runs_in) {
  ShapedLine line;
  line.text = std::string(text);
  line.runs = normalized_runs(text.size(), runs_in);
  line.font_size = font_size;
  line.ascent = font_size * 0.8f;
  line.descent = font_size * 0.2f;
  float adv = font_size * 0.5f;
  auto g = std::make_shared<FakeGlyphs>();
  g->ascent = line.ascent;
  size_t run = 0, run_end = line.runs.empty() ? text.size() : line.runs[0].len;
  float x = 0;
  for (size_t i = 0; i < text.size();) {
    while (run + 1 < line.runs.size() && i >= run_end) run_end += line.runs[++run].len;
    line.starts.push_back(i);
    line.xs.push_back(x);
    if (text[i] != ' ') g->boxes.push_back({x + 1, adv - 2, line.runs.empty() ? Rgba{} : line.runs[run].color});
    x += adv;
    i += std::min(utf8_char_len(static_cast<unsigned char>(text[i])), text.size() - i);
  }
  line.width = x;
  line.glyphs = g;
  return line;
}

}  // namespace tarvell::gui
