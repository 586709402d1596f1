/*
 * Fetches the latest manifest from a fake backend and checks both sides of the exchange: the
 * request that arrives and the record or error that comes back. A good reply is read twice, before
 * and after a token and tags are set. Each failing reply must give the same outer message, with a
 * cause that tells it from the others.
 */
#include "backend/retrieval.hpp"

#include "support/backend_calls.hpp"
#include "support/error_chain.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cvk::backend {
namespace {

using test::chain_text;
using test::FakeBackend;
using test::k_released;
using test::Reply;

using test::BackendCalls;

TEST_F(BackendCalls, FetchLatestManifestUsesTagsAndKeepsRecordFields) {
  fb.on("GET", "/releases/latest_manifest", Reply{200, k_released});
  auto plain = fetch_latest_manifest(m_source.session);
  ASSERT_TRUE(plain) << chain_text(plain.error());
  EXPECT_EQ(plain->version, 4u);
  EXPECT_EQ(plain->signature, "c2ln");
  ASSERT_EQ(plain->files.size(), 1u);
  EXPECT_EQ(plain->files[0].download_location, "https://cdn.example/app");
  // The fetch above ran without tags, so its target has no query; from here each tag becomes its
  // own `tags` parameter, and the space in "b c" is sent as %20.
  configure("tok", {"a", "b c"});
  ASSERT_TRUE(fetch_latest_manifest(m_source.session));
  auto requests = fb.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/releases/latest_manifest");
  EXPECT_EQ(requests[1].target, "/releases/latest_manifest?tags=a&tags=b%20c");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
}

TEST_F(BackendCalls, FetchLatestManifestFailures) {
  struct Case {
    Reply reply;
    std::string cause_prefix;
  };
  const Case cases[] = {
      {Reply{404, "no release"}, "/releases/latest_manifest: status code 404"},
      {Reply{500, ""}, "/releases/latest_manifest: status code 500"},
      {Reply{200, "{}"}, "missing field `id` at line 1 column 2"},
      {Reply{204, ""}, ""},
      {Reply{200, "caf\xE9"}, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Every case has its own server, so the session must be pointed at the new URL before the
    // fetch.
    FakeBackend server;
    set_base(server.url());
    server.on("GET", "/releases/latest_manifest", c.reply);
    auto result = fetch_latest_manifest(m_source.session);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cant fetch current manifest");
    ASSERT_NE(result.error().cause(), nullptr);
    const std::string cause = result.error().cause()->message();
    // A cause that starts with "/" lacks only the server's URL, known at run time; it is then
    // compared whole below, the others by prefix.
    const std::string expected = c.cause_prefix.starts_with("/") ? server.url() + c.cause_prefix : c.cause_prefix;
    EXPECT_TRUE(cause.starts_with(expected)) << cause;
    if (c.cause_prefix.starts_with("/")) {
      EXPECT_EQ(cause, expected);
    }
  }
}

} // namespace
} // namespace cvk::backend
