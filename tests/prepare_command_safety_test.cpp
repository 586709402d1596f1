#include "manifest/manifest.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <sys/mount.h>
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

// Start prepare with `args` in the working directory, its output to the null device, and return its process id
// once a temporary file whose name begins with `temp_prefix` has appeared in `dir` (or after 30 s).
pid_t start_prepare_until_temporary(const test::Sandbox& box, const std::vector<std::string>& prepare_args,
                                    const fs::path& dir, const std::string& temp_prefix, bool& seen) {
  std::vector<std::string> args = {test::cvk_binary().string(),       "--signing-method", "external", "--external-sign",
                                   (box.root() / "sign.sh").string(), "prepare"};
  args.insert(args.end(), prepare_args.begin(), prepare_args.end());
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(box.work().c_str()) != 0) ::_exit(127);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  seen = false;
  for (int i = 0; i < 30000 && !seen && pid > 0; ++i) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with(temp_prefix)) seen = true;
    }
    if (!seen) ::usleep(1000);
  }
  return pid;
}

std::string noise_bytes(std::size_t size) {
  std::string noise(size, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(noise.data() + i, &x, 8);
  }
  return noise;
}

// A prepare killed while it writes a payload or the archive leaves the file of an earlier run under that name
// whole: the new one was still under a temporary name.
TEST_F(PrepareSafety, KilledWhileWritingLeavesNoPartialPayload) {
  const std::string noise = noise_bytes(64u << 20);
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
    bool seen = false;
    pid_t pid = start_prepare_until_temporary(box, c.args, box.work() / c.payload.parent_path(),
                                              "." + c.payload.filename().string() + ".tmp-", seen);
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(seen) << "the temporary file never appeared";
    EXPECT_TRUE(WIFSIGNALED(status)) << "prepare ended before it was killed";
    EXPECT_EQ(box.read(c.payload), "payload of an earlier run");
  }
}

// Interrupted from the terminal, by a service manager or by a closed session, prepare removes the temporary
// files it is writing and ends with 128 plus the signal's number: nothing is left in the tree for a later run.
TEST_F(PrepareSafety, InterruptedRemovesItsTemporaryFiles) {
  box.write("localfs/big.img", noise_bytes(64u << 20));
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    bool seen = false;
    pid_t pid = start_prepare_until_temporary(box, {"-t", "localfs"}, box.work() / "localfs", ".big.img", seen);
    ASSERT_GT(pid, 0);
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(seen) << "the temporary file never appeared";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself, without cleaning up";
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    for (const auto& entry : fs::directory_iterator(box.work() / "localfs"))
      EXPECT_EQ(entry.path().filename(), "big.img");
    EXPECT_EQ(box.read("manifest.json"), k_initial_manifest);
  }
}

// What a killed prepare or release leaves in the tree (a payload, an archive or a manifest under its temporary
// name) is no asset in any mode: the walk leaves these names out.
TEST_F(PrepareSafety, LeftoverTemporaryFilesAreNotAssets) {
  box.write("localfs/etc/app.conf", "a=1\n");
  box.write("localfs/etc/.app.conf.corvanezstd.tmp-Ab12Cd.corvanezstd", "half a frame");
  box.write("localfs/etc/.app.conf.tmp-Zz09aB.conf", "half a copy");
  box.write("localfs/.localfs.zip.tmp-q1W2e3.zip", "half an archive");
  box.write("localfs/.manifest.json.tmp-QtL2Sj.json", "half a manifest");
  // The archive first: it would hold the payloads of a compressed run.
  const std::vector<std::string> modes[] = {{"--zip-target"}, {}, {"--disable-compression"}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.empty() ? "compressed" : mode[0]);
    std::vector<std::string> args = {
        "--signing-method", "external", "--external-sign", (box.root() / "sign.sh").string(),
        "prepare",          "-t",       "localfs"};
    args.insert(args.end(), mode.begin(), mode.end());
    auto r = test::run_cvk(box, args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto m = manifest::manifest_from_json(box.read("manifest.json")).value();
    ASSERT_EQ(m.files.size(), 1u);
    if (mode.empty() || mode[0] != "--zip-target") {
      EXPECT_EQ(m.files[0].name, "app.conf");
      continue;
    }
    test::RunResult listed = test::run_program(box, {"/usr/bin/unzip", "-Z1", "localfs.zip"});
    EXPECT_EQ(listed.out, "/etc/app.conf\n");
  }
}

// Every entry below `dir` with what it holds: a file's size and a digest of its bytes, a link's target, or that
// it is a directory.
std::map<std::string, std::string> tree_state(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (entry.is_symlink()) {
      out[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[name] = "directory";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      out[name] = std::to_string(bytes.size()) + " bytes, " + std::to_string(std::hash<std::string>{}(bytes));
    }
  }
  return out;
}

