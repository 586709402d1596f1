#include "backend/client.hpp"
#include "backend/retrieval.hpp"

#include "support/backend_calls.hpp"
#include "support/error_chain.hpp"
#include "support/large_release.hpp"

#include <gtest/gtest.h>

#include <atomic>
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
      // The whole reply is text, also where the reader skips a member or stops at an error.
      {Reply{200, "{\"extra\":\"caf\xE9\"," + k_released.substr(1)}, "stream did not contain valid UTF-8"},
      {Reply{200, "{}caf\xE9"}, "stream did not contain valid UTF-8"},
      {Reply{200, k_released + "\xE9", {}, true}, "stream did not contain valid UTF-8"},
      {Reply{200, k_released + " ,"}, "trailing characters at line 1 column "},
  };
  for (const auto& c : cases) {
    FakeBackend server;
    set_base(server.url());
    server.on("GET", "/releases/latest_manifest", c.reply);
    auto result = fetch_latest_manifest(m_source.session);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cant fetch current manifest");
    ASSERT_NE(result.error().cause(), nullptr);
    const std::string cause = result.error().cause()->message();
    const std::string expected = c.cause_prefix.starts_with("/") ? server.url() + c.cause_prefix : c.cause_prefix;
    EXPECT_TRUE(cause.starts_with(expected)) << cause;
    if (c.cause_prefix.starts_with("/")) {
      EXPECT_EQ(cause, expected);
    }
  }
}

// A manifest of a large tree is larger than any other reply may be: it is read as it arrives, from its first byte
// again after a reply cut short, from the kept body of another status below 400, and gzip-coded by `fetch-current`,
// which writes it. The same body as any other reply is too big.
TEST_F(BackendCalls, ReleaseOfALargeTreeIsFetched) {
  const manifest::ManifestInfo large = test::large_release(50000, 4);
  const std::string body = manifest::manifest_to_compact_json(large).value();
  ASSERT_GT(body.size(), test::k_other_reply_limit);
  const manifest::ManifestInfo small = manifest::manifest_from_json(k_released).value();

  struct Case {
    std::string name;
    Reply first;
    Reply again; // the reply to a request tried again
    const manifest::ManifestInfo& expected;
    int requests;
  };
  const Case cases[] = {
      {"cut short, then whole", Reply{.body = body, .cut_body_at = 3 << 20}, Reply{200, body}, large, 2},
      {"another status below 400", Reply{300, k_released}, {}, small, 1},
  };
  m_source.session.retries = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    fb.on("GET", "/releases/latest_manifest",
          [&](const test::RecordedRequest&) { return calls++ == 0 ? c.first : c.again; });
    auto fetched = fetch_latest_manifest(m_source.session);
    ASSERT_TRUE(fetched) << chain_text(fetched.error());
    EXPECT_TRUE(*fetched == c.expected);
    EXPECT_EQ(calls.load(), c.requests);
  }

  fb.on("GET", "/releases/latest_manifest", Reply{200, body, {}, true});
  auto [fetched, out] = test::captured([&] { return fetch_current_manifest(); });
  ASSERT_TRUE(fetched) << chain_text(fetched.error());
  EXPECT_TRUE(box.read(manifest_path()) == manifest::manifest_to_pretty_json(large).value());

  auto other = send(m_source.session, backend_get("tok", "/releases/latest_manifest"), NoBody{});
  ASSERT_TRUE(other) << other.error().message();
  auto text = read_reply_text(*other);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "response too big for into_string");
}

// The manifest's own limit holds however the reply is coded, and before anything else is said of the body.
TEST_F(BackendCalls, ManifestReplyPastItsLimitIsTooBig) {
  const std::string body = k_released;
  struct Case {
    Reply reply;
    std::uint64_t limit;
    bool fetched;
  };
  const Case cases[] = {
      {Reply{200, body}, body.size(), true},
      {Reply{200, body}, body.size() - 1, false},
      {Reply{200, body, {}, true}, body.size() - 1, false},
      {Reply{200, "caf\xE9 " + body}, body.size(), false},
      {Reply{300, body}, body.size() - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body.substr(0, 8) + " limit " + std::to_string(c.limit));
    fb.on("GET", "/releases/latest_manifest", c.reply);
    auto result = fetch_latest_manifest(m_source.session, c.limit);
    if (c.fetched) {
      EXPECT_TRUE(result) << chain_text(result.error());
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(test::chain(result.error()),
              (std::vector<std::string>{"cant fetch current manifest", "response too big for into_string"}));
  }
}

} // namespace
} // namespace cvk::backend
