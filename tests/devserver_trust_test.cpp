// cvk-devserver trusts only directories and files of its own user: what another local user could have
// planted or changed is refused at start, and nothing is ever written through a symbolic link.
#include "support/devserver_process.hpp"
#include "support/loopback.hpp"
#include "support/sandbox.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;

// Starts cvk-devserver as a child process in fresh sandboxes and judges it by its exit status, its
// output and the files it leaves. The first test is a table: each row plants one bad directory,
// key or link, and a shared loop starts the server on it and looks for the refusal on standard
// error. The second test lets the server start, with links waiting at two certificate names, then
// checks the link target, the file modes and a restart. The uid below also appears as a number in
// the expected messages, so the two must change together.
constexpr uid_t k_nobody = 65534;

// lstat reports on a link itself, not on its target. The mask drops the file type, so 0100600
// becomes 0600. A failed lstat gives 0, which equals no mode expected here, so a missing file
// fails the comparison.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A failed assertion returns from this helper only; the row's planting function carries on after
// it.
void give_to_nobody(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), k_nobody, k_nobody), 0) << path; }

// Every path below the sandbox, links not followed, but for the temporary directory that its programs get.
std::set<fs::path> entries_below(const fs::path& dir) {
  std::set<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path() != dir / "tmp") found.insert(entry.path());
  return found;
}

// Run cvk-devserver with `args` and expect it to refuse to start.
RunResult start_refused(const Sandbox& box, std::vector<std::string> args) {
  // If the server starts after all, timeout ends it after ten seconds with status 124, so the
  // check for status 1 fails instead of the test hanging.
  std::vector<std::string> command = {"/usr/bin/timeout", "10", devserver_binary().string(), "--port", "0",
                                      "--token",          "t"};
  command.insert(command.end(), args.begin(), args.end());
  return run_program(box, command);
}

