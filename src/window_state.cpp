/*
 * Keeps the launcher window's position in a small TOML file. Reading goes from bytes to text to
 * table to two checked numbers, and a failure at any step gives nothing, so a caller gets both
 * coordinates or neither.
 */
#include "src/window_state.h"

#include <toml++/toml.h>

#include <cmath>

#include "base/atomic_write.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/text.h"

namespace tarvell::shell::window_state {

namespace {
constexpr const char* kTarget = "tarvell::window_state";

std::optional<double> coordinate(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return std::nullopt;
  double v = 0;
  // TOML keeps 120 and 120.0 as different types, and both are accepted.
  if (const auto* i = n->as_integer()) {
    v = static_cast<double>(i->get());
  } else if (const auto* f = n->as_floating_point()) {
    v = f->get();
  } else {
    return std::nullopt;
  }
  // TOML allows nan and inf; nan needs the isfinite test because it would pass the magnitude
  // comparison.
  if (!std::isfinite(v) || std::fabs(v) > 100000.0) return std::nullopt;
  return v;
}
}  // namespace

std::optional<Origin> read_saved_origin(const std::filesystem::path& path) {
  auto text = read_file(path, kConfigCap);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  toml::table root;
  try {
    root = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  auto x = coordinate(root, "x");
  auto y = coordinate(root, "y");
  if (!x || !y) return std::nullopt;
  return Origin{*x, *y};
}

// 640.54 is stored as 640.5, so a position can shift by up to 0.05.
std::string format_origin(double x, double y) { return fmt::format("x = {:.1f}\ny = {:.1f}\n", x, y); }

void save_origin(const std::filesystem::path& path, double x, double y) {
  if (auto r = write_atomic(path, format_origin(x, y)); !r)
    log::warn(kTarget, "could not save window position", {{"error", r.error()}, {"path", path.string()}});
}

}  // namespace tarvell::shell::window_state
