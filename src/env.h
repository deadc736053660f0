#pragma once
// The environment values the shell reads, taken once from the process and
// then passed down, so every function that depends on them can be driven
// with other values.
#include <optional>
#include <string>

namespace tarvell::shell {

struct Env {
  std::optional<std::string> tarvell_home;
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> home;
  std::optional<std::string> userprofile;

  // TARVELL_HOME, XDG_CONFIG_HOME, HOME and USERPROFILE of this process.
  static Env from_process();
};

}  // namespace tarvell::shell
