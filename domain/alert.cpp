/*
 * Wraps a message as an error alert, moving both strings in.
 */
#include "domain/alert.h"

namespace tarvell::domain {

PluginAlert PluginAlert::error(std::string source, std::string message) {
  return PluginAlert{std::move(source), alert::Error{std::move(message)}};
}

}  // namespace tarvell::domain
