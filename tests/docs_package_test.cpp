// The documents as `cmake --install` (and so the Debian package) puts them in /usr/share/doc/cvk: each link of an
// installed page leads to an installed file, and the example signer that docs/signing.md names is there to run.
#include "support/sandbox.hpp"
#include "support/signing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;

TEST(InstalledDocs, EveryLinkLeadsToAnInstalledFile) {
  Sandbox box;
  const fs::path root = box.root() / "root";
  RunOptions options;
  options.env = {{"DESTDIR", root.string()}};
  RunResult installed = run_program(
      box, {find_tool("cmake").string(), "--install", cvk_binary().parent_path().string(), "--prefix", "/usr"},
      options);
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const fs::path docs = root / "usr/share/doc/cvk";

  const fs::path signer = docs / "examples/signers/pkcs11-ecdsa";
  ASSERT_TRUE(fs::is_regular_file(signer));
  EXPECT_EQ(::access(signer.c_str(), X_OK), 0) << "the signer runs as it is installed";
  EXPECT_TRUE(fs::is_regular_file(docs / "docs/devserver-release-page.png"));

  // [words](target) with a relative target; "#anchor" and URLs aside.
  const std::regex link(R"(\]\(([^)#:\s]+)(#[^)\s]*)?\))");
  std::vector<std::string> pages;
  for (const auto& entry : fs::recursive_directory_iterator(docs)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".md.gz") && !name.ends_with(".md")) continue;
    pages.push_back(fs::relative(entry.path(), docs).string());
    RunResult text = run_program(box, {find_tool("gzip").string(), "-dcf", entry.path().string()});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    for (auto it = std::sregex_iterator(text.out.begin(), text.out.end(), link); it != std::sregex_iterator(); ++it) {
      const fs::path target = entry.path().parent_path() / (*it)[1].str();
      EXPECT_TRUE(fs::is_regular_file(target)) << pages.back() << " links to " << (*it)[1] << ", not installed";
      EXPECT_TRUE(fs::weakly_canonical(target).string().starts_with(docs.string())) << (*it)[1];
    }
  }
  for (const std::string page : {"README.md.gz", "docs/ci.md.gz", "docs/json.md.gz", "docs/signing.md.gz"})
    EXPECT_NE(std::find(pages.begin(), pages.end(), page), pages.end()) << page;
}

} // namespace
} // namespace cvk::test
