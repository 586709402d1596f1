# Installation layout and the Debian package: `cmake --install build` puts the programs in bin/ and, through
# cmake/Docs.cmake, the man pages and shell completions in their usual places; `cpack -G DEB` (run in the
# build directory) makes a .deb whose library dependencies dpkg-shlibdeps works out from the binaries.
include(GNUInstallDirs)

install(TARGETS cvk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET cvk-devserver)
  install(TARGETS cvk-devserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(CPACK_PACKAGE_NAME cvk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_CONTACT "Corvane developers <dev@corvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Corvane Release Helper: build, sign and upload OTA release manifests")
set(CPACK_PACKAGE_DESCRIPTION
    "cvk builds and signs release manifests for over-the-air updates of embedded Linux and Zephyr devices, compresses and hashes the assets and uploads them to the Corvane backend. The package also holds cvk-devserver, a local development backend for trying cvk offline and for release dry runs.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared libraries (libssl, libzstd, libsodium, libcpp-httplib, libstdc++ ...) come from dpkg-shlibdeps;
# libcurl4 is loaded by cvk when it first sends a request, so dpkg-shlibdeps cannot see it; the openssl program
# is run by `cvk zephyr`, and sh with its text tools is essential.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssl, libcurl4")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "minisign")
include(CPack)
