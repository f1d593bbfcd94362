# Embeds the files of a directory into the executable at build time.
#
# mirelvanta_embed_directory(<target> DIRECTORY <dir> FUNCTION <name> [DEPENDS <targets>...])
#   Adds a generated source to <target> defining
#     const mirelvanta::shell::AssetTable& <name>();
#   (declared in shell/assets.hpp). Each file becomes one entry whose path is "/" + its path below
#   <dir>. The bytes go in with the assembler's .incbin, so nothing is read at run time. The generator
#   runs on every build and rewrites the source only when a file name, size or content hash changed.
#
# Script mode (cmake -P): generates the source; variables DIR, OUT, FUNCTION, PREFIX.

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT IS_DIRECTORY "${DIR}")
    message(FATAL_ERROR "embed: the directory ${DIR} does not exist")
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
  list(SORT files)
  set(asm "")
  set(entries "")
  set(index 0)
  foreach(rel IN LISTS files)
    set(abs "${DIR}/${rel}")
    file(SIZE "${abs}" size)
    file(SHA256 "${abs}" hash)
    string(REPLACE "\\" "\\\\" abs_escaped "${abs}")
    string(REPLACE "\"" "\\\"" abs_escaped "${abs_escaped}")
    string(REPLACE "\\" "\\\\" rel_escaped "${rel}")
    string(REPLACE "\"" "\\\"" rel_escaped "${rel_escaped}")
    set(symbol "${PREFIX}_${index}")
    # The hash makes a changed file change this source, so that it is compiled again.
    string(APPEND asm "// ${rel_escaped} ${size} ${hash}\n")
    string(APPEND asm "__asm__(MIRELVANTA_EMBED_SECTION \".balign 16\\n\" MIRELVANTA_EMBED_LOCAL(\"${symbol}\") \"${symbol}:\\n"
                      ".incbin \\\"${abs_escaped}\\\"\\n.byte 0\\n\" MIRELVANTA_EMBED_END);\n")
    string(APPEND asm "extern \"C\" const unsigned char ${symbol}[];\n")
    string(APPEND entries "    {\"/${rel_escaped}\", ${symbol}, ${size}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  if(index EQUAL 0)
    set(table "  static const AssetTable table{};\n")
  else()
    set(table "  static const EmbeddedAsset assets[] = {\n${entries}  };\n")
    string(APPEND table "  static const AssetTable table{assets, ${index}};\n")
  endif()
  set(text "// Generated from ${DIR} by embed_assets.cmake; do not edit.\n")
  string(APPEND text "#include \"shell/assets.hpp\"\n\n")
  # ELF marks the symbols file-local and returns to the previous section; PE (Windows) has neither
  # directive: its symbols stay local without one, and the code section is named again.
  string(APPEND text "#ifdef _WIN32\n#define MIRELVANTA_EMBED_SECTION \".section .rdata,\\\"dr\\\"\\n\"\n")
  string(APPEND text "#define MIRELVANTA_EMBED_LOCAL(symbol) \"\"\n#define MIRELVANTA_EMBED_END \".text\\n\"\n#else\n")
  string(APPEND text "#define MIRELVANTA_EMBED_SECTION \".section .rodata\\n\"\n")
  string(APPEND text "#define MIRELVANTA_EMBED_LOCAL(symbol) \".local \" symbol \"\\n\"\n#define MIRELVANTA_EMBED_END \".previous\\n\"\n#endif\n\n${asm}\n")
  string(APPEND text "namespace mirelvanta::shell {\n\nconst AssetTable& ${FUNCTION}() {\n${table}  return table;\n}\n\n")
  string(APPEND text "}  // namespace mirelvanta::shell\n")
  set(old "")
  if(EXISTS "${OUT}")
    file(READ "${OUT}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${OUT}" "${text}")
  endif()
  return()
endif()

set(MIRELVANTA_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(mirelvanta_embed_directory target)
  cmake_parse_arguments(ARG "" "DIRECTORY;FUNCTION" "DEPENDS" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_${ARG_FUNCTION}.cpp")
  set(embed_target ${target}_${ARG_FUNCTION}_embed)
  add_custom_target(${embed_target}
    COMMAND ${CMAKE_COMMAND} -DDIR=${ARG_DIRECTORY} -DOUT=${out} -DFUNCTION=${ARG_FUNCTION}
            -DPREFIX=mirelvanta_${ARG_FUNCTION} -P ${MIRELVANTA_EMBED_SCRIPT}
    BYPRODUCTS ${out}
    COMMENT "Embedding ${ARG_DIRECTORY}"
    VERBATIM)
  if(ARG_DEPENDS)
    add_dependencies(${embed_target} ${ARG_DEPENDS})
  endif()
  add_dependencies(${target} ${embed_target})
  target_sources(${target} PRIVATE ${out})
endfunction()

# mirelvanta_ui_dist(<out-var>): the directory of the UI build that the program embeds, and a target
# that brings it up to date.
#   MIRELVANTA_UI_DIST set: that directory is used as it is (it must exist at build time).
#   Otherwise ui/dist, rebuilt with `npm run build` whenever a UI source changes.
# Sets <out-var> to the directory and <out-var>_TARGET to the target (empty when there is none), or
# <out-var> to empty when there is neither a UI build nor a UI source to build it from.
function(mirelvanta_ui_dist out)
  set(ui "${PROJECT_SOURCE_DIR}/ui")
  if(MIRELVANTA_UI_DIST)
    set(${out} "${MIRELVANTA_UI_DIST}" PARENT_SCOPE)
    set(${out}_TARGET "" PARENT_SCOPE)
    return()
  endif()
  if(NOT EXISTS "${ui}/package.json")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  find_program(MIRELVANTA_NPM npm)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ui}/src/*" "${ui}/public/*")
  file(GLOB top CONFIGURE_DEPENDS "${ui}/*.json" "${ui}/*.ts" "${ui}/*.js" "${ui}/*.mjs" "${ui}/*.html")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/ui-dist.stamp")
  if(MIRELVANTA_NPM)
    set(build_ui ${MIRELVANTA_NPM} run build)
  else()
    set(build_ui ${CMAKE_COMMAND} -E echo "npm was not found: run scripts/setup.sh to install Node and the UI packages"
                 COMMAND ${CMAKE_COMMAND} -E false)
  endif()
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E echo "Building the UI (npm run build in ui/)"
    COMMAND ${CMAKE_COMMAND} -DUI=${ui} -P ${PROJECT_SOURCE_DIR}/cmake/check_ui_packages.cmake
    COMMAND ${build_ui}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${ui}
    DEPENDS ${sources} ${top}
    VERBATIM)
  add_custom_target(mirelvanta_ui_build DEPENDS ${stamp})
  set(${out} "${ui}/dist" PARENT_SCOPE)
  set(${out}_TARGET mirelvanta_ui_build PARENT_SCOPE)
endfunction()
