// The rule for manifests that the backend reports as released: every download location is a URL.
#include "manifest/released.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cvk::manifest {
namespace {

TEST(ReleasedManifest, DownloadLocationsAreAbsoluteHttpUrls) {
  struct Case {
    std::string location;
    bool url;
  };
  const Case cases[] = {
      {"https://cdn.example/fw.bin", true},
      {"HTTP://cdn.example:8080/fw?sig=1", true},
      {"http://h", true},
      {"/home/u/known.txt", false},
      {"known.txt", false},
      {"", false},
      {"file:///etc/passwd", false},
      {"https:///etc/passwd", false}, // no host
      {"https://?x", false},
      {"https:/cdn.example/fw", false},
      {"ftp://cdn.example/fw", false},
      {" https://cdn.example/fw", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_download_url(c.location), c.url) << c.location;
  }
}

TEST(ReleasedManifest, TheFirstEntryNotNamingAUrlIsNamed) {
  ManifestInfo m;
  m.rootfs = RootfsEntry{"rootfs.img", "https://cdn.example/rootfs", std::string(64, 'a'), {}, {}};
  m.files.push_back({"app", "/opt/app", "https://cdn.example/app", std::string(64, 'b'), {}, {}, {}});
  EXPECT_TRUE(check_released_locations(m));

  // Two bad entries follow a good one, so the message shows that the check stops at the first. The
  // newline in the name must come out as the two characters \n.
  m.files.push_back({"evil\n", "/opt", "/home/u/known.txt", std::string(64, 'c'), {}, {}, "archive"});
  m.files.push_back({"later", "/opt", "later.txt", std::string(64, 'd'), {}, {}, {}});
  auto refused = check_released_locations(m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the released manifest is refused: its entry \"evil\\n\" names "
                                       "\"/home/u/known.txt\" as its download location, which is not an absolute "
                                       "http:// or https:// URL");

  m.files.clear();
  // With the files gone, only the rootfs can be refused. The closing quote in the searched text
  // matters: "rootfs.img" in quotes matches the entry's name but not the quoted location, which
  // goes on with .corvanezstd.
  m.rootfs->download_location = "rootfs.img.corvanezstd";
  ASSERT_FALSE(check_released_locations(m));
  EXPECT_NE(check_released_locations(m).error().message().find("\"rootfs.img\""), std::string::npos);
}

} // namespace
} // namespace cvk::manifest
