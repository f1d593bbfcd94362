# Checks of the build-time settings, kept apart from the build so that a test can run them (cmake -P).

set(_MIRELVANTA_HOST "([A-Za-z0-9.-]+|\\[[0-9A-Fa-f:.]+\\])")
set(_MIRELVANTA_LOOPBACK_HTTP "^http://(localhost|127\\.[0-9]+\\.[0-9]+\\.[0-9]+|\\[::1\\])(:[0-9]+)?(/|$)")

# Plain http only to a loopback host: nothing that is signed in or updated travels in the clear.
function(_mirelvanta_check_scheme value out_error)
  if(value MATCHES "^http://" AND NOT value MATCHES "${_MIRELVANTA_LOOPBACK_HTTP}")
    set(${out_error} "must use https unless the host is a loopback host" PARENT_SCOPE)
  else()
    set(${out_error} "" PARENT_SCOPE)
  endif()
endfunction()

# Sets out_value to the origin without a trailing slash, or out_error to why it is refused.
function(mirelvanta_check_service_origin value out_value out_error)
  string(REGEX REPLACE "/$" "" origin "${value}")
  set(${out_value} "${origin}" PARENT_SCOPE)
  if(NOT origin MATCHES "^https?://${_MIRELVANTA_HOST}(:[0-9]+)?$")
    set(${out_error} "must be a scheme and a host (with an optional port), like https://example.org" PARENT_SCOPE)
    return()
  endif()
  _mirelvanta_check_scheme("${origin}" error)
  set(${out_error} "${error}" PARENT_SCOPE)
endfunction()

# An empty endpoint means <origin>/updates/latest.json.
function(mirelvanta_check_update_endpoint value origin out_value out_error)
  if(value STREQUAL "")
    set(value "${origin}/updates/latest.json")
  endif()
  set(${out_value} "${value}" PARENT_SCOPE)
  if(NOT value MATCHES "^https?://${_MIRELVANTA_HOST}(:[0-9]+)?(/[-A-Za-z0-9._~%!$&'()*+,;=:@/?{}]*)?$")
    set(${out_error} "must be an http or https URL" PARENT_SCOPE)
    return()
  endif()
  _mirelvanta_check_scheme("${value}" error)
  set(${out_error} "${error}" PARENT_SCOPE)
endfunction()

# Empty (the build accepts no update) or the base64 of a raw 32-byte Ed25519 key: 43 characters and "=".
function(mirelvanta_check_update_public_key value out_error)
  string(LENGTH "${value}" length)
  if(value STREQUAL "" OR (length EQUAL 44 AND value MATCHES "^[A-Za-z0-9+/]+=$"))
    set(${out_error} "" PARENT_SCOPE)
  else()
    set(${out_error} "must be the base64 of a raw 32-byte Ed25519 public key (44 characters)" PARENT_SCOPE)
  endif()
endfunction()
