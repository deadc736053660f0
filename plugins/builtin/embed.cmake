# Turns the SDK and the built-in plugins' files into C++ string literals, byte
# for byte, in one generated header. Run as `cmake -DOUT=<header>
# -DSOURCE_DIR=<plugins/builtin> -DPLUGINS=<a;b;c> -P embed.cmake`.
set(body "// Generated from plugins/builtin by embed.cmake; do not edit.\n#pragma once\n\n")
string(APPEND body "namespace tarvell::plugins::embedded {\n\n")

function(embed_file symbol path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  # Each byte becomes its own literal, so a following hex digit can never
  # extend the escape; the literals are joined by the compiler.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\"\\\\x\\1\"" escaped "${hex}")
  # A line of the file is a line of the literal.
  string(REPLACE "\"\\x0a\"" "\"\\x0a\"\n    " escaped "${escaped}")
  math(EXPR len "${hex_len} / 2")
  set(body "${body}inline constexpr char ${symbol}[${len} + 1] =\n    \"\"${escaped};\n\n" PARENT_SCOPE)
endfunction()

embed_file(sdk_lua "${SOURCE_DIR}/sdk.lua")
foreach(plugin IN LISTS PLUGINS)
  embed_file(${plugin}_manifest "${SOURCE_DIR}/${plugin}/manifest.toml")
  embed_file(${plugin}_script "${SOURCE_DIR}/${plugin}/main.lua")
endforeach()
string(APPEND body "}  // namespace tarvell::plugins::embedded\n")

# Unchanged output keeps its time stamp, so nothing recompiles needlessly.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${body}")
