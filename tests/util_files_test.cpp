#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace cvk {
namespace {

TEST(AtomicWrite, ReplacesAndRefuses) {
  test::Sandbox box;
  auto target = box.work() / "file.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  ASSERT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(box.read(target), "second");
  auto refused = write_file_atomic(target, "third", WriteMode::exclusive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), system_error(EEXIST, target).message());
  EXPECT_EQ(box.read(target), "second");
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(box.work()), std::filesystem::directory_iterator()), 1);
  auto missing_dir = write_file_atomic(box.work() / "no" / "such" / "file", "x");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().message(), system_error(ENOENT, box.work() / "no" / "such" / "file").message());
}

std::size_t entries_in(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

TEST(AtomicWrite, AFailedFlushOrRenameKeepsThePreviousFile) {
  // Injected where the system calls are made: a writer that skipped the flush to disk, or renamed before it,
  // would report success here.
  const struct {
    testing::FileStep step;
    int errnum;
    WriteMode mode;
  } cases[] = {
      {testing::FileStep::flush, EIO, WriteMode::replace},
      {testing::FileStep::flush, ENOSPC, WriteMode::exclusive},
      {testing::FileStep::rename, EXDEV, WriteMode::replace},
      {testing::FileStep::link, EIO, WriteMode::exclusive},
  };
  for (const auto& c : cases) {
    test::Sandbox box;
    auto target = box.work() / "manifest.json";
    if (c.mode == WriteMode::replace) box.write("manifest.json", "previous\n");
    testing::fail_next(c.step, c.errnum);
    Status written = write_file_atomic(target, "new text", c.mode);
    ASSERT_FALSE(written) << static_cast<int>(c.step);
    EXPECT_EQ(written.error().message(), system_error(c.errnum, target).message());
    EXPECT_EQ(written.error().system_code(), c.errnum);
    if (c.mode == WriteMode::replace) {
      EXPECT_EQ(box.read(target), "previous\n");
      EXPECT_EQ(entries_in(box.work()), 1u) << "no temporary file is left";
    } else {
      EXPECT_EQ(entries_in(box.work()), 0u);
    }
    // The injection is spent: the next write goes through.
    ASSERT_TRUE(write_file_atomic(target, "new text", WriteMode::replace));
    EXPECT_EQ(box.read(target), "new text");
  }
}

TEST(AtomicWrite, AnyValidNameCanBeWritten) {
  // The temporary name is short whatever the target's name: a 255-byte name (the limit) still works.
  test::Sandbox box;
  for (std::size_t length : {1u, 64u, 200u, 250u, 255u}) {
    const auto target = box.work() / std::string(length, 'm');
    EXPECT_LE(temporary_name_pattern(target).filename().native().size(), 76u + 16u);
    ASSERT_TRUE(write_file_atomic(target, "x")) << length;
    ASSERT_TRUE(write_file_atomic(target, "y")) << length;
    EXPECT_EQ(box.read(target), "y");
    std::filesystem::remove(target);
    PendingFile pending = PendingFile::create(target).value();
    EXPECT_EQ(pending.temp_path().parent_path(), box.work());
    EXPECT_TRUE(pending.temp_path().filename().native().starts_with(
        "." + std::string(std::min<std::size_t>(length, 64), 'm') + ".tmp-"));
  }
}

TEST(AtomicWrite, TemporaryNamesKeepTheTargetsExtension) {
  // A compressed payload's temporary file left by a killed prepare still ends in ".corvanezstd", so the next
  // walk of the tree skips it as it skips payloads.
  test::Sandbox box;
  const struct {
    std::string target;
    std::string ends_with;
  } cases[] = {{"app.bin.corvanezstd", ".corvanezstd"},
               {"manifest.json", ".json"},
               {"README", ".tmp-"},
               {".hidden", ".tmp-"},
               {"x." + std::string(40, 'e'), ".tmp-"}};
  for (const auto& c : cases) {
    PendingFile pending = PendingFile::create(box.work() / c.target).value();
    const std::string name = pending.temp_path().filename().native();
    EXPECT_TRUE(name.starts_with("." + c.target.substr(0, 64) + ".tmp-")) << name;
    if (c.ends_with == ".tmp-") {
      EXPECT_EQ(name.substr(name.size() - 11, 5), ".tmp-") << name; // no extension kept: ".tmp-" and six letters
    } else {
      EXPECT_TRUE(name.ends_with(c.ends_with)) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(pending.temp_path()));
    EXPECT_TRUE(is_pending_file_name(name)) << name;
  }
  EXPECT_TRUE(is_pending_file_name("." + std::string(64, 'm') + ".tmp-a1B2c3"));
  // Names that only look alike are ordinary files.
  for (const char* name : {"app.conf", "notes.tmp-abcdef", "a.conf.tmp-Ab12Cd.conf", ".tmp-Ab12Cd", ".a.tmp-Ab12C",
                           ".a.tmp-Ab_2Cd", ".a.conf.tmp-Ab12Cd.json", ".a.tmp-Ab12Cd.x.y"}) {
    EXPECT_FALSE(is_pending_file_name(name)) << name;
  }
}

TEST(AtomicWrite, ExclusiveWithoutHardLinksCreatesInPlace) {
  // File systems such as vfat refuse link(2): the file is then created exclusively in place, still never
  // replacing anything.
  for (int refusal : {EPERM, ENOTSUP, EOPNOTSUPP}) {
    test::Sandbox box;
    const auto target = box.work() / "identity.json";
    testing::fail_next(testing::FileStep::link, refusal);
    ASSERT_TRUE(write_file_atomic(target, "{\n}", WriteMode::exclusive, FileAccess::owner_only)) << refusal;
    EXPECT_EQ(box.read(target), "{\n}");
    EXPECT_EQ(std::filesystem::status(target).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(entries_in(box.work()), 1u);

    testing::fail_next(testing::FileStep::link, refusal);
    Status again = write_file_atomic(target, "other", WriteMode::exclusive);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().system_code(), EEXIST);
    EXPECT_EQ(box.read(target), "{\n}");
    EXPECT_EQ(entries_in(box.work()), 1u);

    // A dangling symbolic link at the target is refused too, not followed.
    std::filesystem::remove(target);
    std::filesystem::create_symlink(box.work() / "elsewhere", target);
    testing::fail_next(testing::FileStep::link, refusal);
    EXPECT_FALSE(write_file_atomic(target, "x", WriteMode::exclusive));
    EXPECT_FALSE(std::filesystem::exists(box.work() / "elsewhere"));
  }
}

TEST(AtomicWrite, ReplacingKeepsThePermissionBits) {
  test::Sandbox box;
  const auto target = box.work() / "manifest.json";
  for (auto mode : {std::filesystem::perms(0640), std::filesystem::perms(0600), std::filesystem::perms(0664)}) {
    box.write("manifest.json", "old");
    std::filesystem::permissions(target, mode);
    ASSERT_TRUE(write_file_atomic(target, "new"));
    EXPECT_EQ(std::filesystem::status(target).permissions(), mode);
  }
  // A secret is readable by its owner only, whatever it replaces.
  std::filesystem::permissions(target, std::filesystem::perms(0644));
  ASSERT_TRUE(write_file_atomic(target, "key", WriteMode::replace, FileAccess::owner_only));
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0600));
}

