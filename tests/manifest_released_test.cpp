// The rule for manifests that the backend reports as released: every download location is a URL.
#include "manifest/released.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace cvk::manifest {
namespace {

using namespace std::string_literals;

TEST(ReleasedManifest, TextOfADownloadUrl) {
  struct Case {
    std::string location;
    std::optional<std::string> fault; // nothing: taken
  };
  // The common start of several faults; the cases append what exactly is wrong with the host,
  // address or port.
  const std::string not_a_url = "is not an absolute http:// or https:// URL";
  const Case cases[] = {
      {"https://cdn.example/fw.bin", std::nullopt},
      {"HTTP://cdn.example:8080/fw?sig=1#x", std::nullopt},
      {"http://h", std::nullopt},
      {"https://user:pw@[::1]:443/fw", std::nullopt},
      {"https://cdn.example/" + std::string(8 * 1024 - 20, 'a'), std::nullopt}, // 8 KiB exactly
      {"https://cdn.example/caf\xC3\xA9", std::nullopt},
      {"https://cdn.example/" + std::string(8 * 1024 - 19, 'a'), "is longer than 8 KiB"},
      {"https://cdn.example/" + std::string(1 << 20, 'a'), "is longer than 8 KiB"},
      {"/home/u/known.txt", not_a_url},
      {"known.txt", not_a_url},
      {"", not_a_url},
      {"file:///etc/passwd", not_a_url},
      {"ftp://cdn.example/fw", not_a_url},
      {"https:/cdn.example/fw", not_a_url},
      {"https:///etc/passwd", not_a_url + " with a host"},
      {"https://?x", not_a_url + " with a host"},
      {"http://@/x", not_a_url + " with a host"},
      {"http://:80/x", not_a_url + " with a host"},
      {"http://[]/x", not_a_url + " with a host"},
      {"http://[::1/x", not_a_url + " (an IPv6 address without its \"]\")"},
      {"http://[::1]x/", not_a_url + " (text after the IPv6 address)"},
      {"http://h:8o/x", not_a_url + " (a port that is not a number)"},
      {"http:// /x", "holds a space"},
      {" https://cdn.example/fw", "holds a space"},
      {"http://127.0.0.1/\r\nX-Injected: 1", "holds a control character"},
      {"http://127.0.0.1/a\x1b[2Jb", "holds a control character"},
      {"http://127.0.0.1/a\0/other"s, "holds a control character"},
      {"http://127.0.0.1/a\x7f", "holds a control character"},
      {"http://127.0.0.1/a\xC2\x9B"
       "2J",
       "holds a control character"}, // U+009B, the one-byte CSI
      {"http://127.0.0.1\\@evil/x", "holds a backslash"},
      // Shown, "a<RLO>nib.exe" reads "aexe.bin"; the invisible ones make two URLs look alike.
      {"http://127.0.0.1/a\xE2\x80\xAE"
       "nib.exe",
       "holds an invisible or bidirectional formatting character"},
      {"https://cdn.example\xE2\x81\xA6/fw", "holds an invisible or bidirectional formatting character"},
      {"https://cdn.example/f\xE2\x80\x8Bw", "holds an invisible or bidirectional formatting character"},
      {"https://cdn.example/f\xE2\x80\x8Dw", "holds an invisible or bidirectional formatting character"},
      {"https://cdn.example/fw\xEF\xBB\xBF", "holds an invisible or bidirectional formatting character"},
      {"https://cdn.example/a\xD8\x9C"
       "b",
       "holds an invisible or bidirectional formatting character"},
  };
  for (const auto& c : cases) {
    // The failure message shows 80 bytes at most, as one location is over a megabyte long.
    EXPECT_EQ(download_url_text_fault(c.location), c.fault) << c.location.substr(0, 80);
  }
}

TEST(ReleasedManifest, TheFirstEntryThatFailsTheCheckIsNamedWithTheReason) {
  ManifestInfo m;
  m.rootfs = RootfsEntry{"rootfs.img", "https://cdn.example/rootfs", std::string(64, 'a'), {}, {}};
  m.files.push_back({"app", "/opt/app", "https://cdn.example/app", std::string(64, 'b'), {}, {}, {}});
  std::vector<std::string> checked;
  // Records the locations in the order they are asked about, then applies the text rule, so the
  // test sees both the visits and the verdict.
  auto check = [&](std::string_view location) {
    checked.emplace_back(location);
    return download_url_text_fault(location);
  };
  EXPECT_TRUE(check_released_locations(m, check));
  // The rootfs is asked about before the files, and an accepted manifest has had both its
  // locations checked.
  EXPECT_EQ(checked, (std::vector<std::string>{"https://cdn.example/rootfs", "https://cdn.example/app"}));

  // An archive entry is held to the same rule as a file. The line feed in its name must appear as
  // \n in the message, so that a name cannot break the line.
  m.files.push_back({"evil\n", "/opt", "/home/u/known.txt", std::string(64, 'c'), {}, {}, "archive"});
  // Its location would fail too, but the message names the entry before it.
  m.files.push_back({"later", "/opt", "later.txt", std::string(64, 'd'), {}, {}, {}});
  auto refused = check_released_locations(m, check);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the released manifest is refused: its entry \"evil\\n\" names "
                                       "\"/home/u/known.txt\" as its download location, which is not an absolute "
                                       "http:// or https:// URL");

  // The caller's check has the last word; a long location is shown cut short.
  m.files.clear();
  // 20 bytes of prefix and 1048576 of "x" make the 1048596 bytes in the message, which shows the
  // first 200: the prefix and 180 times "x".
  m.rootfs->download_location = "https://cdn.example/" + std::string(1 << 20, 'x');
  // The text rule would call this location too long; the message ends in "fails here" instead, so
  // the reason comes from the check passed in and from nowhere else.
  refused = check_released_locations(m, [](std::string_view) { return std::optional<std::string>("fails here"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the released manifest is refused: its entry \"rootfs.img\" names "
                                       "\"https://cdn.example/" +
                                           std::string(180, 'x') +
                                           "\"... (1048596 bytes) as its download location, which fails here");
}

} // namespace
} // namespace cvk::manifest
