/*
 * Holds the starter texts of the user's theme, theme script and settings files as string
 * constants, and hands them out singly or as a list of file name and text pairs. The key bindings
 * text is fetched from the UI's key file module, so it has one source. Nothing here touches the
 * disk or keeps state, so the functions can be called in any order; writing the files is left to
 * the caller. The texts document settings rather than make them: read as they stand, they set no
 * value.
 */
#include "src/templates.h"

#include "ui/key_files.h"

namespace tarvell::shell::templates {

namespace {

// Only the four table headers are live, so parsing this gives four empty tables. A key belongs to
// the header above it; moving a line under another header changes its meaning once it is
// uncommented. The derived colours are written out by hand and must be redone when a palette line
// changes: accent at 30 % is 0.30 * 255 = 76.5, rounded to 77, hence "4d" after "#0a81ff"; text at
// 7 % is 17.85, rounded to 18, hence "12". `selection` appears twice, plain and as a gradient, and
// TOML rejects a table with both uncommented.
constexpr std::string_view kTheme = R"toml(# tarvell theme: the static layer of the appearance.
#
# Every line below is commented out, so the built-in theme chosen by
# `theme` in config.toml is used as it is. Remove the "# " in front of a key
# to override that single value. theme.lua in the same folder layers on top
# with the same keys; when that script fails, this file is exactly what
# renders.
#
# Colours are hex strings: "#rgb", "#rrggbb" or "#rrggbbaa". Sizes are in
# pixels. Changes reach the running window within a second or two, without
# a relaunch.
#
# The default look is a window blurred by the system and tinted by a
# translucent background colour. Six base palette colours drive the whole
# interface: every component colour below is derived from them unless you
# set it.

[colors]
# --- base palette ---
# background = "#14161a99"  # window tint behind everything
# surface = "#25272deb"  # menus, toasts, buttons, badges
# border = "#ffffff1a"  # hairlines and tracks
# text = "#f5f5f5f5"  # primary text
# muted = "#ffffff8c"  # secondary text
# accent = "#0a81ff"  # selection, caret, progress

# --- components, each derived from the palette unless set ---
# The fills selection, menu_selection, progress and toggle_track_on also take
# a gradient: { from = "#rrggbb", to = "#rrggbb", angle = 90 }, the angle in
# degrees (0 = up, clockwise; 180 when omitted).
# selection = "#0a81ff4d"  # accent at 30 % opacity
# selection_text = "#f5f5f5"  # text, fully opaque
# row_background = "#14161a00"  # background, fully transparent
# row_hover = "#f5f5f512"  # text at 7 % opacity
# input_placeholder = "#ffffff8c"  # muted
# caret = "#0a81ff"  # accent
# caret_dim = "#ffffff8c"  # muted
# input_selection = "#0a81ff59"  # accent at 35 % opacity
# section_header = "#ffffff8c"  # muted
# menu_background = "#25272deb"  # surface
# menu_selection = "#0a81ff"  # accent
# menu_selection_text = "#f5f5f5f5"  # text
# input_text = "#f5f5f5f5"  # text
# toast_background = "#25272deb"  # surface
# toast_http = "#ffffff8c"  # muted
# progress = "#0a81ff"  # accent
# progress_track = "#ffffff1a"  # border
# button_background = "#25272deb"  # surface
# button_border = "#ffffff1a"  # border
# button_text = "#f5f5f5f5"  # text
# badge_background = "#25272deb"  # surface
# badge_border = "#ffffff1a"  # border
# badge_text = "#ffffff8c"  # muted
# pin_background = "#25272deb"  # surface
# pin_text = "#ffffff8c"  # muted
# toggle_track_on = "#0a81ff"  # accent
# toggle_track_off = "#ffffff1a"  # border
# toggle_knob_on = "#14161a99"  # background
# toggle_knob_off = "#25272deb"  # surface
# selection = { from = "#0a81ff", to = "#7a5cff", angle = 90 }  # example: a gradient fill

# --- fixed defaults, not derived ---
# scrim = "#00000073"  # dims what lies behind an open menu
# icon_placeholder = "#ffffff38"  # drawn while an icon loads
# toast_error = "#ff4538"  # error toasts
# menu_shadow = { color = "#00000059", x = 0, y = 6, blur = 24, spread = 0 }  # the action menu's shadow

[images]
# Image skins for the surfaces window, input, row, selection, menu,
# menu_selection, button, badge and toast. Keys of an image:
#   file     the image; a path is relative to the file that names it and
#            cannot leave its folder
#   slice    nine-slice insets in image pixels: one number, or [top, right, bottom, left]
#   scale    pixels of the image per point (2 for a @2x image)
#   opacity  0 to 1
#   fit      "stretch", "cover" or "tile"
# An image that fails to load is dropped with a toast.
# window = { file = "themes/glass/window.png", slice = 24, scale = 2, opacity = 1.0 }  # example
# input = { file = "themes/glass/input.png", slice = [8, 12, 8, 12] }  # example
# row = { file = "themes/glass/row.png", fit = "stretch" }  # example
# selection = { file = "themes/glass/selection.png", slice = 10 }  # example
# menu = { file = "themes/glass/menu.png", slice = 16 }  # example
# menu_selection = { file = "themes/glass/menu-selection.png" }  # example
# button = { file = "themes/glass/button.png", slice = 6 }  # example
# badge = { file = "themes/glass/badge.png", slice = 4 }  # example
# toast = { file = "themes/glass/toast.png", fit = "cover" }  # example

[font]
# family = ".SystemUIFont"  # the system's interface font
# size = 16  # result titles and the query
# header_size = 20  # large headers in plugin widgets
# small_size = 12  # subtitles and hints
# label_size = 11  # chips and badges
# pin_size = 10  # the pin chip
# section_header_weight = 600  # 100 to 900

[layout]
# --- window ---
# window_width = 720  # at least 200
# window_height = 440  # at least 80
# window_background = "blurred"  # "opaque", "blurred" or "transparent"
# window_radius = 18
# window_inset = 0
# window_fade = false  # fade when shown and hidden

# --- rows ---
# icon_size = 28
# row_pad_x = 20
# row_pad_y = 10
# row_radius = 10
# row_gap = 12  # between icon and text
# row_inset = 8
# max_results = 12  # 1 to 100

# --- search input and row hints ---
# input_row_height = 56
# row_hint = "key"  # "key", "keys" or "none"
# row_hint_hold_ms = 0

# --- chips ---
# pin_icon = ""  # an icon name; "" for none
# pin_label = ""
# recent_icon = "clock"
# recent_label = "recent"  # example: a text chip in place of the icon
# actions_icon = ""
# actions_label = "⇥"
# enter_hint = "↵"

# --- caret ---
# caret_width = 2
# caret_blink_ms = 1060
# caret_fade = true
# caret_blink_timeout_ms = 4000

# --- section headers ---
# section_titles = false
# section_header_pad_top = 10
# section_header_pad_bottom = 4

# --- toggle ---
# toggle_track_width = 34
# toggle_track_height = 18
# toggle_knob_size = 14
# toggle_padding = 2

# --- button ---
# button_pad_x = 10
# button_pad_y = 4
# button_radius = 8

# --- widget trees ---
# widget_row_gap = 8
# widget_column_gap = 4
# table_gap = 12

# --- action menu ---
# menu_width = 440
# menu_pad_x = 16
# menu_pad_y = 8
# menu_radius = 14
# menu_inset = 0

# --- toasts ---
# toast_pad_y = 4

# --- progress ring ---
# progress_size = 12
)toml";

// Six table headers are live and the keys are commented out, so a new file changes nothing; the
// startup test relies on this when it expects "ctrl+space" from a fresh directory. Values shown
// without "# example" are presented as the built-in defaults, so a changed default must be changed
// here as well, along with the extension and folder lists in the prose. The same test rejects
// "/Applications" in the written file, which the lower-case "/usr/share/applications" passes. The
// literal ends at the first closing parenthesis followed by the toml delimiter and a quote, so the
// text must not contain that sequence.
constexpr std::string_view kConfig = R"toml(# tarvell settings.
#
# Every line below is commented out, so the built-in defaults apply. Remove
# the "# " in front of a key to change it.
#
# This file is watched: [index], [home], [appearance] and [startup] apply
# within seconds of saving it; [hotkey] and app_paths apply at the next launch.

[index]
# Folders whose files are indexed, absolute or starting with "~".
# paths = ["~/Documents", "~/Desktop"]

# Folders scanned for applications (their *.desktop entries). Empty means
# the XDG applications folders: $XDG_DATA_HOME/applications (by default
# ~/.local/share/applications), then applications/ in each folder of
# $XDG_DATA_DIRS (by default /usr/local/share and /usr/share).
# app_paths = ["~/.local/share/applications", "/usr/share/applications"]  # example

# How many folder levels to descend below each indexed folder.
# max_depth = 6

# File extensions to index, lower case without the dot. A list set here
# replaces the built-in one, which is:
#   documents: pdf, doc, docx, txt, md, rtf, rtfd, pages, key, numbers, odt, csv, epub
#   images:    png, jpg, jpeg, gif, webp, heic, svg, tiff, bmp
#   code:      rs, py, js, ts, tsx, jsx, go, c, cpp, cc, h, hpp, java, rb, swift,
#              lua, toml, json, yaml, yml, sh, html, css, sql, kt, php
#   archives:  zip, tar, gz, dmg, 7z
# extensions = ["pdf", "md", "txt"]  # example

# Folder names never descended into (case-sensitive). A list set here
# replaces the built-in one, which is:
#   .git, node_modules, target, build, .build, DerivedData, __pycache__,
#   .venv, venv, .cache, Pods, .gradle, .idea, .next, dist, $RECYCLE.BIN,
#   System Volume Information, AppData
# ignore_dirs = [".git", "node_modules"]  # example

[home]
# Show the most-used applications when the query is empty.
# show_recents = true

# How many most-used applications to show.
# count = 8

# Entries pinned to the home view: a plugin name ("clock") shows that
# plugin's empty query; "plugin:query" runs that query.
# pinned = ["clock", "currency:1 usd to mxn"]  # example

[appearance]
# The base theme: "dark" or "light". theme.toml and theme.lua beside this
# file layer on top of it.
# theme = "dark"

[startup]
# Start tarvell when you log in. The login item is an XDG autostart entry,
# tarvell.desktop in $XDG_CONFIG_HOME/autostart (by default
# ~/.config/autostart), which starts this tarvell program.
# launch_at_login = false

[hotkey]
# The shortcut that summons the launcher: modifiers joined with "+", then
# the key. "" switches it off, and tarvell then behaves like an ordinary
# application that quits when dismissed. Modifiers: ctrl, alt, shift and
# super (also written cmd). When the desktop already uses the chord for
# something of its own, choose another one here, or turn that shortcut off
# in the desktop's keyboard settings so the press reaches the launcher.
# summon = "ctrl+space"

[updates]
# Check for updates once a day. A found update is offered as a row on the
# home view; nothing is downloaded until you choose it.
# check = true
)toml";

