/*
 * Pins down the path from Markdown source to styled runs. The parser tests flatten each block into
 * one readable line through the two describe() overloads, so a table row can state its whole
 * expected result as strings. The cache tests compare list pointers, which tells a kept parse from
 * a repeated one with equal content. The inline tests call build_inline on hand-written spans,
 * without the parser, to check byte ranges, theme styles and how a fade ramp splits the text.
 */
#include "ui/markdown.h"

#include "gui/text.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarvell::ui {
namespace {

// A block as one line: "P1:" heading level, "P:" paragraph, "L•:" / "L3.:" list
// items, "C:" code; links as [text](url), code spans in backticks, bold in
// **, italics in _.
std::string describe(const MdBlock& b) {
  auto spans = [](const std::vector<MdSpan>& ss) {
    std::string out;
    for (const auto& s : ss) {
      std::string t = s.text;
      if (s.code) t = "`" + t + "`";
      if (s.bold) t = "**" + t + "**";
      if (s.italic) t = "_" + t + "_";
      if (s.link) t = "[" + t + "](" + *s.link + ")";
      out += t;
    }
    return out;
  };
  if (auto* p = std::get_if<MdBlock::Paragraph>(&b.v))
    return "P" + (p->heading_level ? std::to_string(*p->heading_level) : std::string()) + ":" + spans(p->spans);
  if (auto* l = std::get_if<MdBlock::ListItem>(&b.v)) {
    // An ordered item that carries no number prints as "?.", so a lost number shows up in the
    // failure text and cannot pass for a bullet.
    std::string marker = !l->ordered ? "•" : (l->number ? std::to_string(*l->number) : std::string("?")) + ".";
    return "L" + marker + ":" + spans(l->spans);
  }
  // Code is the alternative left after the two checks above; std::get would throw if the variant
  // held something else.
  return "C:" + std::get<MdBlock::CodeBlock>(b.v).text;
}

std::vector<std::string> describe(std::string_view source) {
  std::vector<std::string> out;
  for (const auto& b : markdown::parse(source)) out.push_back(describe(b));
  return out;
}

TEST(MarkdownParseTest, BlocksFromTheEventWalk) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<std::string> blocks;
  };
  const Case cases[] = {
      {"empty source", "", {}},
      {"heading level 1", "# Title", {"P1:Title"}},
      {"heading level 3", "### Sub *part*", {"P3:Sub _part_"}},
      {"ordered from 1", "1. one\n2. two", {"L1.:one", "L2.:two"}},
      {"ordered from 3", "3. three\n4. four", {"L3.:three", "L4.:four"}},
      {"bullet", "- item", {"L•:item"}},
      {"nested bullet joins with one space", "- outer\n  - inner", {"L•:outer inner"}},
      {"loose list keeps one item per item", "- a\n\n- b", {"L•:a", "L•:b"}},
      {"item, code block, the rest as a plain paragraph",
       "- before\n  ```\n  code\n  ```\n  after",
       {"L•:before", "C:code\n", "P:after"}},
      {"links: only http, https and mailto",
       "[j](javascript:alert(1)) [f](ftp://h/f) [s](HTTPS://e.org) <me@x.org>",
       {"P:j f [s](HTTPS://e.org) [me@x.org](mailto:me@x.org)"}},
      {"a target with white space is plain text", "[x](<http://a b>)", {"P:x"}},
      {"hard break keeps a line feed", "one  \ntwo", {"P:one\ntwo"}},
      {"soft break is one space", "one\ntwo", {"P:one two"}},
      {"code block keeps its final line feed", "```\nlet x\n```", {"C:let x\n"}},
      {"indented code", "    a\n    b", {"C:a\nb\n"}},
      {"inline html shows as text", "a <b>bold</b> c", {"P:a <b>bold</b> c"}},
      {"html block loses its final line feed", "<div>\nhi\n</div>\n", {"P:<div>\nhi\n</div>"}},
      {"pipe table is one paragraph", "| a | b |\n|---|---|\n| 1 | 2 |", {"P:| a | b | |---|---| | 1 | 2 |"}},
      {"styles", "**b** _i_ `c` [**l**](http://x)", {"P:**b** _i_ `c` [**l**](http://x)"}},
      {"block quote shows its text", "> quoted", {"P:quoted"}},
      {"image shows its alt text", "![alt](http://x/y.png)", {"P:alt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(c.source), c.blocks);
  }
}

// The rejected targets cover separate rules: a wrong scheme, no colon at all, an ASCII space or
// tab, the delete character 0x7f, and the non-ASCII no-break space, which an ASCII-only white
// space test would let through.
TEST(MarkdownParseTest, AcceptsLinkTargets) {
  const std::pair<const char*, bool> cases[] = {
      {"http://a", true},       {"https://a/b?c", true},    {"HtTpS://a", true},    {"mailto:x@y", true},
      {"javascript:x", false},  {"ftp://a", false},         {"noscheme", false},    {"http://a b", false},
      {"http://a\tb", false},   {"http://a\x7f", false},    {"http://a\u00a0", false}, {"", false},
  };
  for (const auto& [target, ok] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(markdown::accept_link(target), ok);
  }
}

TEST(MarkdownCacheTest, KeepsTheMostRecentlyUsedSources) {
  auto source = [](int i) { return "text " + std::to_string(i); };
  {
    MarkdownCache cache;
    MdBlocks first = cache.blocks(source(0));
    // Source 0 plus these 65 make 66 distinct sources, one more than the cache may hold, so the
    // least recently used one, source 0, has to go.
    for (int i = 1; i <= 65; ++i) cache.blocks(source(i));
    EXPECT_EQ(cache.size(), 65u);
    // Holding `first` keeps the old list alive, so a new parse cannot land at the same address and
    // the pointer comparison is reliable.
    EXPECT_NE(cache.blocks(source(0)), first);  // parsed again
  }
  {
    MarkdownCache cache;
    MdBlocks first = cache.blocks(source(0));
    for (int i = 1; i <= 65; ++i) {
      cache.blocks(source(i));
      // Reading source 0 midway renews its use, so it outlasts the 35 sources that follow. The
      // eviction at the end then falls on source 1, the oldest by then.
      if (i == 30) EXPECT_EQ(cache.blocks(source(0)), first);
    }
    EXPECT_EQ(cache.blocks(source(0)), first);  // kept
  }
  MarkdownCache cache;
  // An empty source still yields a list that can be dereferenced, not a null pointer.
  EXPECT_TRUE(cache.blocks("")->empty());
}

TEST(MarkdownInlineTest, StylesEachSpanFromTheTheme) {
  Theme theme = Theme::dark();
  std::vector<MdSpan> spans = {{"plain ", {}, false, false, false},
                               {"bold", {}, true, false, false},
                               {"code", {}, false, false, true},
                               {"link", "https://x", false, true, false}};
  // The span texts are joined without separators, so run and link offsets are sums of byte
  // lengths: 6 + 4 + 4 = 14 is where "link" starts, and 14 + 4 = 18 is its end.
  auto in = markdown::build_inline(spans, false, theme, std::nullopt);
  EXPECT_EQ(in.text, "plain boldcodelink");
  ASSERT_EQ(in.runs.size(), 4u);
  EXPECT_EQ(in.runs[0].font.weight, 400);
  EXPECT_EQ(in.runs[0].color, theme.text.to_rgba());
  EXPECT_EQ(in.runs[1].font.weight, 700);
  EXPECT_EQ(in.runs[2].font.families, std::vector<std::string>{"Menlo"});
  EXPECT_EQ(in.runs[2].background, theme.surface.to_rgba());
  EXPECT_EQ(in.runs[3].color, theme.accent.to_rgba());
  EXPECT_TRUE(in.runs[3].font.italic);
  ASSERT_TRUE(in.runs[3].underline);
  EXPECT_EQ(in.runs[3].underline->color, theme.accent.to_rgba());
  EXPECT_EQ(in.runs[3].underline->thickness, 1);
  ASSERT_EQ(in.links.size(), 1u);
  EXPECT_EQ(in.links[0].first.start, 14u);
  EXPECT_EQ(in.links[0].first.end, 18u);
  EXPECT_EQ(in.links[0].second, "https://x");
  // The heading flag alone makes the plain first span bold.
  auto heading = markdown::build_inline(spans, true, theme, std::nullopt);
  EXPECT_EQ(heading.runs[0].font.weight, 700);
}

TEST(MarkdownInlineTest, AFadeRampNeverCutsInsideACharacter) {
  Theme theme = Theme::dark();
  const std::string text = "h\u00e9llo w\u00f6rld \u2603!";  // 2- and 3-byte characters
  // The text is 18 bytes long, and the ramp is moved over every offset, including those inside a
  // character and past the end. With bp = 2 the first point falls in the middle of the two-byte
  // character that starts at byte 1.
  for (std::size_t bp = 0; bp <= text.size(); ++bp) {
    SCOPED_TRACE(bp);
    RevealRamp ramp;
    ramp.pairs[0] = {bp, 1.0f};
    ramp.pairs[1] = {bp + 1, 0.5f};
    // Eight points share one offset, which would give empty runs if each point made its own.
    for (std::size_t k = 2; k < 10; ++k) ramp.pairs[k] = {bp + 2, 0.0f};
    ramp.tail = 0;
    auto in = markdown::build_inline({{text, {}, false, false, false}}, false, theme, markdown::Fade{ramp, 0});
    std::size_t pos = 0;
    for (const auto& r : in.runs) {
      EXPECT_GT(r.len, 0u);
      pos += r.len;
      // Rounding down leaves a position unchanged only when it is already on a character boundary.
      EXPECT_EQ(gui::floor_char_boundary(text, pos), pos);
    }
    EXPECT_EQ(pos, text.size());
    // Ten points can cut one span into at most eleven pieces.
    EXPECT_LE(in.runs.size(), 11u);
  }
}

TEST(MarkdownInlineTest, BlockStartShiftsTheRamp) {
  Theme theme = Theme::dark();
  RevealRamp ramp;
  // Ramp offsets count from the start of the whole source, so this one becomes 12 - 10 = 2 within
  // the block.
  ramp.pairs[0] = {12, 1.0f};  // the block starts at 10: its first 2 bytes are settled
  // These points lie beyond the block's end at 14, so its last two bytes take their opacity of 0.
  for (std::size_t k = 1; k < 10; ++k) ramp.pairs[k] = {20, 0.0f};
  auto in = markdown::build_inline({{"abcd", {}, false, false, false}}, false, theme, markdown::Fade{ramp, 10});
  ASSERT_EQ(in.runs.size(), 2u);
  EXPECT_EQ(in.runs[0].len, 2u);
  EXPECT_EQ(in.runs[0].color.a, theme.text.to_rgba().a);
  EXPECT_EQ(in.runs[1].color.a, 0.f);
}

}  // namespace
}  // namespace tarvell::ui
