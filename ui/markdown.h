#pragma once
// Markdown widgets: CommonMark source (libcmark, default options, no
// extensions) turned into a flat list of display blocks, a parse cache keyed
// by the source's XXH3-64, and the drawing of each block as wrappable styled
// text with clickable links and an optional fade ramp for streamed text.
//
// The model is small: paragraphs, headings, list items and code blocks;
// nested lists join their outer item; block quotes, images and raw HTML lose
// their structure and show their text. Only http, https and mailto links are
// links; any other target shows as plain text.
//
// UI thread only; block lists are immutable and may be shared.
#include "gui/element.h"
#include "ui/stream_motion.h"
#include "ui/theme.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace tarvell::ui {

struct MdSpan {
  std::string text;
  std::optional<std::string> link;  // inside an accepted link
  bool bold = false;
  bool italic = false;
  bool code = false;
  bool operator==(const MdSpan&) const = default;
};

struct MdBlock {
  struct ListItem {
    std::optional<std::uint64_t> number;
    std::vector<MdSpan> spans;
    bool ordered = false;
    bool operator==(const ListItem&) const = default;
  };
  struct Paragraph {
    std::vector<MdSpan> spans;
    std::optional<std::uint8_t> heading_level;
    bool operator==(const Paragraph&) const = default;
  };
  struct CodeBlock {
    std::string text;  // as the parser delivers it: every line ends with a line feed
    bool operator==(const CodeBlock&) const = default;
  };
  std::variant<ListItem, Paragraph, CodeBlock> v;
  bool operator==(const MdBlock&) const = default;
};

using MdBlocks = std::shared_ptr<const std::vector<MdBlock>>;

class MarkdownCache {
 public:
  static constexpr std::size_t kEvictAbove = 64;  // so at most 65 entries

  // The parsed blocks of `source`; parsed once while it stays among the most
  // recently used sources.
  MdBlocks blocks(std::string_view source);
  std::size_t size() const { return entries_.size(); }

 private:
  // The hash alone names the source; the text is not kept.
  std::unordered_map<std::uint64_t, std::pair<MdBlocks, std::uint64_t>> entries_;
  std::uint64_t clock_ = 0;
};

namespace markdown {

// Parses without caching.
std::vector<MdBlock> parse(std::string_view source);

// Whether a link target may open: no white space or control characters, and
// the scheme before the first ":" is http, https or mailto (any ASCII case).
bool accept_link(std::string_view target);

// Text bytes a block contributes to its source's total: its spans' texts, or
// its code.
std::size_t text_len(const MdBlock& block);

struct Fade {
  const RevealRamp& ramp;
  std::size_t block_start;  // text bytes of all earlier blocks
};

struct Inline {
  std::string text;
  std::vector<gui::TextRun> runs;
  std::vector<std::pair<gui::ByteRange, std::string>> links;
};

Inline build_inline(const std::vector<MdSpan>& spans, bool heading, const Theme& theme,
                    const std::optional<Fade>& fade);
gui::Element render_inline(const std::vector<MdSpan>& spans, bool heading, std::size_t index,
                           const std::optional<Fade>& fade, const Theme& theme);
gui::Element render_block(const MdBlock& block, std::size_t index, const std::optional<Fade>& fade,
                          const Theme& theme);

}  // namespace markdown
}  // namespace tarvell::ui
