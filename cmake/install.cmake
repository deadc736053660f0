# `cmake --install <build> --prefix <folder>` lays out <folder>/tarvell.app:
#   Contents/MacOS/                         tarvell and its helper programs
#   Contents/Frameworks/Sparkle.framework/  the update framework's settings.toml
# The framework is installed only when a release key is given: without one no
# update could be verified, and the updater reports that updates are off.
set(TARVELL_UPDATE_FEED_URL "https://github.com/tarvell/tarvell/releases/latest/download/feed.json"
  CACHE STRING "Address of the update feed (http or https)")
set(TARVELL_UPDATE_PUBLIC_KEY "" CACHE STRING "Ed25519 public key (base64) that signs updates; empty: no updates")

set(_tarvell_macos tarvell.app/Contents/MacOS)
foreach(_program tarvell tarvell-open tarvell-sips tarvell-update-helper)
  if(TARGET ${_program})
    install(TARGETS ${_program} RUNTIME DESTINATION ${_tarvell_macos})
  endif()
endforeach()
if(TARVELL_UPDATE_PUBLIC_KEY)
  configure_file(${PROJECT_SOURCE_DIR}/ui/platform/update_settings.toml.in
    ${PROJECT_BINARY_DIR}/update_settings.toml @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/update_settings.toml
    DESTINATION tarvell.app/Contents/Frameworks/Sparkle.framework RENAME settings.toml)
endif()
