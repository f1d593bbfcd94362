# Project-wide warnings; CI builds treat them as errors.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused -Wformat=2)
if(MIRELVANTA_WERROR)
  add_compile_options(-Werror)
endif()
