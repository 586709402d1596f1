// Transfers against a backend that speaks HTTP/2 over TLS (nginx in front of the fake backend), where transfers
// share one connection and every header name arrives in lower case: the limit of transfers at once, Retry-After,
// requests tried again (also after a stream the server reset), and uploads, which keep to HTTP/1.1.
#include "backend/client.hpp"
#include "backend/download.hpp"
#include "backend/transfers.hpp"
#include "backend/uploads.hpp"

#include "support/fake_backend.hpp"
#include "support/http2_front.hpp"
#include "support/multipart.hpp"
#include "support/sandbox.hpp"
#include "support/test_ca.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace cvk::backend {
namespace {

using namespace std::chrono_literals;
using test::FakeBackend;
using test::RecordedRequest;
using test::Reply;

// Records what the transfers report.
struct Events final : TransferEvents {
  void payload_bytes(std::int64_t change) override { bytes += change; }
  void retrying(const RetryNotice& notice) override { notices.push_back(notice); }
  std::int64_t bytes = 0;
  std::vector<RetryNotice> notices;
};

// One nginx and one fake backend behind it for the whole suite; each test routes paths of its own.
class TransfersOverHttp2 : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!test::Http2Front::available()) return;
    try {
      s_ca = std::make_unique<test::TestCa>();
      s_backend = std::make_unique<FakeBackend>();
      s_front = std::make_unique<test::Http2Front>(s_backend->port(), s_ca->issue("IP:127.0.0.1"));
    } catch (const std::exception& e) {
      s_problem = e.what();
    }
  }
  static void TearDownTestSuite() {
    s_front.reset();
    s_backend.reset();
    s_ca.reset();
  }
  void SetUp() override {
    if (!test::Http2Front::available()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(s_front) << s_problem;
    s_backend->clear_requests();
  }

  static FakeBackend& backend() { return *s_backend; }
  static std::string url(const std::string& path) { return s_front->url() + path; }

  // A session with the front as its backend, trusting only the test CA; its connections are its own.
  static Session session(unsigned transfers, unsigned retries = 0) {
    Session s;
    s.base_url = s_front->url();
    s.token = "tok";
    s.tags = {"stable"};
    s.transfers = transfers;
    s.retries = retries;
    s.roots = std::make_shared<const std::string>(s_ca->certificate_pem());
    return s;
  }

  // Every request that reached the backend came to the front over `protocol`.
  static void expect_all_over(const std::string& protocol = "HTTP/2.0") {
    ASSERT_FALSE(backend().requests().empty());
    for (const auto& request : backend().requests())
      EXPECT_EQ(request.header("X-Front-Protocol"), protocol) << request.target;
  }

  inline static std::unique_ptr<test::TestCa> s_ca;
  inline static std::unique_ptr<FakeBackend> s_backend;
  inline static std::unique_ptr<test::Http2Front> s_front;
  inline static std::string s_problem;
  test::Sandbox box;
};

TEST_F(TransfersOverHttp2, NoMoreTransfersAtOnceThanAllowedOnASharedConnection) {
  // Over HTTP/2 a connection carries any number of transfers, so the number of connections does not bound them:
  // the limit itself must. Each download is held at the backend until more are under way than the limit allows,
  // or half a second has passed.
  constexpr int k_limit = 2;
  std::mutex mutex;
  std::condition_variable changed;
  int under_way = 0;
  int most = 0;
  std::vector<std::string> urls;
  for (int i = 0; i < k_limit + 1; ++i) {
    const std::string path = "/held/" + std::to_string(i);
    urls.push_back(url(path));
    backend().on("GET", path, [&, i](const RecordedRequest&) {
      std::unique_lock lock(mutex);
      most = std::max(most, ++under_way);
      changed.notify_all();
      changed.wait_for(lock, 500ms, [&] { return under_way > k_limit; });
      --under_way;
      return Reply{200, "body " + std::to_string(i)};
    });
  }
  std::map<std::size_t, std::string> bodies;
  std::mutex bodies_mutex;
  auto consume = [&](std::size_t i, ByteSource& source) -> Status {
    std::string body;
    char buffer[256];
    for (;;) {
      CVK_TRY_ASSIGN(std::size_t n, source.read(buffer, sizeof buffer));
      if (n == 0) break;
      body.append(buffer, n);
    }
    std::lock_guard lock(bodies_mutex);
    bodies[i] = body;
    return {};
  };
  std::map<std::size_t, Status> outcome;
  ASSERT_TRUE(download_all(session(k_limit), urls, consume, [&](std::size_t i, Status s) { outcome[i] = s; }));
  for (std::size_t i = 0; i < urls.size(); ++i) {
    ASSERT_TRUE(outcome[i]) << outcome[i].error().message();
    EXPECT_EQ(bodies[i], "body " + std::to_string(i));
  }
  EXPECT_EQ(most, k_limit);
  expect_all_over();
}