TEST(DevServerTrust, PlacesAnotherUserCouldHaveTouchedAreRefusedAtStart) {
  if (devserver_binary().empty()) GTEST_SKIP() << "cvk-devserver is not built";
  bool as_root = ::geteuid() == 0;
  // Who can set a case up: to plant as another user, the test gives entries to nobody (as root only); a
  // directory of the test's own user that is not root's (not as root).
  enum class Runs { always, as_root_only, not_as_root };
  struct Case {
    const char* what;
    Runs runs;
    std::function<void(const Sandbox&)> plant;
    std::vector<std::string> args;   // below the sandbox root: "{root}" is replaced
    std::vector<std::string> expect; // in the message, "{root}" replaced
  };
  const Case cases[] = {
      {"a data directory writable by everybody",
       Runs::always,
       [](const Sandbox& box) {
         fs::create_directories(box.root() / "data");
         fs::permissions(box.root() / "data", fs::perms::all);
       },
       {"-d", "{root}/data"},
       {"refusing data directory {root}/data: it is writable by group and others (mode 0777)",
        "chmod go-w {root}/data"}},
      {"a data directory its group may write",
       Runs::always,
       [](const Sandbox& box) {
         fs::create_directories(box.root() / "data");
         fs::permissions(box.root() / "data", fs::perms::owner_all | fs::perms::group_all);
       },
       {"-d", "{root}/data"},
       {"refusing data directory {root}/data: it is writable by group (mode 0770)"}},
      {"a data directory of another user with a signing key planted in it",
       Runs::as_root_only,
       [](const Sandbox& box) {
         box.write(box.root() / "data/signing/ota_signing_key.pem", "planted");
         fs::permissions(box.root() / "data", fs::perms::all);
         give_to_nobody(box.root() / "data");
       },
       {"-d", "{root}/data"},
       {"refusing data directory {root}/data: it is owned by nobody (uid 65534)"}},
      {"a signing key of another user in a private data directory",
       Runs::as_root_only,
       [](const Sandbox& box) {
         fs::create_directories(box.root() / "data/signing");
         fs::permissions(box.root() / "data", fs::perms::owner_all);
         box.write(box.root() / "data/signing/ota_signing_key.pem", "planted");
         give_to_nobody(box.root() / "data/signing/ota_signing_key.pem");
       },
       {"-d", "{root}/data"},
       {"refusing {root}/data/signing/ota_signing_key.pem: it is owned by nobody (uid 65534)"}},
      {"a symbolic link in the data directory",
       Runs::always,
       [](const Sandbox& box) {
         fs::create_directories(box.root() / "data/releases");
         fs::permissions(box.root() / "data", fs::perms::owner_all);
         fs::create_directory_symlink(box.root() / "elsewhere", box.root() / "data/releases/link");
       },
       {"-d", "{root}/data"},
       {"refusing {root}/data/releases/link: it is a symbolic link"}},
      {"a data directory below a directory that everybody can write",
       Runs::always,
       [](const Sandbox& box) {
         fs::create_directories(box.root() / "shared");
         fs::permissions(box.root() / "shared", fs::perms::all);
       },
       {"-d", "{root}/shared/data"},
       {"refusing data directory {root}/shared/data: {root}/shared above it is writable by group and others (mode "
        "0777), who could move it away"}},
      // A member of the group could move the data directory away under a running server and put an older copy
      // in its place: the server would serve an earlier release as the latest.
      {"a data directory below a directory that its group can write",
       Runs::always,
       [](const Sandbox& box) {
         fs::create_directories(box.root() / "team");
         fs::permissions(box.root() / "team", fs::perms::owner_all | fs::perms::group_all);
       },
       {"-d", "{root}/team/data"},
       {"refusing data directory {root}/team/data: {root}/team above it is writable by group (mode 0770)"}},
      // In a sticky directory of root's (as /tmp) the owner of a link may point it elsewhere whenever they like:
      // under a running server, at an older copy of the data directory, which would roll back what it serves.
      {"a data directory reached through another user's symbolic link in a sticky directory of root's",
       Runs::as_root_only,
       [](const Sandbox& box) {
         fs::create_directories(box.root() / "safe");
         fs::permissions(box.root() / "safe", fs::perms::owner_all);
         fs::create_directories(box.root() / "st");
         fs::permissions(box.root() / "st", fs::perms::all | fs::perms::sticky_bit);
         fs::create_directory_symlink(box.root() / "safe", box.root() / "st/link");
         give_to_nobody(box.root() / "st/link");
       },
       {"-d", "{root}/st/link"},
       {"refusing data directory {root}/st/link: {root}/st/link, a symbolic link on the way to it, is owned by "
        "nobody (uid 65534), who could point it elsewhere"}},
      {"a CA directory reached through a link of the user's that leads through another user's link",
       Runs::as_root_only,
       [](const Sandbox& box) {
         fs::create_directories(box.root() / "st");
         fs::permissions(box.root() / "st", fs::perms::all | fs::perms::sticky_bit);
         fs::create_directory_symlink(box.root() / "nowhere-yet", box.root() / "st/link");
         give_to_nobody(box.root() / "st/link");
         fs::create_directory_symlink(box.root() / "st/link/tls", box.root() / "tls");
       },
       {"-d", "{root}/data", "--tls-dev-ca", "{root}/tls"},
       {"refusing development CA directory {root}/tls: {root}/st/link, a symbolic link on the way to it, is owned by "
        "nobody (uid 65534)"}},
      {"a CA directory below a sticky directory that is not root's",
       Runs::not_as_root,
       [](const Sandbox& box) {
         fs::create_directories(box.root() / "sticky");
         fs::permissions(box.root() / "sticky", fs::perms::all | fs::perms::sticky_bit);
       },
       {"-d", "{root}/data", "--tls-dev-ca", "{root}/sticky/tls"},
       {"refusing development CA directory {root}/sticky/tls: {root}/sticky above it is writable by group and "
        "others (mode 1777), and only a sticky directory of root's (as /tmp) may be so"}},
      {"a data directory given as a link into a directory that everybody can write",
       Runs::always,
       [](const Sandbox& box) {
         fs::create_directories(box.root() / "shared/data");
         fs::permissions(box.root() / "shared", fs::perms::all);
         fs::permissions(box.root() / "shared/data", fs::perms::owner_all);
         fs::create_directory_symlink(box.root() / "shared/data", box.root() / "link");
       },
       {"-d", "{root}/link"},
       {"refusing data directory {root}/link: {root}/shared above it is writable by group and others (mode 0777)"}},
      {"a CA directory of another user with certificates planted as links",
       Runs::as_root_only,
       [](const Sandbox& box) {
         fs::create_directories(box.root() / "tls");
         box.write(box.root() / "victim-a", "precious\n");
         box.write(box.root() / "victim-b", "precious\n");
         fs::create_symlink(box.root() / "victim-a", box.root() / "tls/ca_cert.pem");
         fs::create_symlink(box.root() / "victim-b", box.root() / "tls/server_cert.pem");
         fs::permissions(box.root() / "tls", fs::perms::all);
         give_to_nobody(box.root() / "tls");
       },
       {"-d", "{root}/data", "--tls-dev-ca", "{root}/tls"},
       {"refusing development CA directory {root}/tls: it is owned by nobody (uid 65534)"}},
      {"a CA key and certificate of another user in a private CA directory",
       Runs::as_root_only,
       [](const Sandbox& box) {
         fs::create_directories(box.root() / "tls");
         fs::permissions(box.root() / "tls", fs::perms::owner_all);
         for (const char* name : {"ca_key.pem", "ca_cert.pem"}) {
           box.write(box.root() / "tls" / name, "planted");
           fs::permissions(box.root() / "tls" / name, fs::perms::owner_read | fs::perms::owner_write);
           give_to_nobody(box.root() / "tls" / name);
         }
       },
       {"-d", "{root}/data", "--tls-dev-ca", "{root}/tls"},
       {"refusing {root}/tls/ca_key.pem: it is owned by nobody (uid 65534)"}},
      {"a CA key that others may read",
       Runs::always,
       [](const Sandbox& box) {
         fs::create_directories(box.root() / "tls");
         fs::permissions(box.root() / "tls", fs::perms::owner_all);
         box.write(box.root() / "tls/ca_key.pem", "key");
         fs::permissions(box.root() / "tls/ca_key.pem", fs::perms::owner_read | fs::perms::owner_write |
                                                            fs::perms::group_read | fs::perms::others_read);
       },
       {"-d", "{root}/data", "--tls-dev-ca", "{root}/tls"},
       {"refusing {root}/tls/ca_key.pem: the private key in it is open to others (mode 0644)",
        "chmod 600 {root}/tls/ca_key.pem"}},
      {"a CA key that its group may read",
       Runs::always,
       [](const Sandbox& box) {
         fs::create_directories(box.root() / "tls");
         fs::permissions(box.root() / "tls", fs::perms::owner_all);
         box.write(box.root() / "tls/ca_key.pem", "key");
         fs::permissions(box.root() / "tls/ca_key.pem",
                         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
       },
       {"-d", "{root}/data", "--tls-dev-ca", "{root}/tls"},
       {"refusing {root}/tls/ca_key.pem: the private key in it is open to others (mode 0640)"}},
      {"a CA key that is a symbolic link",
       Runs::always,
       [](const Sandbox& box) {
         fs::create_directories(box.root() / "tls");
         fs::permissions(box.root() / "tls", fs::perms::owner_all);
         box.write(box.root() / "elsewhere.pem", "key");
         fs::create_symlink(box.root() / "elsewhere.pem", box.root() / "tls/ca_key.pem");
       },
       {"-d", "{root}/data", "--tls-dev-ca", "{root}/tls"},
       {"refusing {root}/tls/ca_key.pem: it is a symbolic link"}},
  };
  auto fill = [](std::string text, const fs::path& root) {
    for (std::size_t at; (at = text.find("{root}")) != std::string::npos;)
      text.replace(at, 6, root.string());
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.runs == Runs::as_root_only && !as_root) || (c.runs == Runs::not_as_root && as_root)) continue;
    Sandbox box;
    c.plant(box);
    std::vector<std::string> args;
    for (const auto& arg : c.args)
      args.push_back(fill(arg, box.root()));
    auto before = entries_below(box.root());
    auto run = start_refused(box, args);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_EQ(run.out.find("listening on"), std::string::npos) << run.out;
    for (const auto& part : c.expect)
      EXPECT_NE(run.err.find(fill(part, box.root())), std::string::npos) << run.err;
    // A start that was refused made nothing: no data directory, no CA directory, none of their parents.
    EXPECT_EQ(entries_below(box.root()), before);
    // Nothing was written through the planted links.
    for (const char* victim : {"victim-a", "victim-b"})
      if (fs::exists(box.root() / victim)) {
        EXPECT_EQ(box.read(box.root() / victim), "precious\n");
      }
  }
}

