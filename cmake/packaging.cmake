# Release packages made with CPack from the install tree (bin/mirelvanta-app, the desktop entry that
# declares the deep-link scheme, the icon; the local service is never installed):
#   mirelvanta_<version>_<arch>.deb                 the system-wide package (prefix /usr)
#   mirelvanta-<version>-linux-<machine>.tar.gz     the relocatable archive for a per-user install,
#                                                   with install.sh at its top (packaging/install.sh.in)
# packaging/package.sh builds and packs; docs/install.md tells users what to do with them.

set(CPACK_PACKAGE_NAME "mirelvanta")
set(CPACK_PACKAGE_VENDOR "Mirelvanta")
set(CPACK_PACKAGE_CONTACT "Mirelvanta <support@mirelvanta.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client for server-powered real-time video effects")
set(CPACK_PACKAGE_DESCRIPTION
    "Mirelvanta applies real-time video effects (face swap, restyle, try-on) computed by the service and offers the processed video to other programs through its virtual camera, Mirelvanta Camera.")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_SOURCE_GENERATOR "")

# The archive: one top folder named like the file, so that unpacking never spills.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _mirelvanta_machine)
set(CPACK_PACKAGE_FILE_NAME "mirelvanta-${PROJECT_VERSION}-linux-${_mirelvanta_machine}")
set(CPACK_ARCHIVE_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

# The .deb: installed under /usr, its library dependencies found by dpkg-shlibdeps, the kernel module
# for the camera only recommended (the program runs without it and says so). Debian's desktop-file-utils
# trigger registers the desktop entry's scheme handler.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "video")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "v4l2loopback-dkms, gnome-keyring, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The per-user install script goes into the archive only (generator-specific settings below).
configure_file(${PROJECT_SOURCE_DIR}/packaging/install.sh.in ${CMAKE_BINARY_DIR}/packaging/archive-extra/install.sh
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                      WORLD_EXECUTE)
set(MIRELVANTA_ARCHIVE_EXTRA_DIR "${CMAKE_BINARY_DIR}/packaging/archive-extra")
configure_file(${PROJECT_SOURCE_DIR}/packaging/cpack-options.cmake.in ${CMAKE_BINARY_DIR}/packaging/cpack-options.cmake
               @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/packaging/cpack-options.cmake")
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}/packages")

include(CPack)

if(MIRELVANTA_TESTS AND TARGET mirelvanta-app)
  # Packs this build and installs the archive into a temporary HOME (the e2e stage runs it).
  add_test(NAME packaging_test COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/test-package.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(packaging_test PROPERTIES LABELS "e2e;packaging" TIMEOUT 900 RUN_SERIAL ON)
endif()

# A per-user install updated from one version to the next in the real window (tests/e2e).
if(MIRELVANTA_TESTS AND MIRELVANTA_LOCAL_SERVICE AND TARGET mirelvanta-app AND TARGET mirelvanta-release
   AND MIRELVANTA_XVFB_RUN AND MIRELVANTA_DBUS_RUN_SESSION)
  find_package(nlohmann_json 3 REQUIRED)
  set(_e2e ${PROJECT_SOURCE_DIR}/tests/e2e)
  add_executable(update_e2e_test ${_e2e}/update_e2e_test.cpp ${_e2e}/app_process.cpp)
  target_include_directories(update_e2e_test PRIVATE ${_e2e})
  target_link_libraries(update_e2e_test PRIVATE GTest::gtest_main nlohmann_json::nlohmann_json
                        mirelvanta_local_service_testing)
  target_compile_definitions(update_e2e_test PRIVATE
    MIRELVANTA_APP="${CMAKE_BINARY_DIR}/update-e2e/prefix/bin/mirelvanta-app"
    MIRELVANTA_UPDATE_E2E_PREFIX="${CMAKE_BINARY_DIR}/update-e2e/prefix"
    MIRELVANTA_BUILD_APP="$<TARGET_FILE:mirelvanta-app>"
    MIRELVANTA_RELEASE_TOOL="$<TARGET_FILE:mirelvanta-release>"
    MIRELVANTA_MACHINE="${_mirelvanta_machine}"
    MIRELVANTA_E2E_PAGES="${_e2e}/pages")
  add_dependencies(update_e2e_test mirelvanta-app mirelvanta-release)
  add_test(NAME update_e2e
    COMMAND ${MIRELVANTA_XVFB_RUN} -a -s "-screen 0 1280x800x24" ${MIRELVANTA_DBUS_RUN_SESSION} --
            $<TARGET_FILE:update_e2e_test>)
  set_tests_properties(update_e2e PROPERTIES LABELS e2e TIMEOUT 600)
endif()
