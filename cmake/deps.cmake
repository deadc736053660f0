# Every dependency is a Debian package installed by scripts/setup.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LUAJIT REQUIRED IMPORTED_TARGET luajit)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(CMARK REQUIRED IMPORTED_TARGET libcmark)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
find_package(ZLIB REQUIRED)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)

find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(mimalloc REQUIRED)
find_package(GTest REQUIRED)

# Standalone Asio is header only.
add_library(tarvell_asio INTERFACE)
# Asio picks its aligned-allocation code from whichever standard headers came
# first; pinned here so every translation unit agrees (a mismatch pairs
# aligned_alloc with plain delete).
target_compile_definitions(tarvell_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(tarvell_asio INTERFACE Threads::Threads)
# Asio keeps freed handler ops, coroutine frames and cancellation handlers in
# per-thread caches, out of AddressSanitizer's sight; the sanitized build keeps
# no cache, so every block goes back to the allocator and a use after free is
# reported. (ASIO_DISABLE_SMALL_BLOCK_RECYCLING does not compile together with
# ASIO_NO_DEPRECATED in Debian's Asio 1.22.) Set for every translation unit alike.
# ThreadSanitizer needs the same: a block reused from a cache, without a free
# and a malloc it can see, keeps its last owner's accesses and reads as a race.
if(TARVELL_SANITIZE OR TARVELL_TSAN)
  target_compile_definitions(tarvell_asio INTERFACE ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=0)
endif()

# X11 desktop integration: key names of the active layout, the hotkey grabs,
# and XTEST for the tests that press keys.
pkg_check_modules(XKBCOMMON_X11 REQUIRED IMPORTED_TARGET xkbcommon xkbcommon-x11)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-keysyms xcb-xkb)
pkg_check_modules(XCB_XTEST REQUIRED IMPORTED_TARGET xcb-xtest)

# Found once at the top, so Qt's imported targets (which the ui library's
# embedded resources name) are visible in every folder that links it.
# The ThreadSanitizer build has no folder that links Qt.
if(NOT TARVELL_TSAN)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Svg Widgets DBus)
endif()
