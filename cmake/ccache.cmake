# Compiler cache for every preset. Its directory is ccache's own (outside the source tree), so that a
# fresh clone on the same machine reuses earlier builds; scripts/build-env.sh sets the base directory
# that makes hits independent of where the clone lies.
option(MIRELVANTA_CCACHE "Compile through ccache when it is installed" ON)
if(MIRELVANTA_CCACHE)
  find_program(MIRELVANTA_CCACHE_PROGRAM ccache)
  if(MIRELVANTA_CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${MIRELVANTA_CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${MIRELVANTA_CCACHE_PROGRAM})
  endif()
endif()
