#!/bin/sh
# Installs every Debian package tarvell needs to build, run and test.
# Safe to run again: apt-get skips what is already installed.
set -eu

PACKAGES="
  build-essential g++ cmake ninja-build pkg-config
  libsqlite3-dev libluajit-5.1-dev libmimalloc-dev libasio-dev
  libtomlplusplus-dev nlohmann-json3-dev libplist-dev libxxhash-dev
  libicu-dev libcmark-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev
  qt6-base-dev qt6-svg-dev libqt6svg6 qt6-qpa-plugins libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev fd-find fzf
  fonts-dejavu-core
  desktop-file-utils
  libssl-dev zlib1g-dev
  ca-certificates libglib2.0-bin xdg-utils
  bootstrap-icons qt6-image-formats-plugins
  libxcb1-dev libxcb-keysyms1-dev libxcb-xkb-dev libxcb-xtest0-dev
  libxkbcommon-dev libxkbcommon-x11-dev libfontconfig-dev fonts-inter fonts-jetbrains-mono
  xvfb trayer dbus x11-xkb-utils
  libarchive-dev
  hicolor-icon-theme adwaita-icon-theme
  xdotool
"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
# shellcheck disable=SC2086
$SUDO apt-get install -y --no-install-recommends $missing </dev/null
