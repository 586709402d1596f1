# Installation layout and the Debian package: `cmake --install build` puts the programs in bin/, the
# documentation in share/doc/cvk/ and, through cmake/Docs.cmake, the man pages and shell completions in their
# usual places; `cpack -G DEB` (run in the build directory) makes a .deb whose library dependencies
# dpkg-shlibdeps works out from the binaries. `lintian` on that package reports no error.
include(GNUInstallDirs)

install(TARGETS cvk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET cvk-devserver)
  install(TARGETS cvk-devserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# /usr/share/doc/cvk: the copyright file as it is, the README, the pages of docs/ and the changelog (in Debian's
# form) compressed with gzip -9n, as Debian's policy asks (no name or time stamp: the same bytes on every build).
find_program(GZIP_EXECUTABLE gzip)
file(GLOB _doc_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
set(_doc_sources ${PROJECT_SOURCE_DIR}/README.md ${_doc_pages} ${PROJECT_SOURCE_DIR}/packaging/changelog)
if(TARGET cvk-devserver)
  list(APPEND _doc_sources ${PROJECT_SOURCE_DIR}/devserver/README.md)
endif()
set(_doc_dir ${PROJECT_BINARY_DIR}/doc)
set(_doc_outputs "")
foreach(_source IN LISTS _doc_sources)
  get_filename_component(_name ${_source} NAME)
  if(_source STREQUAL "${PROJECT_SOURCE_DIR}/devserver/README.md")
    set(_name devserver.md)
  endif()
  if(GZIP_EXECUTABLE)
    set(_output ${_doc_dir}/${_name}.gz)
    add_custom_command(OUTPUT ${_output}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${_doc_dir}
                       COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${GZIP_EXECUTABLE} ${_source} ${_output}
                       DEPENDS ${_source}
                       VERBATIM)
  else()
    set(_output ${_doc_dir}/${_name})
    add_custom_command(OUTPUT ${_output} COMMAND ${CMAKE_COMMAND} -E copy ${_source} ${_output} DEPENDS ${_source})
  endif()
  list(APPEND _doc_outputs ${_output})
endforeach()
add_custom_target(cvk_doc_files ALL DEPENDS ${_doc_outputs})
install(FILES ${_doc_outputs} ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME cvk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_CONTACT "Corvane developers <dev@corvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Corvane Release Helper: build, sign and upload OTA release manifests")
# The extended description below the summary, as `dpkg -s` shows it: lines kept under 80 columns.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "cvk builds and signs release manifests for over-the-air updates of embedded
Linux and Zephyr devices, compresses and hashes the assets, uploads them to
the Corvane backend and checks a release as a device will.
.
The package also holds cvk-devserver, a local development backend for trying
cvk offline and for release dry runs.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared libraries (libssl, libzstd, libsodium, libmicrohttpd, libstdc++ ...) come from dpkg-shlibdeps;
# libcurl4 is loaded by cvk when it first sends a request, so dpkg-shlibdeps cannot see it; the openssl program
# is run by `cvk zephyr`, and sh with its text tools is essential. cvk signs and checks minisign signatures
# itself: minisign is not needed, nor suggested.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssl, libcurl4")
include(CPack)