// The names of the regular files below `dir`, each with its content, and of everything else there.
std::map<std::string, std::string> listing(const test::Sandbox& box) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(box.work())) {
    const std::string name = std::filesystem::relative(entry.path(), box.work()).string();
    out[name] = entry.is_regular_file() ? box.read(entry.path()) : "<not a file>";
  }
  return out;
}

// A command that runs another's steps holds one CleanupOnInterrupt inside another: the inner one neither installs
// nor restores, and the outer one gives back the handler that was there before.
TEST(CleanupOnInterrupt, OneInsideAnotherGivesBackTheHandlerOfBefore) {
  const auto handler_of = [](int signal_number) {
    struct sigaction action {};
    ::sigaction(signal_number, nullptr, &action);
    return action.sa_handler;
  };
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    const auto before = handler_of(signal_number);
    {
      CleanupOnInterrupt outer;
      const auto installed = handler_of(signal_number);
      EXPECT_NE(installed, before);
      {
        CleanupOnInterrupt inner;
        EXPECT_EQ(handler_of(signal_number), installed);
      }
      EXPECT_EQ(handler_of(signal_number), installed);
    }
    EXPECT_EQ(handler_of(signal_number), before);
  }
}

TEST(PendingBatch, NothingIsReplacedBeforePublish) {
  test::Sandbox box;
  box.write("a/x.corvanezstd", "old x");
  box.write("b/keep", "k");
  const std::vector<std::filesystem::path> targets = {box.work() / "a/x.corvanezstd", box.work() / "a/y.corvanezstd",
                                                      box.work() / "b/z.corvanezstd"};
  const auto before = listing(box);
  auto batch = PendingBatch::create();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    Fd fd = batch->create_file(targets[i]).value();
    ASSERT_TRUE(write_all(fd.get(), "new " + std::to_string(i)));
    ASSERT_TRUE(fd.close());
    EXPECT_TRUE(is_pending_file_name(batch->temporary_name(targets[i]).filename().native()));
  }
  EXPECT_EQ(batch->size(), 3u);
  // Written, and not yet in place: what was there is as it was.
  EXPECT_EQ(box.read("a/x.corvanezstd"), "old x");
  EXPECT_FALSE(std::filesystem::exists(targets[1]));

  ASSERT_TRUE(batch->publish(
      targets.size(), [&](std::size_t i) { return targets[i]; }, 2));
  batch.reset();
  auto after = before;
  after["a/x.corvanezstd"] = "new 0";
  after["a/y.corvanezstd"] = "new 1";
  after["b/z.corvanezstd"] = "new 2";
  EXPECT_EQ(listing(box), after) << "every file in place, no temporary file left";
}