// Everything but the last line is a Lua comment, so the script returns an empty table and
// overrides nothing. That return must stay: without it the chunk would yield no table at all. In
// the sample, `night` is true from 20:00 to 6:59: hour 22 passes the first test, hour 6 the
// second, hour 7 neither. The `and ... or` pair works as a choice because a colour string counts
// as true in Lua; with a false or nil middle value it would fall through to the last one.
constexpr std::string_view kThemeLua = R"lua(-- tarvell theme script: the programmable layer of the appearance.
--
-- It overrides theme.toml: the order is the built-in (or named) base theme,
-- then theme.toml, then this file. A script that fails is dropped with a
-- toast, and the window renders the base plus theme.toml.
--
-- It runs in a sandbox with only the math, string and table libraries, no
-- file or network access, under a small instruction budget. It is evaluated
-- again when saved, when the theme changes and on every summon, never per
-- frame.
--
-- Return either a plain table with the same keys as theme.toml:
--
--   return { colors = { accent = "#ff8800" }, layout = { row_radius = 6 } }
--
-- or a function of the context, with palette, colors, layout, font and
-- images blocks:
--
--   return theme(function(ctx)
--     local night = ctx.hour >= 20 or ctx.hour < 7
--     return {
--       palette = { accent = night and "#ff8800" or "#0a84ff" },
--       colors = { row_hover = tarvell.color.alpha("#ffffff", 0.1) },
--     }
--   end)
--
-- ctx offers appearance, hour (0 to 23), minute (0 to 59) and os ("macos").
-- Colour functions under tarvell.color: lighten, darken, mix, alpha and hsl.
--
-- Files themes/<name>.toml or themes/<name>.lua become bases you can switch
-- to; a folder themes/<name>/ holding theme.lua or theme.toml with its
-- images is a skin you can switch to.

return {}
)lua";

}  // namespace

// This view and the next two point into constants with static storage, so a caller may keep them
// for the life of the process without copying.
std::string_view theme_toml() { return kTheme; }
std::string_view config_toml() { return kConfig; }
std::string_view theme_lua() { return kThemeLua; }
// The text belongs to the key file module, so the key template is edited there and not beside the
// other three. How long the view stays valid is decided by that function.
std::string_view keys_toml() { return ui::key_files::keys_template_text(); }

// The count is part of the return type, so adding a template means changing the size here and in
// the declaration as well as the list.
std::array<Template, 4> all() {
  // The names are bare file names, and the caller supplies the folder. keys-default.toml, which
  // the startup test also finds in the data directory, is not in this list, so code that walks the
  // list does not cover it.
  return {Template{"theme.toml", theme_toml()}, Template{"theme.lua", theme_lua()},
          Template{"keys.toml", keys_toml()}, Template{"config.toml", config_toml()}};
}

}  // namespace tarvell::shell::templates
