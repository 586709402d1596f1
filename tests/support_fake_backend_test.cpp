#include "support/fake_backend.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

namespace cvk::test {
namespace {

// The fake backend itself, driven by curl(1) so it does not depend on the client under test.
TEST(FakeBackend, RecordsChunkedBodiesAndServesScriptedReplies) {
  Sandbox box;
  FakeBackend fb;
  fb.on("POST", "/echo", [](const RecordedRequest& r) { return Reply{201, "got " + r.body}; });
  fb.on("GET", "/zipped", Reply{200, "hello gzip", {}, true});
  auto post = run_program(box, {"/usr/bin/curl", "-sS", "-H", "Transfer-Encoding: chunked", "--data-binary", "payload",
                                fb.url() + "/echo?tags=a"});
  EXPECT_EQ(post.out, "got payload");
  auto get = run_program(box, {"/usr/bin/curl", "-sS", "--compressed", fb.url() + "/zipped"});
  EXPECT_EQ(get.out, "hello gzip");
  auto missing = run_program(box, {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", fb.url() + "/nope"});
  EXPECT_EQ(missing.out, "404");
  auto reqs = fb.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/echo?tags=a");
  EXPECT_EQ(reqs[0].path(), "/echo");
  EXPECT_EQ(reqs[0].query(), "tags=a");
  EXPECT_TRUE(reqs[0].chunked);
  EXPECT_EQ(reqs[0].body, "payload");
  EXPECT_EQ(reqs[0].header("transfer-encoding"), "chunked");
}

} // namespace
} // namespace cvk::test