TEST(PendingBatch, ADroppedOrFailedBatchLeavesWhatWasThere) {
  test::Sandbox box;
  box.write("a/x.corvanezstd", "old x");
  // Another run's temporary file is not this batch's to remove.
  box.write("a/.x.corvanezstd.tmp-Ab12Cd.corvanezstd", "another run");
  const std::vector<std::filesystem::path> targets = {box.work() / "a/x.corvanezstd", box.work() / "a/y.corvanezstd",
                                                      box.work() / "c.zip"};
  const auto before = listing(box);
  for (bool publish : {false, true}) {
    SCOPED_TRACE(publish ? "a failed rename" : "dropped");
    auto batch = PendingBatch::create();
    for (const auto& target : targets) {
      Fd fd = batch->create_file(target).value();
      ASSERT_TRUE(write_all(fd.get(), "new"));
    }
    if (publish) {
      testing::fail_next(testing::FileStep::rename, EIO);
      Status published = batch->publish(targets.size(), [&](std::size_t i) { return targets[i]; });
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error().message(), system_error(EIO, targets[0]).message());
    }
    batch.reset();
    EXPECT_EQ(listing(box), before);
  }
  // Long names that begin alike (beyond what a temporary name keeps of them) still get one temporary file each.
  {
    auto batch = PendingBatch::create();
    const std::string common(70, 'n');
    const std::vector<std::filesystem::path> longs = {box.work() / (common + "1.corvanezstd"),
                                                      box.work() / (common + "2.corvanezstd")};
    for (std::size_t i = 0; i < longs.size(); ++i) {
      Fd fd = batch->create_file(longs[i]).value();
      ASSERT_TRUE(write_all(fd.get(), std::to_string(i)));
      EXPECT_TRUE(is_pending_file_name(batch->temporary_name(longs[i]).filename().native()));
    }
    ASSERT_TRUE(batch->publish(longs.size(), [&](std::size_t i) { return longs[i]; }));
    EXPECT_EQ(box.read(longs[0]), "0");
    EXPECT_EQ(box.read(longs[1]), "1");
    std::filesystem::remove(longs[0]);
    std::filesystem::remove(longs[1]);
  }
  // A file of the batch that cannot be created names its target.
  auto batch = PendingBatch::create();
  auto missing = batch->create_file(box.work() / "no/such.corvanezstd");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), system_error(ENOENT, box.work() / "no/such.corvanezstd").message());
  EXPECT_EQ(batch->size(), 0u);
}

} // namespace
} // namespace cvk
