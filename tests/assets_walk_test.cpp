/*
 * Checks walk_target_tree in three ways: against a second walk built on std::filesystem, against a
 * fixed list of names, and against exact error texts. The first test compares whole lists in
 * order, while the second sorts the names first and so checks only which files are selected. Each
 * test builds its own tree in a sandbox.
 */
#include "assets/walk.hpp"

#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace cvk::assets {
namespace {

namespace fs = std::filesystem;

// The walk as std::filesystem sees it: readdir order, symbolic links not followed, compressed payloads left out.
void expected_walk(const fs::path& dir, std::vector<fs::path>& out) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    fs::path path = dir / entry.path().filename();
    // symlink_status looks at the link itself, so a link to a directory takes the else branch and
    // is listed like a file. Recursing right here, not after the loop, gives the depth-first order
    // that the test compares.
    if (entry.symlink_status().type() == fs::file_type::directory) {
      expected_walk(path, out);
    } else if (path.extension() != ".corvanezstd") {
      out.push_back(path);
    }
  }
}

TEST(WalkTargetTree, ListingOrderDepthFirstLinksAsFiles) {
  test::Sandbox box;
  for (const char* rel : {"t/a", "t/.hidden", "t/sub/b", "t/sub/deeper/c", "t/z/y", "t/manifest.json", "t/sub/d"}) {
    box.write(rel, rel);
  }
  fs::create_directories(box.work() / "t/empty");
  fs::create_directory_symlink("sub", box.work() / "t/link-to-dir");
  fs::create_symlink("a", box.work() / "t/link-to-file");
  ASSERT_EQ(::mkfifo((box.work() / "t/fifo").c_str(), 0644), 0);

  // The trailing slash must change neither the files found nor the way their paths are joined.
  for (const fs::path& target : {box.work() / "t", fs::path(box.work().string() + "/t/")}) {
    Result<WalkList> walk = walk_target_tree(target);
    ASSERT_TRUE(walk) << walk.error().message();
    std::vector<fs::path> expected;
    expected_walk(target, expected);
    EXPECT_EQ(walk->paths(), expected);
    // Seven written files, two links and the FIFO; the empty directory adds nothing.
    EXPECT_EQ(walk->size(), 10u);
    for (const auto& p : walk->paths())
      EXPECT_TRUE(p.native().starts_with(target.native())) << p;
  }
}

// The payloads of an earlier prepare are no assets in any mode: a payload whose file was deleted since (a secret
// taken out of the tree) would otherwise be packed into the archive of --zip-target and shipped.
TEST(WalkTargetTree, LeavesOutCompressedPayloads) {
  test::Sandbox box;
  // Only a file's own extension counts. A name that is nothing but ".corvanezstd" has no extension
  // and stays, "..corvanezstd" has one and goes, and a directory with the suffix is still entered.
  const char* kept[] = {"t/etc/app.conf", "t/notes.corvanezstd.txt", "t/.corvanezstd", "t/dir.corvanezstd/inner"};
  const char* left_out[] = {"t/etc/app.conf.corvanezstd", "t/etc/credentials.txt.corvanezstd", "t/..corvanezstd"};
  for (const char* rel : kept)
    box.write(rel, rel);
  for (const char* rel : left_out)
    box.write(rel, rel);
  fs::create_symlink("app.conf", box.work() / "t/etc/link.corvanezstd");

  Result<WalkList> walk = walk_target_tree(box.work() / "t");
  ASSERT_TRUE(walk) << walk.error().message();
  std::vector<std::string> relative;
  for (std::size_t i = 0; i < walk->size(); ++i)
    relative.emplace_back(walk->relative(i));
  // Directory order depends on the file system, so the names are sorted before the comparison.
  std::sort(relative.begin(), relative.end());
  EXPECT_EQ(relative, (std::vector<std::string>{".corvanezstd", "dir.corvanezstd/inner", "etc/app.conf",
                                                "notes.corvanezstd.txt"}));
}

TEST(WalkTargetTree, UnlistableTargetsFailWithTheSystemError) {
  test::Sandbox box;
  box.write("file", "x");
  const struct {
    fs::path dir;
    std::string message;
  } cases[] = {
      {box.work() / "missing", "\"" + (box.work() / "missing").string() + "\": No such file or directory (os error 2)"},
      {box.work() / "file", "\"" + (box.work() / "file").string() + "\": Not a directory (os error 20)"},
      {"", "\"\": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Result<WalkList> walk = walk_target_tree(c.dir);
    ASSERT_FALSE(walk) << c.dir;
    EXPECT_EQ(walk.error().message(), c.message);
  }
}

} // namespace
} // namespace cvk::assets
