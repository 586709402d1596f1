# Fails when a folder under src/ includes a header of a folder it may not call, or cvk-devserver includes
# more of the tool than it may: the layers of ARCHITECTURE.md, checked against the includes. Run as
#   cmake [-DSOURCE_DIR=<a folder laid out like src/>] [-DDEVSERVER_DIR=<a folder laid out like devserver/>]
#         -P cmake/CheckLayers.cmake

if(NOT SOURCE_DIR AND NOT DEVSERVER_DIR)
  message(FATAL_ERROR "CheckLayers: set SOURCE_DIR, DEVSERVER_DIR or both")
endif()

# Each folder and the folders it may include besides itself. A folder not listed here is an error too,
# so a new folder has to find its place in the picture.
set(allowed_util "")
set(allowed_arguments util)
set(allowed_manifest util)
set(allowed_backend util manifest)
set(allowed_signing util manifest backend)
set(allowed_assets util manifest)
set(allowed_commands util arguments manifest backend signing assets)
set(allowed_main util arguments manifest backend signing assets commands)
# cvk-devserver stands in for the backend: it shares the tool's lowest layers and nothing else. Its own
# headers are included without a folder.
set(allowed_devserver util manifest)

set(violations "")
foreach(dir IN ITEMS SOURCE_DIR DEVSERVER_DIR)
  if(${dir})
    file(REAL_PATH "${${dir}}" ${dir})
  endif()
endforeach()

# Checks the includes of `file` (shown as `shown`) made from `folder`.
function(check_includes file shown folder)
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^/\"]+)/.*" "\\1" target "${line}")
    if(target STREQUAL folder)
      continue()
    endif()
    list(FIND allowed_${folder} ${target} found)
    if(found EQUAL -1)
      list(APPEND violations "${shown}: '${folder}' may not include '${target}' (${line})")
    endif()
  endforeach()
  set(violations "${violations}" PARENT_SCOPE)
endfunction()

if(SOURCE_DIR)
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.hpp)
  foreach(source IN LISTS sources)
    string(REGEX MATCH "^[^/]+" folder "${source}")
    if(NOT DEFINED allowed_${folder})
      list(APPEND violations "${source}: the folder '${folder}' has no place in the layers")
      continue()
    endif()
    check_includes(${SOURCE_DIR}/${source} ${source} ${folder})
  endforeach()
endif()

if(DEVSERVER_DIR)
  file(GLOB_RECURSE sources RELATIVE ${DEVSERVER_DIR} ${DEVSERVER_DIR}/*.cpp ${DEVSERVER_DIR}/*.hpp)
  foreach(source IN LISTS sources)
    check_includes(${DEVSERVER_DIR}/${source} devserver/${source} devserver)
  endforeach()
endif()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Includes against the layers:\n  ${text}")
endif()
string(STRIP "${SOURCE_DIR} ${DEVSERVER_DIR}" checked)
message(STATUS "Layers hold for ${checked}")
