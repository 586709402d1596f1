#include "backend/proxy.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace cvk::backend {
namespace {

TEST(BackendProxy, ProxyAddresses) {
  using Kind = ProxyConfig::Kind;
  struct Case {
    const char* text;
    std::optional<ProxyConfig> expected;
  };
  const Case cases[] = {
      {"proxy.example:3128", ProxyConfig{Kind::http, "proxy.example", 3128, {}, {}}},
      {"proxy.example", ProxyConfig{Kind::http, "proxy.example", 80, {}, {}}},
      {"http://u:p@10.0.0.1:8080", ProxyConfig{Kind::http, "10.0.0.1", 8080, "u", "p"}},
      {"http://proxy:3128/", ProxyConfig{Kind::http, "proxy", 3128, {}, {}}},
      {"HTTP://proxy", ProxyConfig{Kind::http, "proxy", 80, {}, {}}},
      {"socks4://h", ProxyConfig{Kind::socks4, "h", 1080, {}, {}}},
      {"socks4a://h:9", ProxyConfig{Kind::socks4a, "h", 9, {}, {}}},
      {"socks://h", ProxyConfig{Kind::socks5, "h", 1080, {}, {}}},
      {"socks5://user:pa:ss@h:1", ProxyConfig{Kind::socks5, "h", 1, "user", "pa:ss"}},
      {"http://[::1]:3128", ProxyConfig{Kind::http, "[::1]", 3128, {}, {}}},
      {"https://proxy:443", std::nullopt},
      {"ftp://proxy", std::nullopt},
      {"", std::nullopt},
      {"http://", std::nullopt},
      {"proxy:", std::nullopt},
      {"proxy:http", std::nullopt},
      {"proxy:70000", std::nullopt},
      {"user@proxy", std::nullopt},
      {"http://proxy/path", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_proxy(c.text), c.expected) << c.text;
}

TEST(BackendProxy, NoProxyListMatching) {
  struct Case {
    const char* list;
    const char* host;
    bool matches;
  };
  const Case cases[] = {
      {"::1", "[::1]", true},
      {"[::1]:8080", "[::1]", true},
      {"0:0:0:0:0:0:0:1", "[::1]", true},
      {"::2", "[::1]", false},
      {" foo ,\texample.com", "FOO", true},
      {"example.com.", "www.example.com.", true},
      {"*.example.com", "a.example.com", true},
      {"a,*", "b", true},
      {"", "x", false},
      {",, ,", "x", false},
      {"127.0.0.1", "127.0.0.10", false},
      {"example.com", "badexample.com", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.matches) << c.list << " | " << c.host;
}

} // namespace
} // namespace cvk::backend