// A prepare that fails after it has begun making payloads (on a link, on the signer) takes them all back: the
// tree, the payloads and archive of the earlier run and the manifest are byte for byte as they were.
TEST_F(PrepareSafety, AFailedRunLeavesTheTreeAsItWas) {
  box.write("localfs/etc/config", "key=value\n");
  box.write("localfs/usr/share/doc/README", "read me");
  box.write("localfs/big.img", noise_bytes(1u << 20));
  box.write("rootfs.img", noise_bytes(1u << 20));
  fs::path failing = box.root() / "fail.sh";
  box.write(failing, "#!/bin/sh\nexit 1\n");
  fs::permissions(failing, fs::perms::owner_all);
  const std::vector<std::string> good = {"--signing-method", "external", "--external-sign",
                                         (box.root() / "sign.sh").string()};
  const std::vector<std::string> bad = {"--signing-method", "external", "--external-sign", failing.string()};
  auto run = [&](const std::vector<std::string>& globals, std::vector<std::string> tail) {
    std::vector<std::string> args = globals;
    args.push_back("prepare");
    args.insert(args.end(), tail.begin(), tail.end());
    return test::run_cvk(box, args);
  };
  // An earlier run in each mode, whose payloads the manifest still names; then the assets change.
  for (const std::vector<std::string>& tail :
       {std::vector<std::string>{"-t", "localfs"}, {"-t", "localfs", "--zip-target"}, {"-t", "rootfs.img"}}) {
    ASSERT_EQ(run(good, tail).exit_code, 0);
  }
  box.write("localfs/etc/config", "key=other\n");
  box.write("rootfs.img", noise_bytes(1u << 19));

  const struct {
    std::string what;
    std::vector<std::string> globals;
    std::vector<std::string> tail;
    std::string error;
  } cases[] = {
      {"a dangling link",
       good,
       {"-t", "localfs"},
       "Error: \"localfs/usr/share/doc/README.Debian\": No such file or directory (os error 2)\n"},
      {"the signer, a tree",
       bad,
       {"-t", "localfs"},
       "Error: executing external signing command - status code returned is non-zero\n"},
      {"the signer, the archive",
       bad,
       {"-t", "localfs", "--zip-target"},
       "Error: executing external signing command - status code returned is non-zero\n"},
      {"the signer, an image",
       bad,
       {"-t", "rootfs.img"},
       "Error: executing external signing command - status code returned is non-zero\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == "a dangling link")
      fs::create_symlink("/nonexistent", box.work() / "localfs/usr/share/doc/README.Debian");
    const auto before = tree_state(box.work());
    test::RunResult r = run(c.globals, c.tail);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(tree_state(box.work()), before);
    fs::remove(box.work() / "localfs/usr/share/doc/README.Debian");
  }
}

// A small file system of its own, mounted for one test and unmounted after it.
class ScopedTmpfs {
public:
  ScopedTmpfs(const fs::path& dir, const std::string& options) : m_dir(dir) {
    fs::create_directories(dir);
    m_mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~ScopedTmpfs() {
    if (m_mounted) ::umount2(m_dir.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  bool mounted() const { return m_mounted; }
  bool remount_read_only() const {
    return ::mount("tmpfs", m_dir.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

private:
  fs::path m_dir;
  bool m_mounted = false;
};

// A full disk and a read-only one: the error names the payload that could not be written, and the tree is as it
// was, with no payload of the run and no temporary file left.
TEST_F(PrepareSafety, AFullOrReadOnlyDiskLeavesTheTreeAsItWas) {
  ScopedTmpfs disk(box.work() / "disk", "size=1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  box.write("disk/tree/a.bin", noise_bytes(400000));
  box.write("disk/tree/b.bin", noise_bytes(400000));
  box.write("disk/tree/c.txt", "c");
  const std::vector<std::string> signer = {
      "--signing-method", "external", "--external-sign", (box.root() / "sign.sh").string(), "prepare", "-t"};
  for (const char* mode : {"", "--zip-target"}) {
    SCOPED_TRACE(*mode == '\0' ? "payloads" : mode);
    const auto before = tree_state(box.work());
    std::vector<std::string> args = signer;
    args.push_back("disk/tree");
    if (*mode != '\0') args.push_back(mode);
    test::RunResult r = test::run_cvk(box, args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("Error: \"disk/tree")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\": No space left on device (os error 28)\n")) << r.err;
    EXPECT_EQ(tree_state(box.work()), before);
  }
  ASSERT_TRUE(disk.remount_read_only());
  const auto before = tree_state(box.work());
  std::vector<std::string> args = signer;
  args.push_back("disk/tree/c.txt");
  test::RunResult r = test::run_cvk(box, args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: \"disk/tree/c.txt.corvanezstd\": Read-only file system (os error 30)\n");
  EXPECT_EQ(tree_state(box.work()), before);
}

} // namespace
} // namespace cvk
