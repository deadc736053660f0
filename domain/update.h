#pragma once
// The updater's state as the rest of the system sees it, and the pure
// transition `step` from one state and one event to the next state and an
// optional notice for the user.
#include "domain/records.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tarvell::domain {

namespace update_state {
struct Idle { bool operator==(const Idle&) const = default; };
struct Checking {
  bool asked = false;  // the user asked, as opposed to a background check
  bool operator==(const Checking&) const = default;
};
struct Available {
  std::string version{};
  std::optional<std::string> highlights{};
  std::string notes_url{};
  bool expanded = false;  // the highlights are shown
  bool operator==(const Available&) const = default;
};
struct Downloading {
  std::string version{};
  std::optional<float> fraction{};  // absent until the first progress report
  bool operator==(const Downloading&) const = default;
};
struct Ready {
  std::string version{};
  bool operator==(const Ready&) const = default;
};
}  // namespace update_state

// Idle, Checking, Available, Downloading, Ready, in this order.
using UpdateState = std::variant<update_state::Idle, update_state::Checking,
                                 update_state::Available, update_state::Downloading,
                                 update_state::Ready>;

namespace update_event {
struct Checking { bool asked = false; bool operator==(const Checking&) const = default; };
struct Found {
  std::string version{};
  std::string notes_url{};
  std::optional<std::string> highlights{};
  bool operator==(const Found&) const = default;
};
struct NotFound { bool operator==(const NotFound&) const = default; };
struct ToggleNotes { bool operator==(const ToggleNotes&) const = default; };
struct DownloadStarted { bool operator==(const DownloadStarted&) const = default; };
struct Progress { float fraction = 0; bool operator==(const Progress&) const = default; };
struct ReadyToInstall { bool operator==(const ReadyToInstall&) const = default; };
struct Dismissed { bool operator==(const Dismissed&) const = default; };
struct Failed { std::string message{}; bool operator==(const Failed&) const = default; };
}  // namespace update_event

using UpdateEvent = std::variant<update_event::Checking, update_event::Found,
                                 update_event::NotFound, update_event::ToggleNotes,
                                 update_event::DownloadStarted, update_event::Progress,
                                 update_event::ReadyToInstall, update_event::Dismissed,
                                 update_event::Failed>;

namespace notice {
// An asked-for check found nothing ("tarvell {} is the newest version").
struct UpToDate { bool operator==(const UpToDate&) const = default; };
struct Failed { std::string message{}; bool operator==(const Failed&) const = default; };
}  // namespace notice

using Notice = std::variant<notice::UpToDate, notice::Failed>;

// The version a state knows: that of Available, Downloading or Ready.
std::optional<std::string> known_version(const UpdateState& state);

// The debug form used in logs: the variant's name and, for variants with
// fields, the fields in declaration order, as in `Checking { asked: true }` or
// `Ready { version: "1.2.0" }`. Texts are quoted and escaped, optional values
// read `Some(..)` or `None`.
std::string debug_form(const UpdateState& state);

// The next state and the notice, if any. No side effects.
std::pair<UpdateState, std::optional<Notice>> step(UpdateState state, UpdateEvent event);

// The updater, synchronous.
class UpdateHost {
 public:
  virtual ~UpdateHost() = default;
  virtual UpdateState state() = 0;
  virtual std::string current_version() = 0;
  virtual void choose(UpdateChoice choice) = 0;
};

}  // namespace tarvell::domain
