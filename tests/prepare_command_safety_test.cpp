#include "manifest/manifest.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cvk {
namespace {

namespace fs = std::filesystem;

// prepare through the binary, where it can block or be killed. The signer is a script that answers a fixed
// signature; most runs here fail or are killed before they reach it.
class PrepareSafety : public ::testing::Test {
protected:
  static constexpr const char* k_initial_manifest =
      R"({"id": "", "ts": "1.2", "version": 1, "name": "safety", "signature": "", "files": []})";

  void SetUp() override {
    box.write("manifest.json", k_initial_manifest);
    fs::path script = box.root() / "sign.sh";
    box.write(script, "#!/bin/sh\necho sig\n");
    fs::permissions(script, fs::perms::owner_all);
  }

  test::Sandbox box;
};

TEST_F(PrepareSafety, FifoInTheTreeFailsAtOnceNamingIt) {
  box.write("localfs/etc/config", "key=value\n");
  ASSERT_EQ(::mkfifo((box.work() / "localfs/pipe").c_str(), 0644), 0);
  const std::vector<std::string> modes[] = {{}, {"--disable-compression"}, {"--zip-target"}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.empty() ? "compressed" : mode[0]);
    // Bounded: a prepare that waits for a writer on the FIFO is killed and shows as 124.
    std::vector<std::string> args = {"/usr/bin/timeout",
                                     "60",
                                     test::cvk_binary().string(),
                                     "--signing-method",
                                     "external",
                                     "--external-sign",
                                     (box.root() / "sign.sh").string(),
                                     "prepare",
                                     "-t",
                                     "localfs"};
    args.insert(args.end(), mode.begin(), mode.end());
    test::RunResult r = test::run_program(box, args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("\"localfs/pipe\" is a FIFO, not a regular file"), std::string::npos) << r.err;
    EXPECT_EQ(box.read("manifest.json"), k_initial_manifest);
    EXPECT_FALSE(fs::exists(box.work() / "localfs.zip"));
    EXPECT_FALSE(fs::exists(box.work() / "localfs/pipe.corvanezstd"));
  }
}

// A prepare killed while it writes a payload or the archive leaves the file of an earlier run under that name
// whole: the new one was still under a temporary name.
TEST_F(PrepareSafety, KilledWhileWritingLeavesNoPartialPayload) {
  std::string noise(64u << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i < noise.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(noise.data() + i, &x, 8);
  }
  box.write("build/rootfs.img", noise);
  box.write("localfs/big.img", noise);
  const struct {
    std::vector<std::string> args;
    fs::path payload;
  } cases[] = {
      {{"-t", "build/rootfs.img"}, "build/rootfs.img.corvanezstd"},
      {{"-t", "localfs", "--zip-target"}, "localfs.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.string());
    box.write(c.payload, "payload of an earlier run");
    std::vector<std::string> args = {
        test::cvk_binary().string(),       "--signing-method", "external", "--external-sign",
        (box.root() / "sign.sh").string(), "prepare"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const fs::path dir = box.work() / c.payload.parent_path();
    const std::string temp_prefix = "." + c.payload.filename().string() + ".tmp-";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::chdir(box.work().c_str()) != 0) ::_exit(127);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    bool seen = false;
    for (int i = 0; i < 30000 && !seen; ++i) {
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with(temp_prefix)) seen = true;
      }
      if (!seen) ::usleep(1000);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(seen) << "the temporary file never appeared";
    EXPECT_TRUE(WIFSIGNALED(status)) << "prepare ended before it was killed";
    EXPECT_EQ(box.read(c.payload), "payload of an earlier run");
  }
}

// What a killed prepare leaves in the tree is a temporary payload that still ends in ".corvanezstd": the next
// prepare skips it as it skips payloads, instead of listing it as an asset.
TEST_F(PrepareSafety, LeftoverTemporaryPayloadsAreNotAssets) {
  box.write("localfs/etc/app.conf", "a=1\n");
  box.write("localfs/etc/.app.conf.corvanezstd.tmp-Ab12Cd.corvanezstd", "half a frame");
  auto r = test::run_cvk(box, {"--signing-method", "external", "--external-sign", (box.root() / "sign.sh").string(),
                               "prepare", "-t", "localfs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto m = manifest::manifest_from_json(box.read("manifest.json")).value();
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].name, "app.conf");
}

} // namespace
} // namespace cvk
