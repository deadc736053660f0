/*
 * Turns Markdown source into a flat list of paragraph, list item and code blocks, and draws such
 * blocks as GUI elements. parse runs cmark's iterator over the syntax tree and feeds each event to
 * a Walk, which gathers styled spans and closes them into blocks. For drawing, render_block picks
 * the layout and leans on build_inline, which joins the spans into one string with matching style
 * runs, link ranges and fade weights. Offsets throughout are bytes of that joined text.
 * MarkdownCache puts parse behind a hash lookup, so unchanged source isn't parsed again.
 */
#include "ui/markdown.h"

#include "base/hash.h"
#include "base/text.h"
#include "gui/app.h"
#include "gui/text.h"

#include <cmark.h>

#include <algorithm>
#include <memory>

namespace tarvell::ui {
namespace markdown {
namespace {

// The event walk over the parser's tree: the state of the display model
// being built, fed one start, end or leaf event at a time.
class Walk {
 public:
  enum class Kind { Paragraph, Heading, Html };

  // Moves the blocks out, so call it once, after the last event; an item or block still open at
  // that point isn't included.
  std::vector<MdBlock> finish() { return std::move(blocks_); }

  // Inside a list item no new block begins: the text joins the item's spans, with a space between,
  // so a loose item holding paragraphs "a" and "b" reads "a b".
  void start_block(Kind, std::optional<std::uint8_t> level) {
    if (item_depth_ > 0) {
      push_space_if_any();
      return;
    }
    spans_.clear();
    in_block_ = true;
    heading_ = level;
  }
  void end_block(Kind kind) {
    if (item_depth_ != 0 || !in_block_) return;
    // cmark ends an HTML block's literal with a line feed, which would otherwise show as an empty
    // last line.
    if (kind == Kind::Html && !spans_.empty() && spans_.back().text.ends_with('\n')) spans_.back().text.pop_back();
    blocks_.push_back({MdBlock::Paragraph{std::move(spans_), kind == Kind::Heading ? heading_ : std::nullopt}});
    spans_.clear();
    in_block_ = false;
    heading_.reset();
  }
  // Text gathered so far in the item is flushed first, so that the code block lands after it in
  // the output order.
  void start_code() {
    if (item_depth_ > 0) flush_item();
    code_.emplace();
  }
  void end_code() {
    blocks_.push_back({MdBlock::CodeBlock{code_ ? std::move(*code_) : std::string()}});
    code_.reset();
  }
  // An ordered list counts up from its start number; an unordered one has no number, and the empty
  // optional also marks it as such.
  void start_list(std::optional<std::uint64_t> start) { lists_.push_back({start, start.has_value()}); }
  void end_list() {
    if (!lists_.empty()) lists_.pop_back();
  }
  // Nested items are folded into the outermost one: "- a" holding "- b" gives a single item "a b".
  // Only the outermost item sets the number and kind that flush_item will use.
  void start_item() {
    if (item_depth_ > 0) {
      push_space_if_any();
    } else {
      spans_.clear();
      continued_ = false;
    }
    std::optional<std::uint64_t> n;
    bool ordered = false;
    if (!lists_.empty()) {
      n = lists_.back().next;
      ordered = lists_.back().ordered;
      // The count advances for nested items too, but on their own list's counter, so an inner list
      // doesn't disturb the outer numbering.
      if (n) lists_.back().next = *n + 1;
    }
    if (item_depth_ == 0) {
      item_number_ = n;
      item_ordered_ = ordered;
    }
    ++item_depth_;
  }
  // Leaving a nested item only drops the depth; the outermost one emits what has been gathered.
  // Setting the depth to zero, not decrementing it, keeps the unsigned counter from wrapping on an
  // unmatched end.
  void end_item() {
    if (item_depth_ >= 2) {
      --item_depth_;
      return;
    }
    flush_item();
    item_depth_ = 0;
  }
  // Depth counters, not flags, so that closing an inner emphasis leaves an outer one in force. The
  // clamp keeps a stray end from cancelling the next start.
  void emphasis(int d) { emphasis_ = std::max(0, emphasis_ + d); }
  void strong(int d) { strong_ = std::max(0, strong_ + d); }
  void start_link(std::string_view url) {
    // A refused target still pushes an entry, an empty one, so that end_link pops the right level;
    // the link's words then show as ordinary text.
    links_.push_back(accept_link(url) ? std::optional<std::string>(url) : std::nullopt);
  }
  void end_link() {
    if (!links_.empty()) links_.pop_back();
  }
  void text(std::string_view t) {
    // While a code block is open its text goes to the code buffer and never becomes a span.
    if (code_) {
      code_->append(t);
      return;
    }
    if (open()) push(std::string(t), false);
  }
  void inline_code(std::string_view t) {
    if (open()) push(std::string(t), true);
  }
  void soft_break() {
    if (open()) push(" ", false);
  }
  void hard_break() {
    if (open()) push("\n", false);
  }

