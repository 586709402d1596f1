# Installation layout and the Debian package: `cmake --install build` puts the programs in bin/, the
# documentation in share/doc/cvk/ and, through cmake/Docs.cmake, the man pages and shell completions in their
# usual places; `cpack -G DEB` (run in the build directory) makes a .deb whose library dependencies
# dpkg-shlibdeps works out from the binaries. `lintian` on that package reports no error.
#
# Run as a script (cmake -DSOURCE=... -DOUTPUT=... -DDOC_PATH=... -DINSTALLED=a|b|... [-DGZIP=...] -P
# cmake/Packaging.cmake) it writes one document as it is installed: SOURCE, to be installed as DOC_PATH below
# the documentation directory, whose Markdown links are made to name the INSTALLED paths, compressed with GZIP.
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
  file(READ "${SOURCE}" text)
  if(DOC_PATH MATCHES "[.]md$")
    string(REPLACE "|" ";" installed "${INSTALLED}")
    get_filename_component(dir "${DOC_PATH}" DIRECTORY)
    set(done "")
    # [words](target) and ![words](target) with a relative target, its "#anchor" kept.
    while(text MATCHES "\\[([^]\n]*)\\]\\(([^)#: \n]+)(#[^) \n]*)?\\)")
      set(link "${CMAKE_MATCH_0}")
      set(words "${CMAKE_MATCH_1}")
      set(target "${CMAKE_MATCH_2}")
      set(anchor "${CMAKE_MATCH_3}")
      string(FIND "${text}" "${link}" at)
      string(SUBSTRING "${text}" 0 ${at} before)
      string(LENGTH "${link}" length)
      math(EXPR after "${at} + ${length}")
      string(SUBSTRING "${text}" ${after} -1 text)
      if(dir STREQUAL "")
        set(path "${target}")
      else()
        set(path "${dir}/${target}")
      endif()
      cmake_path(NORMAL_PATH path)
      if(path IN_LIST installed)
        set(link "[${words}](${target}${anchor})")
      elseif("${path}.gz" IN_LIST installed)
        set(link "[${words}](${target}.gz${anchor})")
      else()
        set(link "${words} (in cvk's source tree)")
      endif()
      string(APPEND done "${before}${link}")
    endwhile()
    set(text "${done}${text}")
  endif()
  if(GZIP)
    get_filename_component(name "${OUTPUT}" NAME)
    string(REGEX REPLACE "[.]gz$" "" name "${name}")
    set(plain "${OUTPUT}.tmp/${name}")
    file(WRITE "${plain}" "${text}")
    execute_process(COMMAND "${GZIP}" -9nc "${plain}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE rc)
    file(REMOVE_RECURSE "${OUTPUT}.tmp")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip failed for ${SOURCE}")
    endif()
  else()
    file(WRITE "${OUTPUT}" "${text}")
  endif()
  return()
endif()

include(GNUInstallDirs)

install(TARGETS cvk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET cvk-devserver)
  install(TARGETS cvk-devserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# /usr/share/doc/cvk holds the documents in the places they have in the source tree, so that their links lead
# from one to another: README.md, docs/*.md with the screenshot, devserver/README.md and the example signer in
# examples/signers/ (executable, as Debian allows below examples/), with the copyright file as it is and the
# changelog in Debian's form. Text is compressed with gzip -9n, as Debian's policy asks (no name or time stamp:
# the same bytes on every build), and the links of the Markdown pages are made to name what is installed
# ("docs/ci.md" becomes "docs/ci.md.gz"; a file that is not installed is named as part of the source tree).
find_program(GZIP_EXECUTABLE gzip)
file(GLOB _doc_pages CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/docs/*.md)
set(_doc_texts README.md ${_doc_pages})
if(TARGET cvk-devserver)
  list(APPEND _doc_texts devserver/README.md)
endif()
set(_doc_as_is docs/devserver-release-page.png examples/signers/pkcs11-ecdsa)
# Every path below the documentation directory, as installed.
set(_doc_installed changelog copyright ${_doc_as_is})
foreach(_text IN LISTS _doc_texts)
  list(APPEND _doc_installed ${_text})
endforeach()
if(GZIP_EXECUTABLE)
  list(TRANSFORM _doc_installed APPEND .gz REGEX "[.]md$|^changelog$")
endif()
list(JOIN _doc_installed "|" _doc_installed_joined)

set(_doc_dir ${PROJECT_BINARY_DIR}/doc)
set(_doc_outputs "")
foreach(_text IN LISTS _doc_texts ITEMS packaging/changelog)
  set(_path ${_text})
  if(_text STREQUAL "packaging/changelog")
    set(_path changelog)
  endif()
  set(_output ${_doc_dir}/${_path})
  if(GZIP_EXECUTABLE)
    string(APPEND _output .gz)
  endif()
  add_custom_command(OUTPUT ${_output}
                     COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/${_text} -DOUTPUT=${_output}
                             -DDOC_PATH=${_path} "-DINSTALLED=${_doc_installed_joined}" -DGZIP=${GZIP_EXECUTABLE}
                             -P ${CMAKE_CURRENT_LIST_FILE}
                     DEPENDS ${PROJECT_SOURCE_DIR}/${_text} ${CMAKE_CURRENT_LIST_FILE}
                     VERBATIM)
  list(APPEND _doc_outputs ${_output})
  get_filename_component(_subdir ${_path} DIRECTORY)
  install(FILES ${_output} DESTINATION ${CMAKE_INSTALL_DOCDIR}/${_subdir})
endforeach()
add_custom_target(cvk_doc_files ALL DEPENDS ${_doc_outputs})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/devserver-release-page.png DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/signers/pkcs11-ecdsa
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/signers)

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
