#pragma once
// Text shaping and measuring. Offsets are UTF-8 byte offsets; UTF-16 appears
// only in the helpers for the input-method boundary.
#include "gui/geometry.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class QPainter;

namespace tarvell::gui {

// The default line height, as a factor of the font size.
inline constexpr float kLineHeightFactor = 1.618f;
inline constexpr float kRemSize = 16.f;

struct Font {
  std::vector<std::string> families;  // ".SystemUIFont" is the system UI font
  float weight = 400;                 // 100..900
  bool italic = false;
  friend bool operator==(const Font&, const Font&) = default;
};

struct Underline {
  Rgba color;
  float thickness = 1;
  friend bool operator==(const Underline&, const Underline&) = default;
};

struct TextRun {
  size_t len = 0;  // bytes
  Font font{};
  Rgba color{};
  std::optional<Rgba> background{};
  std::optional<Underline> underline{};
  bool strikethrough = false;
};

// Glyph painting of one shaped line; the backend's part.
class GlyphPainter {
 public:
  virtual ~GlyphPainter() = default;
  // Draws the glyphs with their left edge at x and their baseline at `baseline`.
  virtual void paint(QPainter& p, float x, float baseline) const = 0;
};

class ShapedLine {
 public:
  std::string text;
  std::vector<TextRun> runs;
  float font_size = 0;
  float width = 0;
  float ascent = 0;
  float descent = 0;
  // Character starts (byte offsets, ascending, starting at 0) and their x; the
  // end of the text is not among them.
  std::vector<size_t> starts;
  std::vector<float> xs;
  std::shared_ptr<const GlyphPainter> glyphs;

  // The x of the first glyph whose index is at or after `byte`; the width when none.
  float x_for_index(size_t byte) const;
  // The start of the last glyph whose x is at or before `x` (0 when none).
  size_t index_for_x(float x) const;
  // The character boundary nearest to `x` (the end of the text included).
  size_t closest_index_for_x(float x) const;
  // Backgrounds, glyphs, underlines and strike-throughs, with the line's box at
  // `origin` and `line_height` tall (the glyphs are centred in it).
  void paint(QPainter& p, Point origin, float line_height) const;
  float baseline_in(float line_height) const { return (line_height - (ascent + descent)) / 2 + ascent; }
};

struct WrappedText {
  std::vector<ShapedLine> lines;
  std::vector<size_t> line_starts;  // byte offset of each line in the whole text
  float line_height = 0;
  Size size;
  // The byte offset nearest to a point relative to the text's top left.
  size_t index_for_point(Point p) const;
  void paint(QPainter& p, Point origin) const;
};

class TextSystem {
 public:
  virtual ~TextSystem() = default;
  // Shapes one line; runs cover the text (a missing tail takes the last run's
  // style). Lines are cached: trees are rebuilt every frame with the same texts.
  ShapedLine shape_line(std::string_view text, float font_size, std::span<const TextRun> runs);

  // Greedy word wrapping at `width` (none: only at line feeds).
  WrappedText wrap(std::string_view text, float font_size, float line_height, std::span<const TextRun> runs,
                   std::optional<float> width);
  // One line, cut with an ellipsis "…" at a character boundary when wider than `width`.
  ShapedLine truncate(std::string_view text, float font_size, std::span<const TextRun> runs, float width);

 protected:
  virtual ShapedLine shape_uncached(std::string_view text, float font_size, std::span<const TextRun> runs) = 0;

 private:
  static constexpr size_t kCacheSize = 2048;
  // Two generations: the older one is dropped when the newer fills up.
  std::unordered_map<std::string, ShapedLine> cache_, old_cache_;
};

// QTextLayout shaping with real fonts.
class QtTextSystem final : public TextSystem {
 public:
  QtTextSystem();
  ~QtTextSystem() override;

 protected:
  ShapedLine shape_uncached(std::string_view text, float font_size, std::span<const TextRun> runs) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Every character advances by font_size * 0.5 and is drawn as a box: for
// tests that need exact positions.
class FakeTextSystem final : public TextSystem {
 protected:
  ShapedLine shape_uncached(std::string_view text, float font_size, std::span<const TextRun> runs) override;
};

// UTF-8 helpers.
size_t utf8_char_len(unsigned char lead);
// The start of the character that `byte` falls in.
size_t floor_char_boundary(std::string_view s, size_t byte);
// Byte offset -> UTF-16 offset, and back (an offset inside a character moves to its end).
size_t utf8_to_utf16_offset(std::string_view s, size_t byte);
size_t utf16_to_utf8_offset(std::string_view s, size_t u16);
size_t utf16_length(std::string_view s);

}  // namespace tarvell::gui
