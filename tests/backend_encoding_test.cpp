#include "backend/client.hpp"
#include "backend/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace cvk::backend {
namespace {

TEST(BackendEncoding, TagQuery) {
  struct Case {
    std::vector<std::string> tags;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "/releases/latest_manifest", "/releases/latest_manifest"},
      {{"a", "b"}, "/releases/latest_manifest", "/releases/latest_manifest?tags=a&tags=b"},
      {{"a b", "x"}, "/ota_files", "/ota_files?tags=a%20b&tags=x"},
      {{"v1.2-rc_3~x"}, "/p", "/p?tags=v1.2-rc_3~x"},
      {{"a&b", "\xC3\xA9", "a,b"}, "/p", "/p?tags=a%26b&tags=%C3%A9&tags=a%2Cb"},
      {{"+/=?*"}, "/p", "/p?tags=%2B%2F%3D%3F%2A"},
      {{""}, "/p", "/p?tags="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_tags(c.path, c.tags), c.expected);
  }
}

TEST(BackendEncoding, FormPairs) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string expected;
  };
  const Case cases[] = {
      {{{"label", "my device"}}, "label=my+device"},
      {{{"label", "a&b=c"}}, "label=a%26b%3Dc"},
      {{{"label", "keep*-._AZaz09"}}, "label=keep*-._AZaz09"},
      {{{"label", "~+/%\xC3\xA9\n"}}, "label=%7E%2B%2F%25%C3%A9%0A"},
      {{{"a", "1"}, {"b c", ""}}, "a=1&b+c="},
      {{}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(form_encode(c.pairs), c.expected);
}

TEST(BackendEncoding, MediaTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"manifest.json", "application/json"},   {"/tmp/current-manifest-1.2.json", "application/json"},
      {"tree.zip", "application/zip"},         {"notes.txt", "text/plain"},
      {"UPPER.JSON", "application/json"},      {"rootfs.img", "application/octet-stream"},
      {"app.bin", "application/octet-stream"}, {"app.bin.corvanezstd", "application/octet-stream"},
      {"README", "application/octet-stream"},  {".json", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases)
    EXPECT_EQ(media_type_for(path), type) << path;
}

} // namespace
} // namespace cvk::backend
