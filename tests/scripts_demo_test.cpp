// scripts/demo.sh, the README's first command, run on the binaries of this build (setup and build skipped).
#include "support/sandbox.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <iostream>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;

TEST(Demo, ReleasesTheExampleTreeThroughTheDevServer) {
#ifndef CVK_DEVSERVER_BINARY
  GTEST_SKIP() << "cvk-devserver is not built";
#else
  Sandbox box;
  fs::path tmp = box.root() / "tmp";
  fs::create_directories(tmp);
  fs::path build = fs::path(CVK_BINARY).parent_path();
  // From a directory of its own, to show that the script finds the repository by itself.
  auto run = run_program(
      box, {"/bin/bash", std::string(CVK_SOURCE_DIR) + "/scripts/demo.sh"},
      {.cwd = box.home(),
       .env = {{"CVK_DEMO_SKIP_BUILD", "1"}, {"CVK_DEMO_BUILD_DIR", build.string()}, {"TMPDIR", tmp.string()}}});
  // Whatever fails below, the script's whole output is printed, so a rare failure can be read afterwards.
  struct PrintedOnFailure {
    const RunResult& run;
    ~PrintedOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      std::cerr << "scripts/demo.sh exited with status " << run.exit_code << "\n--- its standard output:\n"
                << run.out << "\n--- its standard error:\n"
                << run.err << "\n--- end of its output\n";
    }
  } printed{run};
  ASSERT_EQ(run.exit_code, 0);
  for (const char* expected :
       {"listening on https://127.0.0.1:", "$ cvk --signing-method remote init --persist /data",
        "$ cvk --signing-method remote prepare -t demo-device", "Manifest uploaded successfully",
        "\"name\": \"demo release\"", "\"version\": 2", "\"post_install\": \"/opt/demo-app/bin/post-install.sh\"",
        "\"install_location\": \"./etc/demo-app/app.conf\"", "\"download_location\": \"https://127.0.0.1:",
        "$ cvk --signing-method remote release --name demo\\ release --dry-run", "The release would start its uploads",
        "$ cvk --signing-method remote verify --released", "signature: ok (ECDSA P-256 key ",
        "verified: the signature and 4 payloads hold"})
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
  // The released manifest is signed (remote signing: 128 hexadecimal digits).
  auto sig = run.out.find("\"signature\": \"");
  ASSERT_NE(sig, std::string::npos);
  EXPECT_EQ(run.out.find('"', sig + 14) - (sig + 14), 128u);
  // Its temporary directory is gone, the server with it, and the example tree holds no payloads.
  EXPECT_TRUE(fs::is_empty(tmp));
  auto at = run.out.find("listening on https://127.0.0.1:");
  ASSERT_NE(at, std::string::npos);
  httplib::Client gone("127.0.0.1", std::stoi(run.out.substr(at + 31)));
  EXPECT_FALSE(gone.Get("/releases/latest_manifest")) << "the demo left its server running";
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(CVK_SOURCE_DIR) / "examples"))
    EXPECT_NE(entry.path().extension(), ".corvanezstd") << entry.path();
#endif
}

} // namespace
} // namespace cvk::test
