# Fails the UI build with a clear message when the UI's packages are not installed.
if(NOT IS_DIRECTORY "${UI}/node_modules")
  message(FATAL_ERROR "The UI's packages are not installed (${UI}/node_modules is missing): "
                      "run `bash scripts/setup.sh` first")
endif()
