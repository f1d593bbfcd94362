# MIRELVANTA_SANITIZE="address;undefined" or "thread" instruments every target.
if(MIRELVANTA_SANITIZE)
  list(JOIN MIRELVANTA_SANITIZE "," _sanitizers)
  add_compile_options(-fsanitize=${_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_sanitizers})
endif()
