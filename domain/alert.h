#pragma once
// Notices for the launcher window from plugins and host services. They travel
// on one broadcast with room for 16; senders ignore whether anyone received.
#include "async/broadcast.h"

#include <cstddef>
#include <string>
#include <variant>

namespace tarvell::domain {

namespace alert {
struct Http { std::string host{}; bool operator==(const Http&) const = default; };
struct Error { std::string message{}; bool operator==(const Error&) const = default; };
struct TaskStarted { std::string label{}; bool operator==(const TaskStarted&) const = default; };
struct TaskProgress { float fraction = 0; bool operator==(const TaskProgress&) const = default; };
struct TaskDone { bool operator==(const TaskDone&) const = default; };
struct Info { std::string message{}; bool operator==(const Info&) const = default; };
struct Refresh { bool operator==(const Refresh&) const = default; };
}  // namespace alert

// Http, Error, TaskStarted, TaskProgress, TaskDone, Info, Refresh, in this order.
using AlertKind = std::variant<alert::Http, alert::Error, alert::TaskStarted, alert::TaskProgress,
                               alert::TaskDone, alert::Info, alert::Refresh>;

struct PluginAlert {
  std::string source{};  // a plugin's name, or "config", "theme", "updates"
  AlertKind kind{};

  static PluginAlert error(std::string source, std::string message);

  bool operator==(const PluginAlert&) const = default;
};

inline constexpr std::size_t kAlertCapacity = 16;

using AlertSender = async::BroadcastSender<PluginAlert>;
using AlertReceiver = async::BroadcastReceiver<PluginAlert>;

}  // namespace tarvell::domain
