#pragma once
// What the end-to-end programs share: the X server their main starts, waits
// that end a hang (they measure nothing), colour counts on screenshots of the
// launcher, and the user plugin whose row is a solid cyan canvas.
#include <QColor>
#include <QImage>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/testing/xvfb.h"

namespace tarvell::e2e {

// The program's own server, started by main before any test runs.
extern gui::testing::Xvfb* g_x;

// Generous: the sanitizer build on a machine busy with other builds.
inline constexpr std::chrono::seconds kDeadline{90};

bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit = kDeadline);

// The environment of a run in the test folder `root`: a fresh home and XDG
// folders below it, the data directory `data`, the system folders on PATH
// only (no agent tool), this program's X server and no session bus.
std::vector<std::string> run_env(const std::filesystem::path& root, const std::filesystem::path& data);

// Writes `text` to `p`, making its folders.
void write(const std::filesystem::path& p, std::string_view text);

// Pixels within a small distance of `want`, below the query row (the top 64 px).
int count_colour(const QImage& img, QColor want);

// Answers any query that holds "cyanotype" with one row: a solid cyan canvas.
inline constexpr const char* kCyanPlugin = R"lua(
tarvell.query = function(text)
  if not string.find(text, "cyanotype", 1, true) then return {} end
  return { { id = "tint:cyan", score = 1, widget = tarvell.canvas({ width = 320, height = 28, commands = {
    { op = "rect", x = 0, y = 0, w = 320, h = 28, fill = "#00ffff" } } }) } }
end
)lua";

}  // namespace tarvell::e2e
