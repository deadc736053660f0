#pragma once
// The commented first-run templates. Every setting in them is commented
// out, so each template as written changes nothing; the table headers stay
// active, so a user only removes the "# " in front of a key.
#include <array>
#include <string_view>

namespace tarvell::shell::templates {

std::string_view theme_toml();
std::string_view theme_lua();
std::string_view keys_toml();
std::string_view config_toml();

struct Template {
  std::string_view file_name;
  std::string_view text;
};

// In the order start-up writes them.
std::array<Template, 4> all();

}  // namespace tarvell::shell::templates
