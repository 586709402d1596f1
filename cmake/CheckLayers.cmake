# Fails when a folder under src/ includes a header of a folder it may not call: the layers of
# ARCHITECTURE.md, checked against the includes. Run as
#   cmake -DSOURCE_DIR=<a folder laid out like src/> -P cmake/CheckLayers.cmake

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLayers: set SOURCE_DIR")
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

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.hpp)
set(violations "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" folder "${source}")
  if(NOT DEFINED allowed_${folder})
    list(APPEND violations "${source}: the folder '${folder}' has no place in the layers")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^/\"]+)/.*" "\\1" target "${line}")
    if(target STREQUAL folder)
      continue()
    endif()
    list(FIND allowed_${folder} ${target} found)
    if(found EQUAL -1)
      list(APPEND violations "${source}: '${folder}' may not include '${target}' (${line})")
    endif()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Includes against the layers:\n  ${text}")
endif()
message(STATUS "Layers hold for ${SOURCE_DIR}")
