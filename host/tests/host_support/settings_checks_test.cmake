# cmake -P: the build-time setting checks, case by case.
include(${SETTINGS_DIR}/settings_checks.cmake)

set(failures 0)
macro(expect what got want)
  if(NOT "${got}" STREQUAL "${want}")
    message(SEND_ERROR "${what}: got '${got}', want '${want}'")
    math(EXPR failures "${failures} + 1")
  endif()
endmacro()

# origin | normalised | refused?
foreach(row
    "http://127.0.0.1:8787|http://127.0.0.1:8787|0"
    "http://127.0.0.1:8787/|http://127.0.0.1:8787|0"
    "http://localhost:3000|http://localhost:3000|0"
    "http://[::1]:8080|http://[::1]:8080|0"
    "https://api.example.org|https://api.example.org|0"
    "https://example.org:8443/|https://example.org:8443|0"
    "http://example.org|http://example.org|1"
    "http://127.evil.org|http://127.evil.org|1"
    "https://example.org/api|https://example.org/api|1"
    "ftp://example.org|ftp://example.org|1"
    "example.org|example.org|1"
    "https://exa mple.org|https://exa mple.org|1"
    "https://example.org\"|https://example.org\"|1")
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 input)
  list(GET fields 1 want_value)
  list(GET fields 2 want_refused)
  mirelvanta_check_service_origin("${input}" value error)
  expect("origin ${input}" "${value}" "${want_value}")
  if(error)
    expect("origin ${input} refused" 1 ${want_refused})
  else()
    expect("origin ${input} refused" 0 ${want_refused})
  endif()
endforeach()

mirelvanta_check_update_endpoint("" "http://127.0.0.1:8787" endpoint error)
expect("default endpoint" "${endpoint}" "http://127.0.0.1:8787/updates/latest.json")
expect("default endpoint error" "${error}" "")
mirelvanta_check_update_endpoint("https://updates.example.org/{{target}}/latest.json" "x" endpoint error)
expect("templated endpoint error" "${error}" "")
mirelvanta_check_update_endpoint("http://updates.example.org/latest.json" "x" endpoint error)
expect("plain http endpoint refused" "${error}" "must use https unless the host is a loopback host")
mirelvanta_check_update_endpoint("https://x.org/a b" "x" endpoint error)
expect("endpoint with a blank refused" "${error}" "must be an http or https URL")

mirelvanta_check_update_public_key("" error)
expect("no key" "${error}" "")
mirelvanta_check_update_public_key("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=" error)
expect("a 32-byte key" "${error}" "")
mirelvanta_check_update_public_key("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR=" error)
expect("a short key" "${error}" "must be the base64 of a raw 32-byte Ed25519 public key (44 characters)")
mirelvanta_check_update_public_key("-----BEGIN PUBLIC KEY-----" error)
expect("a PEM header" "${error}" "must be the base64 of a raw 32-byte Ed25519 public key (44 characters)")

if(failures)
  message(FATAL_ERROR "${failures} setting checks failed")
endif()
