/*
 * Holds the updater's state machine as plain functions without stored state or I/O. The caller
 * passes the current state and an event to step, keeps the state that comes back and shows the
 * notice if there is one. The known version decides most transitions: events about a download are
 * ignored without it, and a new check cannot replace it. A separate function renders a state as
 * text for diagnostics.
 */
#include "domain/update.h"

#include "base/text.h"

#include <fmt/format.h>

#include <cmath>

namespace tarvell::domain {

namespace us = update_state;
namespace ue = update_event;

// Idle and Checking carry no version, so they give nothing. The other three states count as a
// known update.
std::optional<std::string> known_version(const UpdateState& state) {
  if (const auto* s = std::get_if<us::Available>(&state)) return s->version;
  if (const auto* s = std::get_if<us::Downloading>(&state)) return s->version;
  if (const auto* s = std::get_if<us::Ready>(&state)) return s->version;
  return std::nullopt;
}

namespace {

bool asked_check(const UpdateState& state) {
  const auto* checking = std::get_if<us::Checking>(&state);
  return checking != nullptr && checking->asked;
}

// Infinity becomes 0 here, not 1, because every non-finite value is rejected before the clamp.
// Otherwise 1.7 gives 1 and -0.5 gives 0.
float progress_fraction(float f) {
  if (!std::isfinite(f)) return 0.0f;
  return f < 0.0f ? 0.0f : (f > 1.0f ? 1.0f : f);
}

// The shortest text that reads back as the same float, always with a
// fractional part ("1.0", not "1").
std::string float_text(float f) {
  std::string out = fmt::format("{}", f);
  // 1.0f formats as "1" and gains ".0", while "0.25" and exponent forms such as "1e-07" stay as
  // they are. Infinity and NaN get no suffix.
  if (std::isfinite(f) && out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

template <class T, class F>
std::string optional_text(const std::optional<T>& v, F&& show) {
  return v ? "Some(" + show(*v) + ")" : std::string("None");
}

}  // namespace

// Doubled braces print as single ones, so an asked check reads "Checking { asked: true }".
std::string debug_form(const UpdateState& state) {
  struct Visitor {
    std::string operator()(const us::Idle&) const { return "Idle"; }
    std::string operator()(const us::Checking& s) const {
      return fmt::format("Checking {{ asked: {} }}", s.asked);
    }
    std::string operator()(const us::Available& s) const {
      return fmt::format("Available {{ version: {}, highlights: {}, notes_url: {}, expanded: {} }}",
                         text::debug_quoted(s.version), optional_text(s.highlights, text::debug_quoted),
                         text::debug_quoted(s.notes_url), s.expanded);
    }
    std::string operator()(const us::Downloading& s) const {
      return fmt::format("Downloading {{ version: {}, fraction: {} }}", text::debug_quoted(s.version),
                         optional_text(s.fraction, float_text));
    }
    std::string operator()(const us::Ready& s) const {
      return fmt::format("Ready {{ version: {} }}", text::debug_quoted(s.version));
    }
  };
  return std::visit(Visitor{}, state);
}

std::pair<UpdateState, std::optional<Notice>> step(UpdateState state, UpdateEvent event) {
  using Out = std::pair<UpdateState, std::optional<Notice>>;
  // A copy, taken before the visit, because handlers move from the state and still need the
  // version for the next one.
  const std::optional<std::string> version = known_version(state);

  struct Visitor {
    UpdateState& state;
    const std::optional<std::string>& version;

    Out operator()(ue::Checking& e) const {
      // A check never hides an update that is already known.
      if (version) return {std::move(state), std::nullopt};
      return {us::Checking{e.asked}, std::nullopt};
    }
    // Accepted in any state, even during a download: the new version replaces the old one and its
    // notes start collapsed.
    Out operator()(ue::Found& e) const {
      return {us::Available{std::move(e.version), std::move(e.highlights),
                            std::move(e.notes_url), false},
              std::nullopt};
    }
    // Ends in Idle from any state, but only a check the user asked for is answered with a notice.
    Out operator()(ue::NotFound&) const {
      if (asked_check(state)) return {us::Idle{}, Notice{notice::UpToDate{}}};
      return {us::Idle{}, std::nullopt};
    }
    Out operator()(ue::ToggleNotes&) const {
      // Without highlights there is nothing to expand, so the state passes through unchanged.
      if (auto* a = std::get_if<us::Available>(&state); a != nullptr && a->highlights) {
        a->expanded = !a->expanded;
      }
      return {std::move(state), std::nullopt};
    }
    Out operator()(ue::DownloadStarted&) const {
      if (!version) return {std::move(state), std::nullopt};
      // The fraction stays empty until the first progress event, which keeps an unknown amount
      // distinct from 0.
      return {us::Downloading{*version, std::nullopt}, std::nullopt};
    }
    // Does not rely on an earlier start event: any state with a version moves to Downloading.
    Out operator()(ue::Progress& e) const {
      if (!version) return {std::move(state), std::nullopt};
      return {us::Downloading{*version, progress_fraction(e.fraction)}, std::nullopt};
    }
    Out operator()(ue::ReadyToInstall&) const {
      if (!version) return {std::move(state), std::nullopt};
      return {us::Ready{*version}, std::nullopt};
    }
    Out operator()(ue::Dismissed&) const { return {us::Idle{}, std::nullopt}; }
    Out operator()(ue::Failed& e) const {
      // A background check that fails stays silent.
      if (version || asked_check(state)) {
        return {us::Idle{}, Notice{notice::Failed{std::move(e.message)}}};
      }
      return {us::Idle{}, std::nullopt};
    }
  };
  // The event is passed as a modifiable lvalue so that handlers can move its strings out.
  return std::visit(Visitor{state, version}, event);
}

}  // namespace tarvell::domain