 private:
  // Text counts only within a block or an item. The item test matters for tight lists, whose
  // paragraphs raise no block events.
  bool open() const { return item_depth_ > 0 || in_block_; }
  void push(std::string t, bool code) {
    std::optional<std::string> link;
    if (!links_.empty() && links_.back()) link = links_.back();
    spans_.push_back({std::move(t), std::move(link), strong_ > 0, emphasis_ > 0, code});
  }
  void push_space_if_any() {
    if (!spans_.empty()) push(" ", false);
  }
  // The first flush of an item makes the ListItem, even with no spans, so its marker is still
  // shown. Later flushes make plain paragraphs, and only if there is text: an item with "a", a
  // code block, then "b" yields ListItem "a", CodeBlock, Paragraph "b".
  void flush_item() {
    auto spans = std::move(spans_);
    spans_.clear();
    if (!continued_)
      blocks_.push_back({MdBlock::ListItem{item_number_, std::move(spans), item_ordered_}});
    else if (!spans.empty())
      blocks_.push_back({MdBlock::Paragraph{std::move(spans), std::nullopt}});
    continued_ = true;
  }

  struct Counter {
    std::optional<std::uint64_t> next;
    bool ordered = false;
  };
  std::vector<MdSpan> spans_;
  std::vector<MdBlock> blocks_;
  std::size_t item_depth_ = 0;
  bool in_block_ = false;
  std::optional<std::uint8_t> heading_;
  int strong_ = 0, emphasis_ = 0;
  // One counter per open list, innermost last.
  std::vector<Counter> lists_;
  std::vector<std::optional<std::string>> links_;
  std::optional<std::string> code_;
  std::optional<std::uint64_t> item_number_;
  bool item_ordered_ = false;
  // Set once the current outermost item has produced its ListItem; cleared when the next outermost
  // item starts.
  bool continued_ = false;
};

// cmark returns null for a node without a literal, and a string_view must not be built from null.
// The view points into the node, so it's valid only while the tree lives; Walk copies what it
// keeps.
std::string_view literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s ? std::string_view(s) : std::string_view();
}

// A paragraph directly inside an item of a tight list is not a block of its
// own: its text belongs to the item.
bool tight_item_paragraph(cmark_node* n) {
  cmark_node* item = cmark_node_parent(n);
  if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list && cmark_node_get_list_tight(list);
}

// Freeing the document node frees the whole tree below it.
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

std::uint8_t ascii_lower(char c) {
  return static_cast<std::uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Multiplies the colour's own alpha by the weight, so alpha 0.5 at weight 0.4 becomes 0.2.
gui::Rgba scaled(HslaColor c, float w) { return c.with_alpha(c.a * w).to_rgba(); }

}  // namespace

// Accepts only http, https and mailto targets, in any letter case, with no white space or control
// characters. A relative target such as "docs/a" has no colon and is refused.
bool accept_link(std::string_view target) {
  for (char32_t c : text::to_u32(target))
    if (text::is_white_space(c) || text::is_control(c)) return false;
  auto colon = target.find(':');
  if (colon == std::string_view::npos) return false;
  auto scheme = target.substr(0, colon);
  return iequals(scheme, "http") || iequals(scheme, "https") || iequals(scheme, "mailto");
}

std::vector<MdBlock> parse(std::string_view source) {
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parse_document(source.data(), source.size(), CMARK_OPT_DEFAULT));
  if (!doc) return {};
  // Declared after doc, so it's destroyed before the tree it walks.
  std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(doc.get()));
  Walk w;
  for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it.get());
    bool enter = ev == CMARK_EVENT_ENTER;
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_LIST:
        if (enter) {
          std::optional<std::uint64_t> start;
          // The start is clamped at zero before the cast, since a negative int would become a huge
          // unsigned number.
          if (cmark_node_get_list_type(n) == CMARK_ORDERED_LIST)
            start = static_cast<std::uint64_t>(std::max(0, cmark_node_get_list_start(n)));
          w.start_list(start);
        } else {
          w.end_list();
        }
        break;
      case CMARK_NODE_ITEM: enter ? w.start_item() : w.end_item(); break;
      case CMARK_NODE_CODE_BLOCK:
        // A leaf here: start, its literal (final line feed kept), end.
        w.start_code();
        w.text(literal(n));
        w.end_code();
        break;
      // Also a leaf: cmark gives it no exit event, so the block is opened and closed here.
      case CMARK_NODE_HTML_BLOCK:
        w.start_block(Walk::Kind::Html, std::nullopt);
        w.text(literal(n));
        w.end_block(Walk::Kind::Html);
        break;
      case CMARK_NODE_PARAGRAPH:
        // Skipped on enter and exit alike. For a nested tight item start_item has already added
        // the separating space, and start_block would add a second.
        if (tight_item_paragraph(n)) break;
        enter ? w.start_block(Walk::Kind::Paragraph, std::nullopt) : w.end_block(Walk::Kind::Paragraph);
        break;
      case CMARK_NODE_HEADING:
        if (enter)
          w.start_block(Walk::Kind::Heading, static_cast<std::uint8_t>(cmark_node_get_heading_level(n)));
        else
          w.end_block(Walk::Kind::Heading);
        break;
      case CMARK_NODE_TEXT:
      case CMARK_NODE_HTML_INLINE: w.text(literal(n)); break;
      case CMARK_NODE_CODE: w.inline_code(literal(n)); break;
      case CMARK_NODE_SOFTBREAK: w.soft_break(); break;
      case CMARK_NODE_LINEBREAK: w.hard_break(); break;
      case CMARK_NODE_EMPH: w.emphasis(enter ? 1 : -1); break;
      case CMARK_NODE_STRONG: w.strong(enter ? 1 : -1); break;
      case CMARK_NODE_LINK:
        if (enter) {
          // cmark already writes an e-mail autolink's target as "mailto:...".
          const char* url = cmark_node_get_url(n);
          w.start_link(url ? url : "");
        } else {
          w.end_link();
        }
        break;
      default: break;  // document, block quote, thematic break, image: their text flows through
    }
  }
  return w.finish();
}

