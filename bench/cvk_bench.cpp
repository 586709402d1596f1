// Runs one asset operation for bench/run.sh:
//   cvk_bench compress <asset>   compress_payload, prints the payload's hash
//   cvk_bench zip <dir>          walk_target_tree + write_zip_archive, prints the archive path
#include "assets/compress.hpp"
#include "assets/naming.hpp"
#include "assets/walk.hpp"
#include "assets/zip.hpp"
#include "util/error.hpp"

#include <cstdio>
#include <cstring>
#include <string>

// Exit status 0 means the operation succeeded, 1 that it failed and 2 that the arguments were
// wrong. Error reports and the usage text go to stderr, so stdout carries only the result line.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cvk_bench compress <asset> | zip <dir>\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "compress") {
    auto hash = cvk::assets::compress_payload(argv[2]);
    if (!hash) {
      std::fputs(cvk::format_error_report(hash.error()).c_str(), stderr);
      return 1;
    }
    std::printf("%s\n", hash->c_str());
    return 0;
  }
  if (mode == "zip") {
    // The walk comes first because its result is handed to write_zip_archive along with the
    // directory; a failed walk ends the run here, before an archive is attempted.
    auto walk = cvk::assets::walk_target_tree(argv[2]);
    if (!walk) {
      std::fputs(cvk::format_error_report(walk.error()).c_str(), stderr);
      return 1;
    }
    auto archive = cvk::assets::write_zip_archive(argv[2], *walk);
    if (!archive) {
      std::fputs(cvk::format_error_report(archive.error()).c_str(), stderr);
      return 1;
    }
    std::printf("%s (%zu files)\n", archive->c_str(), walk->size());
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