// A start that fails after its checks (here: the port is taken) removes the directories it made.
TEST(DevServerTrust, AStartThatFailsLeavesNoDirectoryBehind) {
  if (devserver_binary().empty()) GTEST_SKIP() << "cvk-devserver is not built";
  Sandbox box;
  const LoopbackListener listener = listen_on_loopback(1);
  Fd taken(listener.fd);
  auto before = entries_below(box.root());
  auto run = run_program(box, {devserver_binary().string(), "--port", std::to_string(listener.port), "--token",
                               "devserver-test-token", "--data-dir", (box.root() / "new/data").string(), "--tls-dev-ca",
                               (box.root() / "new/tls").string()});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("Address already in use"), std::string::npos) << run.err;
  EXPECT_EQ(entries_below(box.root()), before);
}

// The data directory is looked up once, at start: a symbolic link on the way to it that is changed while the
// server runs leads it nowhere else, neither for what it writes nor for what it reads.
TEST(DevServerTrust, ALinkChangedWhileItRunsLeadsItNowhereElse) {
  if (devserver_binary().empty()) GTEST_SKIP() << "cvk-devserver is not built";
  Sandbox box;
  for (const char* dir : {"safe", "other"}) {
    fs::create_directories(box.root() / dir);
    fs::permissions(box.root() / dir, fs::perms::owner_all);
  }
  fs::create_directory_symlink(box.root() / "safe", box.root() / "data");
  DevServerProcess server(box.root() / "data", "devserver-test-token");
  httplib::Client client("127.0.0.1", server.port());
  const httplib::Headers bearer = {{"Authorization", "Bearer devserver-test-token"}};
  auto first = client.Post("/devices", bearer, "label=first", "application/x-www-form-urlencoded");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // Pointed elsewhere in one step, as `ln -sfn` and `mv -T` do it.
  fs::create_directory_symlink(box.root() / "other", box.root() / "data.new");
  fs::rename(box.root() / "data.new", box.root() / "data");
  auto second = client.Post("/devices", bearer, "label=second", "application/x-www-form-urlencoded");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  auto page = client.Get("/", bearer);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("first"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("second"), std::string::npos) << page->body;
  EXPECT_TRUE(fs::is_empty(box.root() / "other"));
  std::size_t devices = 0;
  for (const auto& entry : fs::directory_iterator(box.root() / "safe/devices"))
    devices += entry.path().filename().string().starts_with(".") ? 0 : 1;
  EXPECT_EQ(devices, 2u);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(DevServerTrust, NewFilesReplaceLinksAndGetTheirModes) {
  if (devserver_binary().empty()) GTEST_SKIP() << "cvk-devserver is not built";
  Sandbox box;
  // Links where the certificates will go, in the server's own directory: made before the CA exists, they
  // are replaced by the new files, and what they point at is left alone.
  fs::path tls = box.root() / "data/tls";
  fs::create_directories(tls);
  // create_directories leaves modes that depend on the umask, and a data directory that group or
  // others can write is refused, so both are set to 0700 before the start.
  fs::permissions(box.root() / "data", fs::perms::owner_all);
  fs::permissions(tls, fs::perms::owner_all);
  box.write(box.root() / "victim", "precious\n");
  // Both links share one target, so a write through either of them shows up in the same file.
  fs::create_symlink(box.root() / "victim", tls / "ca_cert.pem");
  fs::create_symlink(box.root() / "victim", tls / "server_cert.pem");
  {
    // The inner block ends this server before its files are inspected and before a second one
    // opens the same directory.
    DevServerProcess server(box.root() / "data", "t", {"--tls-dev-ca", tls.string()});
    EXPECT_EQ(server.url().rfind("https://", 0), 0u);
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
  EXPECT_EQ(box.read(box.root() / "victim"), "precious\n");
  for (const auto& [name, mode] : {std::pair{"ca_key.pem", 0600}, std::pair{"ca_cert.pem", 0644},
                                   std::pair{"server_key.pem", 0600}, std::pair{"server_cert.pem", 0644}}) {
    EXPECT_FALSE(fs::is_symlink(tls / name)) << name;
    EXPECT_EQ(mode_of(tls / name), static_cast<mode_t>(mode)) << name;
  }
  // The test creates none of the named subdirectories, so their presence and their mode are the
  // server's doing.
  for (const char* dir : {"", "files", "files/.incoming", "releases", "signing", "ca", "enrollment_tokens", "devices"})
    EXPECT_EQ(mode_of(box.root() / "data" / dir), 0700u) << dir;
  // Started again, it trusts what it made.
  DevServerProcess again(box.root() / "data", "t", {"--tls-dev-ca", tls.string()});
  EXPECT_EQ(again.stop(), 0) << again.log();
}

} // namespace
} // namespace cvk::test