// Counts the same bytes that build_inline joins, so offsets summed from it agree with the fade's;
// a list item's marker isn't counted.
std::size_t text_len(const MdBlock& block) {
  auto spans_len = [](const std::vector<MdSpan>& spans) {
    std::size_t n = 0;
    for (const auto& s : spans) n += s.text.size();
    return n;
  };
  if (auto* l = std::get_if<MdBlock::ListItem>(&block.v)) return spans_len(l->spans);
  if (auto* p = std::get_if<MdBlock::Paragraph>(&block.v)) return spans_len(p->spans);
  return std::get<MdBlock::CodeBlock>(block.v).text.size();
}

// Each non-empty span gives one run, or several where the fade changes weight inside it. Runs
// cover the text in order without gaps, because each one's length is taken from where the last
// ended.
Inline build_inline(const std::vector<MdSpan>& spans, bool heading, const Theme& theme,
                    const std::optional<Fade>& fade) {
  Inline out;
  for (const auto& s : spans) out.text += s.text;
  std::size_t start = 0;
  for (const auto& s : spans) {
    const std::size_t end = start + s.text.size();
    gui::TextRun base;
    base.font.families = {s.code ? std::string("Menlo") : theme.font.family};
    base.font.weight = heading || s.bold ? 700 : 400;
    base.font.italic = s.italic;
    HslaColor color = s.link ? theme.accent : theme.text;
    std::optional<HslaColor> background;
    if (s.code) background = theme.surface;
    auto piece = [&](std::size_t from, std::size_t to, float w) {
      gui::TextRun r = base;
      r.len = to - from;
      r.color = scaled(color, w);
      if (background) r.background = scaled(*background, w);
      if (s.link) r.underline = gui::Underline{scaled(theme.accent, w), 1};
      out.runs.push_back(std::move(r));
    };
    if (!fade) {
      if (end > start) piece(start, end, 1);
    } else {
      std::size_t pos = start;
      // A pair's weight holds up to its breakpoint, and the tail weight covers the rest. With
      // block_start 100, a breakpoint at 110 is offset 10 here: a span over 0–6 is wholly weighted
      // by that pair, and one over 6–13 splits into 6–10 and 10–13.
      for (const auto& p : fade->ramp.pairs) {
        std::size_t rel = p.breakpoint > fade->block_start ? p.breakpoint - fade->block_start : 0;
        // Rounded down to a character boundary so that no run splits a UTF-8 sequence.
        std::size_t cut = gui::floor_char_boundary(out.text, std::min(rel, end));
        // Breakpoints before this span, or already passed, add no run.
        if (cut <= pos) continue;
        piece(pos, cut, p.weight);
        pos = cut;
      }
      if (pos < end) piece(pos, end, fade->ramp.tail);
    }
    if (s.link) out.links.push_back({gui::ByteRange{start, end}, *s.link});
    start = end;
  }
  return out;
}

