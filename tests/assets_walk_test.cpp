#include "assets/walk.hpp"

#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace cvk::assets {
namespace {

namespace fs = std::filesystem;

// The walk as std::filesystem sees it: readdir order, symbolic links not followed.
void expected_walk(const fs::path& dir, std::vector<fs::path>& out) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    fs::path path = dir / entry.path().filename();
    if (entry.symlink_status().type() == fs::file_type::directory) {
      expected_walk(path, out);
    } else {
      out.push_back(path);
    }
  }
}

TEST(WalkTargetTree, ListingOrderDepthFirstLinksAsFiles) {
  test::Sandbox box;
  for (const char* rel :
       {"t/a", "t/.hidden", "t/sub/b", "t/sub/deeper/c", "t/z/y", "t/manifest.json", "t/a.corvanezstd", "t/sub/d"}) {
    box.write(rel, rel);
  }
  fs::create_directories(box.work() / "t/empty");
  fs::create_directory_symlink("sub", box.work() / "t/link-to-dir");
  fs::create_symlink("a", box.work() / "t/link-to-file");
  ASSERT_EQ(::mkfifo((box.work() / "t/fifo").c_str(), 0644), 0);

  for (const fs::path& target : {box.work() / "t", fs::path(box.work().string() + "/t/")}) {
    Result<WalkList> walk = walk_target_tree(target);
    ASSERT_TRUE(walk) << walk.error().message();
    std::vector<fs::path> expected;
    expected_walk(target, expected);
    EXPECT_EQ(walk->paths(), expected);
    EXPECT_EQ(walk->size(), 11u);
    for (const auto& p : walk->paths())
      EXPECT_TRUE(p.native().starts_with(target.native())) << p;
  }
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
