# The root certificate authorities are built into the binary, so the operating system's store is never
# read at run time.
set(CVK_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "PEM bundle of trusted root authorities")
set(CVK_CA_SOURCE ${PROJECT_BINARY_DIR}/generated/ca_bundle.cpp)
add_custom_command(
  OUTPUT ${CVK_CA_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CVK_CA_BUNDLE} -DOUTPUT=${CVK_CA_SOURCE}
          -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
  DEPENDS ${CVK_CA_BUNDLE} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
  COMMENT "Embedding root certificate authorities")
target_sources(cvkcore PRIVATE ${CVK_CA_SOURCE})