// Only text with links becomes interactive. The ranges and urls are filled in step, so the index
// given to the click handler picks the matching url; the handler owns its copies and doesn't
// depend on the block.
gui::Element render_inline(const std::vector<MdSpan>& spans, bool heading, std::size_t index,
                           const std::optional<Fade>& fade, const Theme& theme) {
  Inline in = build_inline(spans, heading, theme, fade);
  if (in.links.empty()) return gui::styled_text(std::move(in.text), std::move(in.runs));
  std::vector<gui::ByteRange> ranges;
  std::vector<std::string> urls;
  for (auto& [r, url] : in.links) {
    ranges.push_back(r);
    urls.push_back(std::move(url));
  }
  return gui::interactive_text(gui::ElementId("md-inline", index), std::move(in.text), std::move(in.runs),
                               std::move(ranges))
      .on_link_click([urls = std::move(urls)](std::size_t i, gui::EventCx& cx) {
        if (i < urls.size()) cx.app().open_url(urls[i]);
      });
}

gui::Element render_block(const MdBlock& block, std::size_t index, const std::optional<Fade>& fade,
                          const Theme& theme) {
  // Parts painted as a whole, the code background and the list marker, take the weight at the
  // block's start; the text fades piece by piece.
  const float first = fade ? fade->ramp.weight_at(fade->block_start) : 1.f;
  if (auto* p = std::get_if<MdBlock::Paragraph>(&block.v)) {
    bool heading = p->heading_level.has_value();
    auto box = gui::div().w_full().child(render_inline(p->spans, heading, index, fade, theme));
    // Levels 1 and 2 get the larger size; deeper headings differ from body text only by weight.
    if (heading && *p->heading_level <= 2) box.text_size(theme.font.header_size);
    return box;
  }
  if (auto* c = std::get_if<MdBlock::CodeBlock>(&block.v)) {
    auto box = gui::div()
                   .w_full()
                   .padding({gui::rems(0.25f), gui::rems(0.5f), gui::rems(0.25f), gui::rems(0.5f)})
                   .rounded(theme.button_radius)
                   .bg(gui::Fill(scaled(theme.surface, first)))
                   .text_color(theme.text.to_rgba())
                   .font_family({"Menlo"});
    if (!fade) return std::move(box).child(gui::text(c->text));
    Inline in = build_inline({MdSpan{c->text, std::nullopt, false, false, true}}, false, theme, fade);
    for (auto& r : in.runs) r.background.reset();  // the container's background only
    return std::move(box).child(gui::styled_text(std::move(in.text), std::move(in.runs)));
  }
  const auto& item = std::get<MdBlock::ListItem>(block.v);
  std::string marker = !item.ordered ? std::string("\u2022") : std::to_string(item.number.value_or(1)) + ".";
  return gui::div()
      .flex_row()
      .gap(gui::rems(0.25f))
      .child(gui::text(std::move(marker)).text_color(scaled(theme.muted, first)))
      .child(gui::div().flex_1().min_w_0().child(render_inline(item.spans, false, index, fade, theme)));
}

}  // namespace markdown

// A hit renews the entry's stamp, so the smallest stamp marks the least recently used entry.
MdBlocks MarkdownCache::blocks(std::string_view source) {
  const std::uint64_t h = xxh3_64(source);
  const std::uint64_t stamp = ++clock_;
  if (auto it = entries_.find(h); it != entries_.end()) {
    it->second.second = stamp;
    return it->second.first;
  }
  // Checked before inserting, so the map can reach kEvictAbove + 1 entries and stays there. The
  // linear search for the oldest runs only on a miss.
  if (entries_.size() > kEvictAbove) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
    entries_.erase(oldest);
  }
  // Shared ownership lets a caller go on using a list after its entry has been evicted.
  auto list = std::make_shared<const std::vector<MdBlock>>(markdown::parse(source));
  entries_.emplace(h, std::make_pair(list, stamp));
  return list;
}

}  // namespace tarvell::ui
