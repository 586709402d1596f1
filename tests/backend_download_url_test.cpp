// Which download locations are URLs a device downloads from: the text rule, then libcurl's reading of the URL.
#include "backend/download.hpp"
#include "backend/download_url.hpp"

#include "support/fake_backend.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace cvk::backend {
namespace {

using namespace std::string_literals;

TEST(DownloadUrl, MalformedUrlsAreRefused) {
  // Every form below was taken once; each reached curl, which read some of them as another resource.
  const std::string refused[] = {
      "http://@/x",
      "http://:80/x",
      "http:// /x",
      "http://127.0.0.1/\r\nX-Injected: 1",
      "http://127.0.0.1/a\x1b[2J",
      "http://127.0.0.1/app.bin\0/../evil.bin"s,
      "http://[::1/x",
      "http://127.0.0.1\\@evil/x",
      "https://cdn.example/" + std::string(1 << 20, 'a'),
      // Taken by the text alone; libcurl's parser refuses them.
      "http://[zz]/x",
      "http://h:99999/x",
      "http://a<b/x",
      "http://a%00b/x",
      "http://u@h@evil/x",
      "ftp://cdn.example/fw",
      "/home/u/known.txt",
  };
  for (const std::string& location : refused) {
    EXPECT_TRUE(download_url_fault(location).has_value()) << location.substr(0, 80);
  }
  EXPECT_EQ(download_url_fault("http://[zz]/x"),
            "is not an absolute http:// or https:// URL (Bad URL: Bad IPv6 address)");
  EXPECT_EQ(download_url_fault("http://127.0.0.1\\@evil/x"), "holds a backslash");

  for (const char* location : {"https://cdn.example/fw.bin?sig=a%2Fb#part", "HTTP://[::1]:8080/fw", "http://h/%00",
                               "https://u:p@cdn.example/caf\xC3\xA9"}) {
    EXPECT_EQ(download_url_fault(location), std::nullopt) << location;
  }
}

TEST(DownloadUrl, UrlWithANulIsNotCutShortOnTheWay) {
  // libcurl reads a URL as a C string: the request would go to the part before the NUL.
  test::FakeBackend fb;
  fb.on("GET", "/app.bin", test::Reply{200, "another resource"});
  Session s;
  s.base_url = fb.url();
  std::map<std::size_t, Status> outcome;
  ASSERT_TRUE(download_all(
      s, {fb.url() + "/app.bin\0/x"s}, [](std::size_t, ByteSource&) -> Status { return {}; },
      [&](std::size_t i, Status status) { outcome[i] = std::move(status); }));
  ASSERT_FALSE(outcome.at(0));
  EXPECT_EQ(outcome.at(0).error().message(), "Bad URL: the URL holds a NUL character");
  EXPECT_TRUE(fb.requests().empty());
}

} // namespace
} // namespace cvk::backend
