# The fuzz targets, for a build whose compiler is clang. CVK_ROOT is the top of the source tree. Each target
# compiles the sources it tests itself, with coverage and sanitizers, so it never touches cvkcore's objects.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("#include <expected>
int main() { std::expected<int, long> e = 1; return *e - 1; }" CVK_HAVE_STD_EXPECTED)

function(cvk_fuzz_target name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${CVK_ROOT}/src)
  if(NOT CVK_HAVE_STD_EXPECTED)
    target_include_directories(${name} BEFORE PRIVATE ${CVK_ROOT}/fuzz/compat)
  endif()
  target_compile_options(${name} PRIVATE
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE cvk_warnings)
endfunction()

cvk_fuzz_target(manifest_fuzzer
  ${CVK_ROOT}/fuzz/manifest_fuzzer.cpp
  ${CVK_ROOT}/src/manifest/json_reader.cpp
  ${CVK_ROOT}/src/manifest/manifest_reader.cpp
  ${CVK_ROOT}/src/manifest/json_writer.cpp
  ${CVK_ROOT}/src/manifest/entries.cpp
  ${CVK_ROOT}/src/util/json_emitter.cpp
  ${CVK_ROOT}/src/util/text.cpp
  ${CVK_ROOT}/src/util/error.cpp)

cvk_fuzz_target(inspect_fuzzer
  ${CVK_ROOT}/fuzz/inspect_fuzzer.cpp
  ${CVK_ROOT}/src/assets/inspect.cpp
  ${CVK_ROOT}/src/assets/crc32.cpp
  ${CVK_ROOT}/src/util/sha256.cpp
  ${CVK_ROOT}/src/util/trailing_sha256.cpp
  ${CVK_ROOT}/src/util/text.cpp
  ${CVK_ROOT}/src/util/error.cpp)
find_package(Threads REQUIRED)
target_link_libraries(inspect_fuzzer PRIVATE PkgConfig::ZSTD PkgConfig::DEFLATE OpenSSL::Crypto Threads::Threads)
