# Writes release_fixtures.hpp: the files of fixtures/ as string constants, so that a test under Wine
# needs no path into the Linux tree.
set(_out "#pragma once\n// Made by embed_fixtures.cmake from host/tests/updater/fixtures.\n#include <string_view>\nnamespace mirelvanta::updater::fixtures {\n")
foreach(_pair "kSignedManifest=signed-manifest.json" "kReleaseKey=release-key.pub" "kWindowsArtifact=windows-artifact.bin")
  string(REPLACE "=" ";" _parts "${_pair}")
  list(GET _parts 0 _name)
  list(GET _parts 1 _file)
  file(READ ${FIXTURES}/${_file} _text)
  string(APPEND _out "inline constexpr std::string_view ${_name} = R\"fixture(${_text})fixture\";\n")
endforeach()
string(APPEND _out "}  // namespace mirelvanta::updater::fixtures\n")
file(WRITE ${OUTPUT} "${_out}")