TEST_F(TransfersOverHttp2, RetryAfterInLowerCaseAsSecondsOrADateSetsTheDelay) {
  // The backend's "Retry-After" reaches cvk as "retry-after", as every HTTP/2 header name does. Each asks for longer
  // than the back-off before a first retry (1 s), and so sets the delay.
  // A date `ahead` seconds from when the reply is made.
  auto http_date = [](int ahead) {
    const std::time_t when = std::time(nullptr) + ahead;
    char text[64];
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text);
  };
  struct Case {
    const char* what;
    std::function<std::string()> retry_after;
    std::chrono::seconds least, most;
  };
  const Case cases[] = {
      {"seconds", [] { return std::string("2"); }, 2s, 2s},
      // Until then, less the part of a second gone by since the date was made.
      {"a date 3 s ahead", [&] { return http_date(3); }, 2s, 3s},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string path = "/retry-after/" + std::to_string(i);
    auto tried = std::make_shared<std::atomic<int>>(0);
    backend().on("GET", path, [tried, &c](const RecordedRequest&) {
      if ((*tried)++ == 0) return Reply{503, "busy", {{"Retry-After", c.retry_after()}}};
      return Reply{200, "done"};
    });
    Session s = session(2, 1);
    std::vector<RetryNotice> notices;
    s.retry_notices = [&](const RetryNotice& notice) { notices.push_back(notice); };
    auto reply = send(s, backend_get("tok", path), NoBody{});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body, "done");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_GE(notices[0].delay, c.least);
    EXPECT_LE(notices[0].delay, c.most);
  }
  expect_all_over();
}

TEST_F(TransfersOverHttp2, UploadGoesOverHttp11AndIsTriedAgainWhole) {
  // A request with a body goes over HTTP/1.1 also to a backend that speaks HTTP/2, and its body again from the first
  // byte when it is tried again. 503, then 200.
  std::mutex mutex;
  std::vector<std::string> bodies;
  backend().on("POST", "/ota_files", [&](const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    bodies.push_back(test::multipart_parts(r).at(0).content);
    if (bodies.size() == 1) return Reply{503, "busy", {{"Retry-After", "0"}}};
    return Reply{200, R"({"url":"https://cdn.example/p0"})"};
  });
  const std::string content = test::pseudo_random_bytes(300000); // more than one read buffer
  const std::vector<PayloadUpload> files{{box.write("p0.bin", content), test::sha256_hex(content)}};
  Events events;
  std::string uploaded;
  ASSERT_TRUE(upload_assets(
      session(4, 2), files, [&](std::size_t, std::string u) { uploaded = u; }, &events));
  EXPECT_EQ(uploaded, "https://cdn.example/p0");
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& body : bodies)
    EXPECT_TRUE(body == content);
  EXPECT_EQ(events.bytes, static_cast<std::int64_t>(content.size()));
  ASSERT_EQ(events.notices.size(), 1u);
  EXPECT_EQ(events.notices[0].attempt, 2u);
  EXPECT_EQ(events.notices[0].reason, "status code 503");
  expect_all_over("HTTP/1.1");
}

TEST_F(TransfersOverHttp2, ReplyCutShortIsTriedAgain) {
  // The backend's reply ends inside its body. Over HTTP/1.1 the connection closes early; over HTTP/2 nginx resets
  // the stream instead. Either may pass, so the request is tried again.
  const std::string body = test::pseudo_random_bytes(200000);
  std::atomic<int> tried{0};
  backend().on("GET", "/cut", [&](const RecordedRequest&) {
    Reply reply{200, body};
    if (tried++ == 0) reply.cut_body_at = 50000;
    return reply;
  });
  Session s = session(2, 1);
  std::vector<RetryNotice> notices;
  s.retry_notices = [&](const RetryNotice& notice) { notices.push_back(notice); };
  auto reply = send(s, backend_get("tok", "/cut"), NoBody{});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_TRUE(reply->body == body);
  EXPECT_EQ(tried.load(), 2);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].reason.starts_with("Network Error: ")) << notices[0].reason;
  expect_all_over();
}

} // namespace
} // namespace cvk::backend
