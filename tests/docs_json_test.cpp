// docs/json.md: its pipeline block, taken from the file, run with the built cvk and jq against cvk-devserver,
// as a pipeline would run it: it goes on when cvk succeeds and stops when a release fails.
#include "support/devserver_process.hpp"
#include "support/sandbox.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;

// The first ```sh block after the heading `heading` of `doc`.
std::string shell_block_after(const std::string& doc, const std::string& heading) {
  const auto at = doc.find("\n" + heading + "\n");
  const auto begin = doc.find("```sh\n", at);
  const auto end = doc.find("\n```", begin);
  if (at == std::string::npos || begin == std::string::npos || end == std::string::npos) return {};
  return doc.substr(begin + 6, end - begin - 6) + "\n";
}

TEST(JsonPipeline, StopsWhenTheReleaseFails) {
#ifndef CVK_DEVSERVER_BINARY
  GTEST_SKIP() << "cvk-devserver is not built";
#else
  std::ifstream in(fs::path(CVK_SOURCE_DIR) / "docs/json.md");
  const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string block = shell_block_after(doc, "## In a pipeline");
  ASSERT_NE(block.find("set -euo pipefail"), std::string::npos) << block;

  Sandbox box;
  // Payloads up to 4000 bytes are taken: the second release below is refused at its upload.
  DevServerProcess server(box.root() / "server", "json-pipeline-token", {"--max-upload-bytes", "4000"});
  box.write("tree/etc/app.conf", "mode = json\n");
  RunOptions options;
  options.env = {{"CORVANE_BACKEND", server.url()},
                 {"CORVANE_TOKEN_FILE", box.write("../token", "json-pipeline-token\n").string()},
                 {"CORVANE_SIGNING_METHOD", "remote"},
                 {"PATH", fs::path(CVK_BINARY).parent_path().string() + ":/usr/bin:/bin"}};
  auto run_block = [&](const std::string& script) {
    box.write("pipeline.sh", script);
    return run_program(box, {"/bin/bash", (box.work() / "pipeline.sh").string()}, options);
  };
  auto prepare = [&] {
    fs::remove(box.work() / "released.json");
    RunResult r = run_cvk(box, {"prepare", "-t", "tree"}, options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  };
  ASSERT_EQ(run_cvk(box, {"init", "--persist", "/data"}, options).exit_code, 0);

  // A release that succeeds: the payloads, the version and the check of the fetched release.
  prepare();
  RunResult released = run_block(block);
  ASSERT_EQ(released.exit_code, 0) << released.out << released.err;
  EXPECT_EQ(released.out, "tree/etc/app.conf.corvanezstd\nreleased version 2\ntrue\n");

  // A release refused by the backend: the dry run passes, the release fails, and the script stops there.
  box.write("tree/opt/big.bin", pseudo_random_bytes(8000));
  prepare();
  RunResult refused = run_block(block);
  EXPECT_EQ(refused.exit_code, 1) << refused.out; // jq -e's, for the version the failure document lacks
  EXPECT_NE(refused.out.find("tree/opt/big.bin.corvanezstd\n"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find("released version"), std::string::npos) << refused.out;
  EXPECT_FALSE(fs::exists(box.work() / "released.json"));
  // The form the page warns of goes on with "null" as if the release had been made.
  RunResult unguarded = run_block("set -e\nversion=$(cvk release --json | jq -r .version)\necho \"released version "
                                  "$version\"\n");
  EXPECT_EQ(unguarded.exit_code, 0);
  EXPECT_EQ(unguarded.out, "released version null\n");
  // Without a manifest the dry run of the first line fails, and the status is jq's: no list to iterate over.
  fs::remove(box.work() / "manifest.json");
  RunResult no_manifest = run_block(block);
  EXPECT_EQ(no_manifest.exit_code, 5) << no_manifest.out << no_manifest.err;
  EXPECT_EQ(no_manifest.out, "");
#endif
}

} // namespace
} // namespace cvk::test
