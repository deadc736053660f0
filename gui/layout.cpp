/*
 * Turns a styled node tree into boxes in two passes: the engine works out sizes and positions
 * relative to each parent, then absolutize converts them to window coordinates. A container calls
 * compute on its children repeatedly, first to measure them and at last to place them, and only
 * the placing calls write to nodes. Measurements are cached for the life of one engine, which is
 * one layout_tree call. Scroll offsets are settled during placement, so the conversion to window
 * coordinates has to come after it.
 */
#include "gui/layout.h"

#include "gui/image.h"
#include "gui/text.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace tarvell::gui {

namespace {

using Opt = std::optional<float>;

// Edge widths of a padding, border or margin. h() is the horizontal sum, left plus right, not a
// height; v() is top plus bottom.
struct Box {
  float l = 0, t = 0, r = 0, b = 0;
  float h() const { return l + r; }
  float v() const { return t + b; }
};

// State of one layout pass. The cache is keyed by node address and has no invalidation, so nodes
// must not move or change their style or content while an engine is in use.
class Engine {
 public:
  explicit Engine(LayoutEnv& env) : env_(env) {}

  // The border-box size of `n` given definite sizes imposed by its parent
  // (none: from content). With `place`, positions its children too.
  Size compute(Node& n, Opt w, Opt h, bool place);

 private:
  // Cache key made of the imposed sizes. An open size is ordered as -1e30, which keeps "no width"
  // and "width 0" apart as separate entries.
  struct Key {
    Opt w, h;
    bool operator<(const Key& o) const {
      auto enc = [](Opt v) { return v ? *v : -1e30f; };
      return std::pair{enc(w), enc(h)} < std::pair{enc(o.w), enc(o.h)};
    }
  };

  float rem() const { return env_.rem; }
  Opt res(const Length& l, Opt base) const { return l.resolve(base, rem()); }
  // A length that does not resolve counts as 0.
  float res0(const Length& l, Opt base) const { return res(l, base).value_or(0); }
  Box padding(const Node& n, Opt base) const {
    const auto& p = n.style.padding;
    return {res0(p.left, base), res0(p.top, base), res0(p.right, base), res0(p.bottom, base)};
  }
  // Negative border widths are raised to 0, whereas margins keep their sign.
  Box border(const Node& n) const {
    const auto& b = n.style.border_widths;
    return {std::max(0.f, b.left), std::max(0.f, b.top), std::max(0.f, b.right), std::max(0.f, b.bottom)};
  }
  // All four sides resolve against the one base passed in, which callers take from the width, so
  // vertical margins follow the width too.
  Box margin(const Node& n, Opt base) const {
    const auto& m = n.style.margin;
    return {res0(m.left, base), res0(m.top, base), res0(m.right, base), res0(m.bottom, base)};
  }
  // The minimum is applied last and wins a conflict: with min 80 and max 50 the result is 80.
  float clamp_w(const Node& n, float v, Opt base) const {
    float mn = res(n.style.min_width, base).value_or(0);
    Opt mx = res(n.style.max_width, base);
    if (mx) v = std::min(v, *mx);
    return std::max(v, mn);
  }
  float clamp_h(const Node& n, float v, Opt base) const {
    float mn = res(n.style.min_height, base).value_or(0);
    Opt mx = res(n.style.max_height, base);
    if (mx) v = std::min(v, *mx);
    return std::max(v, mn);
  }

  Size leaf(Node& n, Opt w, Opt h, bool place, Box pb);
  Size container(Node& n, Opt w, Opt h, bool place, Box pad, Box bor);

