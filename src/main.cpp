// The tarvell executable. Until the launcher window exists it starts, logs
// and stops, so the whole road from a fresh machine to a running binary is real.
#include "base/log.h"

#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  tarvell::log::init();
  bool autostart = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--autostart") autostart = true;
  }
  tarvell::log::info("tarvell", "tarvell starting", {{"version", TARVELL_VERSION}, {"autostart", autostart}});
  tarvell::log::info("tarvell", "tarvell stopped");
  std::fflush(stdout);
  std::_Exit(EXIT_SUCCESS);
}