  LayoutEnv& env_;
  // Holds results of measuring calls only.
  std::map<const Node*, std::map<Key, Size>> memo_;
};

Size Engine::compute(Node& n, Opt w, Opt h, bool place) {
  // A placing call skips the cache, because it must run for its effects on child bounds, text
  // lines and scroll state even when the size is already known.
  if (!place) {
    auto& m = memo_[&n];
    auto it = m.find({w, h});
    if (it != m.end()) return it->second;
  }
  Box pad = padding(n, w), bor = border(n);
  Size s;
  // Containers need padding and border apart, to place absolute children between them; a leaf only
  // needs their sum.
  if (n.kind == NodeKind::Div || n.kind == NodeKind::Custom)
    s = container(n, w, h, place, pad, bor);
  else
    s = leaf(n, w, h, place, Box{pad.l + bor.l, pad.t + bor.t, pad.r + bor.r, pad.b + bor.b});
  if (!place) memo_[&n][{w, h}] = s;
  return s;
}

// Sizes a node by its own content. An imposed width or height is returned unchanged, and only the
// open sides are worked out.
Size Engine::leaf(Node& n, Opt w, Opt h, bool place, Box pb) {
  const TextStyle& ts = n.text_style;
  switch (n.kind) {
    case NodeKind::Text: {
      float lh = ts.resolved_line_height();
      // The width left for the glyphs after padding and border, never below 0; none lets the text
      // run as long as it likes.
      Opt inner = w ? Opt(std::max(0.f, *w - pb.h())) : std::nullopt;
      std::vector<TextRun> runs;
      if (n.runs) {
        runs = *n.runs;
      } else {
        // Without explicit runs, a single run covers the whole text in the node's own font and
        // color.
        TextRun r;
        r.len = n.text.size();
        r.font = ts.font;
        r.color = ts.color;
        runs.push_back(std::move(r));
      }
      // Cutting a line needs a width to cut to, so truncating text with an open width is shaped
      // whole, as nowrap text is.
      if (ts.truncate || ts.nowrap) {
        ShapedLine line = ts.truncate && inner ? env_.text->truncate(n.text, ts.size, runs, *inner)
                                               : env_.text->shape_line(n.text, ts.size, runs);
        Size s{w ? *w : line.width + pb.h(), h ? *h : lh + pb.v()};
        // Stored only when placing, as the same text may be measured at several widths first. The
        // other form is cleared so that a node never keeps both.
        if (place) {
          n.truncated = std::move(line);
          n.wrapped.reset();
        }
        return s;
      }
      WrappedText wt = env_.text->wrap(n.text, ts.size, lh, runs, inner);
      Size s{w ? *w : wt.size.w + pb.h(), h ? *h : wt.size.h + pb.v()};
      if (place) {
        n.wrapped = std::move(wt);
        n.truncated.reset();
      }
      return s;
    }
    case NodeKind::Image: {
      Size in{};
      // Stays 0 x 0 until the image is ready, which leads to the padding-only size below.
      if (env_.images && n.image) {
        auto& e = env_.images->get(*n.image);
        if (e.state == ImageCache::State::Ready) in = e.intrinsic;
      }
      float iw = in.w, ih = in.h;
      if (w && h) return {*w, *h};
      // Also keeps the divisions below from dividing by zero.
      if (iw <= 0 || ih <= 0) return {w.value_or(pb.h()), h.value_or(pb.v())};
      // The aspect ratio applies to the content box, so padding and border come off before scaling
      // and go back on after: a 100 x 400 image given width 60 with 5 on each side is 50 * 4 + 10
      // = 210 high.
      if (w) return {*w, (*w - pb.h()) * ih / iw + pb.v()};
      if (h) return {(*h - pb.v()) * iw / ih + pb.h(), *h};
      // Intrinsic, scaled down (never up) to the max sizes with the aspect kept.
      float scale = 1;
      // Both limits feed one scale and the smaller wins: 100 x 400 with max height 160 gives 0.4,
      // so 40 x 160; a max width of 20 on top lowers it to 0.2, so 20 x 80.
      if (Opt mh = res(n.style.max_height, std::nullopt); mh && ih + pb.v() > *mh)
        scale = std::min(scale, std::max(0.f, *mh - pb.v()) / ih);
      if (Opt mw = res(n.style.max_width, std::nullopt); mw && iw + pb.h() > *mw)
        scale = std::min(scale, std::max(0.f, *mw - pb.h()) / iw);
      return {iw * scale + pb.h(), ih * scale + pb.v()};
    }
    default:
      return {w.value_or(pb.h()), h.value_or(pb.v())};
  }
}

// Works along a main and a cross axis so that rows and columns share the code. The order matters:
// base sizes, then flexing, then cross sizes measured at the flexed main size, then the
// container's own size, and only then positions.
Size Engine::container(Node& n, Opt w, Opt h, bool place, Box pad, Box bor) {
  const Style& st = n.style;
  bool row = st.direction == FlexDirection::Row;
  Opt cw = w ? Opt(std::max(0.f, *w - pad.h() - bor.h())) : std::nullopt;
  Opt ch = h ? Opt(std::max(0.f, *h - pad.v() - bor.v())) : std::nullopt;
  Opt main_size = row ? cw : ch;
  Opt cross_size = row ? ch : cw;
  float gap = row ? res0(st.gap_x, cw) : res0(st.gap_y, ch);
  bool scroll_main = row ? st.overflow_x == Overflow::Scroll : st.overflow_y == Overflow::Scroll;

  // base is the size before flexing, hyp is base held within min and max, and target is the size
  // after flexing. The margins are split by axis, with 0 the leading and 1 the trailing side.
  struct Item {
    Node* n = nullptr;
    Box m;
    float m_main0 = 0, m_main1 = 0, m_cross0 = 0, m_cross1 = 0;
    Opt own_main, own_cross;
    float base = 0, hyp = 0, target = 0, cross = 0;
    float min_main = 0;
    Opt max_main;
    bool frozen = false;
    bool content_sized = false;  // a growing item measured by its content
  };
  std::vector<Item> items;
  std::vector<Node*> absolutes;
  for (auto& c : n.children) {
    // Absolute children leave the flow here: they take no space and no gap, and are not counted in
    // the item index used for scrolling.
    if (c->style.position == Position::Absolute) {
      absolutes.push_back(c.get());
      continue;
    }
    Node& k = *c;
    Item it{};
    it.n = &k;
    it.m = margin(k, cw);
    it.m_main0 = row ? it.m.l : it.m.t;
    it.m_main1 = row ? it.m.r : it.m.b;
    it.m_cross0 = row ? it.m.t : it.m.l;
    it.m_cross1 = row ? it.m.b : it.m.r;
    Opt ow = res(k.style.width, cw), oh = res(k.style.height, ch);
    if (ow) ow = clamp_w(k, *ow, cw);
    if (oh) oh = clamp_h(k, *oh, ch);
    it.own_main = row ? ow : oh;
    it.own_cross = row ? oh : ow;
    it.min_main = row ? res(k.style.min_width, cw).value_or(0) : res(k.style.min_height, ch).value_or(0);
    it.max_main = row ? res(k.style.max_width, cw) : res(k.style.max_height, ch);
    // The cross size the item will have when it is stretched, to measure its main size with.
    Align al = k.style.align_self.value_or(st.align_items);
    Opt cross_for_measure = it.own_cross;
    if (!cross_for_measure && al == Align::Stretch && cross_size)
      cross_for_measure = std::max(0.f, *cross_size - it.m_cross0 - it.m_cross1);
    // Measured without a definite main size, a growing item contributes its
    // content size, not its basis (CSS's max-content contribution): a row of
    // basis-0 cells is as wide as its cells, not zero.
    Opt b = res(k.style.basis, main_size);
    it.content_sized = b && !main_size && k.style.grow > 0 && !it.own_main;
    if (it.content_sized) b.reset();
    // The basis goes before the item's own main size, and content is measured only when neither is
    // known.
    if (b) {
      it.base = *b;
    } else if (it.own_main) {
      it.base = *it.own_main;
    } else {
      Size s = row ? compute(k, std::nullopt, cross_for_measure, false)
                   : compute(k, cross_for_measure, std::nullopt, false);
      it.base = row ? s.w : s.h;
    }
    it.hyp = std::max(it.min_main, it.max_main ? std::min(it.base, *it.max_main) : it.base);
    it.target = it.hyp;
    items.push_back(it);
  }

  // Growing items share one flex fraction, the largest content per unit of
  // grow, so equal cells come out as wide as the widest of them.
  float fraction = 0;
  // content_sized implies grow above 0, so the division is defined.
  for (auto& it : items)
    if (it.content_sized) fraction = std::max(fraction, it.base / it.n->style.grow);
  for (auto& it : items)
    if (it.content_sized) {
      // With contents 30 at grow 1 and 80 at grow 2 the fraction is max(30, 40) = 40, and the
      // items become 40 and 80.
      it.base = fraction * it.n->style.grow;
      it.hyp = std::max(it.min_main, it.max_main ? std::min(it.base, *it.max_main) : it.base);
      it.target = it.hyp;
    }

  float gaps = items.size() > 1 ? gap * static_cast<float>(items.size() - 1) : 0;
  auto outer_sum = [&](bool use_target) {
    float s = gaps;
    for (auto& it : items) s += (use_target ? it.target : it.hyp) + it.m_main0 + it.m_main1;
    return s;
  };

  // Without a definite main size there is nothing to share out, and each target stays at hyp.
  if (main_size) {
    // Resolving flexible lengths, freezing items that hit their min or max.
    for (auto& it : items) it.target = it.base;
    // Whether items grow or shrink is decided once, from the clamped sizes, and holds for all
    // rounds.
    float free0 = *main_size - outer_sum(false);
    bool growing = free0 > 0;
    for (auto& it : items) {
      float f = growing ? it.n->style.grow : it.n->style.shrink;
      // Items that cannot flex in the chosen direction are settled at once at their clamped size.
      if (f <= 0 || (!growing && scroll_main) || free0 == 0) {
        it.frozen = true;
        it.target = it.hyp;
      }
    }
    // Each round freezes at least one more item or leaves the loop, so the item count bounds it.
    for (size_t round = 0; round <= items.size(); ++round) {
      float used = gaps, factor = 0, scaled = 0;
      for (auto& it : items) {
        used += (it.frozen ? it.target : it.base) + it.m_main0 + it.m_main1;
        if (!it.frozen) {
          factor += it.n->style.grow;
          scaled += it.n->style.shrink * it.base;
        }
      }
      float free = *main_size - used;
      bool any_unfrozen = false;
      float violation = 0;
      for (auto& it : items) {
        if (it.frozen) continue;
        any_unfrozen = true;
        float t = it.base;
        if (growing) {
          // A grow sum below 1 hands out only that fraction of the free space.
          if (factor > 0) t += factor >= 1 ? free * it.n->style.grow / factor : free * it.n->style.grow;
        } else if (scaled > 0) {
          // Shrinking is weighted by base size: bases 200 and 100 that are 60 too wide together
          // lose 40 and 20, ending at 160 and 80.
          t += free * (it.n->style.shrink * it.base) / scaled;
        }
        float c = std::max(it.min_main, it.max_main ? std::min(t, *it.max_main) : t);
        // Positive when minimums added more than maximums took away, negative the other way round.
        violation += c - t;
        it.target = c;
      }
      if (!any_unfrozen) break;
      // Freeze every item whose clamp moved against the total violation.
      bool froze = false;
      if (violation == 0) break;
      // Only the side that dominates is frozen, and the rest share again. In 300 px, two basis-0
      // items with grow 1 first get 150 each; if one has max 50, the violation is -100, it freezes
      // at 50, and the other gets 250 in the next round.
      for (auto& it : items) {
        if (it.frozen) continue;
        bool at_min = it.target <= it.min_main && violation > 0;
        bool at_max = it.max_main && it.target >= *it.max_main && violation < 0;
        if (at_min || at_max) {
          it.frozen = true;
          froze = true;
        }
      }
      if (!froze) break;
    }
  }

  float content_main = outer_sum(true);
  // Cross sizes.
  float max_cross = 0;
  for (auto& it : items) {
    Node& k = *it.n;
    Align al = k.style.align_self.value_or(st.align_items);
    if (it.own_cross) {
      it.cross = *it.own_cross;
    } else if (al == Align::Stretch && cross_size) {
      float v = std::max(0.f, *cross_size - it.m_cross0 - it.m_cross1);
      it.cross = row ? clamp_h(k, v, ch) : clamp_w(k, v, cw);
    } else {
      // Measured at the flexed main size, so text in a row wraps at the width it really gets.
      Size s = row ? compute(k, it.target, std::nullopt, false) : compute(k, std::nullopt, it.target, false);
      it.cross = row ? clamp_h(k, s.h, ch) : clamp_w(k, s.w, cw);
    }
    max_cross = std::max(max_cross, it.cross + it.m_cross0 + it.m_cross1);
  }
  // A stretched item of an auto-sized container takes the container's cross size.
  float final_cross = cross_size ? *cross_size : max_cross;
  if (!cross_size) {
    // Needs a second loop, since the largest cross size is known only after every item has been
    // measured.
    for (auto& it : items) {
      Align al = it.n->style.align_self.value_or(st.align_items);
      if (!it.own_cross && al == Align::Stretch) {
        float v = std::max(0.f, final_cross - it.m_cross0 - it.m_cross1);
        it.cross = row ? clamp_h(*it.n, v, ch) : clamp_w(*it.n, v, cw);
      }
    }
  }

  // A size imposed by the parent is taken as it is; only a size derived from content is held
  // within min and max here.
  float own_w = w ? *w : clamp_w(n, (row ? content_main : final_cross) + pad.h() + bor.h(), std::nullopt);
  float own_h = h ? *h : clamp_h(n, (row ? final_cross : content_main) + pad.v() + bor.v(), std::nullopt);
  if (!place) return {own_w, own_h};

  // Placement, relative to this node's border box.
  float inner_main = row ? own_w - pad.h() - bor.h() : own_h - pad.v() - bor.v();
  float inner_cross = row ? own_h - pad.v() - bor.v() : own_w - pad.h() - bor.h();
  float start_main = row ? pad.l + bor.l : pad.t + bor.t;
  float start_cross = row ? pad.t + bor.t : pad.l + bor.l;
  float free = inner_main - content_main;
  float cursor = start_main, between = gap;
  // When items overflow, free is negative and they begin at the start edge whatever the
  // justification.
  if (free > 0) {
    switch (st.justify) {
      case Justify::Start: break;
      case Justify::End: cursor += free; break;
      case Justify::Center: cursor += free / 2; break;
      case Justify::SpaceBetween:
        if (items.size() > 1) between += free / static_cast<float>(items.size() - 1);
        break;
    }
  }
  float extent_main = 0, extent_cross = 0;
  for (auto& it : items) {
    Node& k = *it.n;
    Align al = k.style.align_self.value_or(st.align_items);
    float outer_cross = it.cross + it.m_cross0 + it.m_cross1;
    float cpos = start_cross + it.m_cross0;
    // An item larger than the container gets a negative shift and sticks out equally on both
    // sides.
    if (al == Align::Center) cpos += (inner_cross - outer_cross) / 2;
    if (al == Align::End) cpos += inner_cross - outer_cross;
    float mpos = cursor + it.m_main0;
    // Both sizes are definite now, so the child places its own children in its final box.
    Size s = row ? compute(k, it.target, it.cross, true) : compute(k, it.cross, it.target, true);
    k.bounds = row ? Rect{mpos, cpos, s.w, s.h} : Rect{cpos, mpos, s.w, s.h};
    cursor = mpos + it.target + it.m_main1 + between;
    // Extents are measured from the border-box origin and so already contain the leading border
    // and padding.
    extent_main = std::max(extent_main, mpos + it.target + it.m_main1);
    extent_cross = std::max(extent_cross, cpos + it.cross + it.m_cross1);
  }

  // Absolute children, in the padding box.
  float pbw = std::max(0.f, own_w - bor.h()), pbh = std::max(0.f, own_h - bor.v());
  for (Node* a : absolutes) {
    Node& k = *a;
    Box m = margin(k, pbw);
    Opt l = res(k.style.inset.left, pbw), r = res(k.style.inset.right, pbw);
    Opt t = res(k.style.inset.top, pbh), b = res(k.style.inset.bottom, pbh);
    Opt aw = res(k.style.width, pbw), ah = res(k.style.height, pbh);
    // Opposite insets without a width stretch the child between them, less its margins.
    if (!aw && l && r) aw = std::max(0.f, pbw - *l - *r - m.h());
    if (!ah && t && b) ah = std::max(0.f, pbh - *t - *b - m.v());
    if (aw) aw = clamp_w(k, *aw, pbw);
    if (ah) ah = clamp_h(k, *ah, pbh);
    // Measures first to fill in any open side, then places with both sides fixed.
    Size s = compute(k, aw, ah, false);
    float fw = aw ? *aw : clamp_w(k, s.w, pbw);
    float fh = ah ? *ah : clamp_h(k, s.h, pbh);
    s = compute(k, fw, fh, true);
    // The left inset wins over the right one. With only right 8, a width of 20 and a 300 px
    // padding box, x is 300 - 8 - 20 = 272. With neither, the child sits at the start of the
    // content box.
    float x = l ? *l + m.l : r ? pbw - *r - m.r - fw : pad.l + m.l;
    float y = t ? *t + m.t : b ? pbh - *b - m.b - fh : pad.t + m.t;
    // Insets count from the padding box but bounds from the border box, hence the added border.
    k.bounds = {bor.l + x, bor.t + y, fw, fh};
  }

  // Scrolling.
  bool sx = st.overflow_x == Overflow::Scroll, sy = st.overflow_y == Overflow::Scroll;
  n.scroll_offset = {};
  if ((sx || sy) && env_.scroll_state) {
    ScrollHandle::State& ss = n.scroll ? n.scroll->state() : env_.scroll_state(n);
    // Only the trailing padding is added, as the extents hold the leading one.
    float content_w = (row ? extent_main : extent_cross) + pad.r;
    float content_h = (row ? extent_cross : extent_main) + pad.b;
    float view_w = own_w - bor.r, view_h = own_h - bor.b;
    // Offsets run from -max_offset to 0, and an axis that does not scroll gets a range of 0.
    ss.max_offset = {sx ? std::max(0.f, content_w - view_w) : 0.f, sy ? std::max(0.f, content_h - view_h) : 0.f};
    if (ss.to_bottom) {
      ss.offset.y = -ss.max_offset.h;
      ss.to_bottom = false;
    }
    // Item bounds are still relative to this container and unscrolled here, so the offset is added
    // before comparing. A row at 120..160 in a 100 px view moves the offset to -60. An index past
    // the end is ignored and the request is still cleared.
    if (ss.pending_item && *ss.pending_item < items.size()) {
      const Rect& cb = items[*ss.pending_item].n->bounds;
      // The padding stays in view: an item scrolled to is not pushed into it.
      float top = bor.t + pad.t, bottom = own_h - bor.b - pad.b;
      if (sy) {
        if (cb.top() + ss.offset.y < top)
          ss.offset.y = top - cb.top();
        else if (cb.bottom() + ss.offset.y > bottom)
          ss.offset.y = bottom - cb.bottom();
      }
      float left = bor.l + pad.l, right = own_w - bor.r - pad.r;
      if (sx) {
        if (cb.left() + ss.offset.x < left)
          ss.offset.x = left - cb.left();
        else if (cb.right() + ss.offset.x > right)
          ss.offset.x = right - cb.right();
      }
    }
    ss.pending_item.reset();
    // Clamping comes after the jumps, and also pulls the offset back when the content has become
    // shorter.
    ss.offset.x = sx ? std::clamp(ss.offset.x, -ss.max_offset.w, 0.f) : 0;
    ss.offset.y = sy ? std::clamp(ss.offset.y, -ss.max_offset.h, 0.f) : 0;
    n.scroll_offset = ss.offset;
  }
  return {own_w, own_h};
}

// Must run once per layout: bounds are relative to the parent before it and to the window after
// it, so a second run would add the origins again.
void absolutize(Node& n, Point origin) {
  n.bounds = n.bounds.translated(origin);
  if (n.scroll) n.scroll->state().bounds = n.bounds;  // where a view's handle finds its box
  // The offset moves the children, not the scrolling node itself.
  Point child_origin = n.bounds.origin() + n.scroll_offset;
  for (auto& c : n.children) {
    // Absolute children do not scroll with the content.
    Point o = c->style.position == Position::Absolute ? n.bounds.origin() : child_origin;
    absolutize(*c, o);
  }
}

}  // namespace

void layout_tree(Node& root, Size viewport, LayoutEnv& env) {
  Engine e(env);
  // The root has no parent, so its percentages refer to the viewport.
  Opt w = root.style.width.resolve(viewport.w, env.rem);
  Opt h = root.style.height.resolve(viewport.h, env.rem);
  Size s = e.compute(root, w, h, true);
  root.bounds = {0, 0, s.w, s.h};
  absolutize(root, {0, 0});
}

}  // namespace tarvell::gui
