// Transfers several at once: uploads reported in order, the first failure in order stopping the rest, retries of
// what may pass and of nothing else, bytes checked as they are sent, and downloads read by their consumers.
#include "backend/client.hpp"
#include "backend/download.hpp"
#include "backend/transfers.hpp"
#include "backend/uploads.hpp"

#include "support/error_chain.hpp"
#include "support/fake_backend.hpp"
#include "support/loopback.hpp"
#include "support/multipart.hpp"
#include "support/sandbox.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace cvk::backend {
namespace {

namespace fs = std::filesystem;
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

class Transfers : public ::testing::Test {
protected:
  Session session(unsigned transfers = 8, unsigned retries = 0) const {
    Session s;
    s.base_url = fb.url();
    s.token = "tok";
    s.tags = {"stable"};
    s.transfers = transfers;
    s.retries = retries;
    return s;
  }

  // `count` payload files p0.bin ... with distinct contents, and their uploads with the right hashes.
  std::vector<PayloadUpload> payloads(std::size_t count) {
    std::vector<PayloadUpload> out;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string content = "payload " + std::to_string(i) + " " + test::pseudo_random_bytes(1000 + i);
      out.push_back(PayloadUpload{box.write("p" + std::to_string(i) + ".bin", content), test::sha256_hex(content)});
    }
    return out;
  }

  // The index of the payload an upload request carries ("p7.bin" gives 7).
  static std::size_t index_of(const RecordedRequest& request) {
    const std::string name = test::multipart_parts(request).at(0).filename;
    return std::stoul(name.substr(1, name.find('.') - 1));
  }

  struct Uploaded {
    Status status;
    std::vector<std::size_t> order; // indices in the order `uploaded` heard of them
    std::map<std::size_t, std::string> urls;
  };
  Uploaded upload(const Session& s, const std::vector<PayloadUpload>& files, TransferEvents* events = nullptr) {
    Uploaded out;
    out.status = upload_assets(
        s, files,
        [&](std::size_t i, std::string url) {
          out.order.push_back(i);
          out.urls[i] = std::move(url);
        },
        events);
    return out;
  }

  FakeBackend fb;
  test::Sandbox box;
};

TEST_F(Transfers, UploadsRunAtOnceAndAreReportedInOrder) {
  // Later payloads are answered sooner, so they finish first; at most 4 are under way at any time.
  std::atomic<int> under_way{0};
  std::atomic<int> most{0};
  fb.on("POST", "/ota_files", [&](const RecordedRequest& r) {
    const int now = ++under_way;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    const std::size_t i = index_of(r);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * (12 - static_cast<int>(i))));
    --under_way;
    return Reply{200, R"({"url":"https://cdn.example/)" + std::to_string(i) + R"("})"};
  });
  const auto files = payloads(12);
  Events events;
  auto result = upload(session(4), files, &events);
  ASSERT_TRUE(result.status) << result.status.error().message();
  std::vector<std::size_t> expected(12);
  for (std::size_t i = 0; i < expected.size(); ++i)
    expected[i] = i;
  EXPECT_EQ(result.order, expected);
  for (std::size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(result.urls[i], "https://cdn.example/" + std::to_string(i));
  EXPECT_GT(most.load(), 1);
  EXPECT_LE(most.load(), 4);
  // Every byte of every file was counted once, and every request carried the whole file.
  std::int64_t total = 0;
  for (const auto& file : files)
    total += static_cast<std::int64_t>(fs::file_size(file.file));
  EXPECT_EQ(events.bytes, total);
  for (const auto& request : fb.requests()) {
    EXPECT_EQ(request.target, "/ota_files?tags=stable");
    EXPECT_EQ(test::multipart_parts(request).at(0).content, box.read(files[index_of(request)].file));
  }
}

TEST_F(Transfers, FirstFailureInOrderStopsTheUploads) {
  // The tenth of 40 payloads is refused at once while the others take a while: the nine before it are reported,
  // nothing after it is, and no upload starts once the failure is known.
  fb.on("POST", "/ota_files", [&](const RecordedRequest& r) {
    const std::size_t i = index_of(r);
    if (i == 9) return Reply{500, "broken"};
    std::this_thread::sleep_for(100ms);
    return Reply{200, R"({"url":"https://cdn.example/u)" + std::to_string(i) + R"("})"};
  });
  const auto files = payloads(40);
  auto result = upload(session(8), files);
  ASSERT_FALSE(result.status);
  // Of thousands of uploads, the failure names its payload above the client's text.
  EXPECT_EQ(test::chain(result.status.error()),
            (std::vector<std::string>{"cannot upload the payload \"" + files[9].file.string() + "\"",
                                      fb.url() + "/ota_files?tags=stable: status code 500"}));
  EXPECT_EQ(result.order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  std::set<std::size_t> started;
  for (const auto& request : fb.requests())
    started.insert(index_of(request));
  // With 8 at a time, payload 9 was under way with at most 7 others, none past 16.
  EXPECT_TRUE(started.contains(9));
  EXPECT_LE(*started.rbegin(), 16u);
}

TEST_F(Transfers, EarlierFailureWinsOverALaterOne) {
  // Payload 5 fails at once, payload 2 a little later: the error is payload 2's, as one after another would give.
  fb.on("POST", "/ota_files", [&](const RecordedRequest& r) {
    const std::size_t i = index_of(r);
    if (i == 5) return Reply{502, ""};
    if (i == 2) {
      std::this_thread::sleep_for(150ms);
      return Reply{201, "{}"};
    }
    return Reply{200, R"({"url":"https://cdn.example/u"})"};
  });
  const auto files = payloads(8);
  auto result = upload(session(8), files);
  ASSERT_FALSE(result.status);
  EXPECT_EQ(test::chain(result.status.error()),
            (std::vector<std::string>{"cannot upload the payload \"" + files[2].file.string() + "\"",
                                      "failed to submit data to corvane backend. Check internet connection"}));
  EXPECT_EQ(result.order, (std::vector<std::size_t>{0, 1}));
}

TEST_F(Transfers, RetriesWhatMayPassAndNothingElse) {
  // Each status answers the first attempt of its own path; later attempts succeed.
  std::mutex mutex;
  std::map<std::string, int> attempts;
  auto flaky = [&](int status) {
    return [&, status](const RecordedRequest& r) {
      std::lock_guard lock(mutex);
      if (attempts[r.path()]++ == 0) return Reply{status, "no", {{"Retry-After", "0"}}};
      return Reply{200, R"({"url":"https://cdn.example/u"})"};
    };
  };
  const int retried[] = {408, 429, 500, 502, 503, 504};
  const int refused[] = {400, 401, 403, 404, 409, 413, 501};
  for (int status : retried)
    fb.on("GET", "/s" + std::to_string(status), flaky(status));
  for (int status : refused)
    fb.on("GET", "/s" + std::to_string(status), flaky(status));
  const Session s = session(8, 1);
  // Each retry waits its second of back-off: the statuses are tried at once, each on a session of its own.
  std::map<int, Result<Response>> replies;
  {
    std::vector<std::jthread> threads;
    for (int status : retried) {
      threads.emplace_back([&, status] {
        auto reply = send(session(8, 1), backend_get("tok", "/s" + std::to_string(status)), NoBody{});
        std::lock_guard lock(mutex);
        replies.emplace(status, std::move(reply));
      });
    }
  }
  for (int status : retried) {
    SCOPED_TRACE(status);
    const auto& reply = replies.at(status);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(attempts["/s" + std::to_string(status)], 2);
  }
  for (int status : refused) {
    SCOPED_TRACE(status);
    auto reply = send(s, backend_get("tok", "/s" + std::to_string(status)), NoBody{});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().http_status(), status);
    EXPECT_EQ(attempts["/s" + std::to_string(status)], 1);
  }
  // A POST other than a payload upload is never tried again: the manifest upload may have been published.
  fb.on("POST", "/releases", flaky(503));
  fb.on("POST", "/tokens/ota_sign", flaky(503));
  ASSERT_FALSE(post_multipart(s, "/releases", {{"release_manifest", box.write("manifest.json", "{}")}}));
  ASSERT_FALSE(send(s, backend_post("tok", "/tokens/ota_sign"), RawBody{"text"}));
  EXPECT_EQ(attempts["/releases"], 1);
  EXPECT_EQ(attempts["/tokens/ota_sign"], 1);
}

TEST_F(Transfers, UploadTriedAgainSendsTheWholePayloadAgain) {
  // 503 twice, then 200: with two retries the upload succeeds, the body complete each time, and the events tell
  // of both retries (the bytes sent before each are taken back).
  std::atomic<int> calls{0};
  std::vector<std::string> bodies;
  std::mutex mutex;
  fb.on("POST", "/ota_files", [&](const RecordedRequest& r) {
    {
      std::lock_guard lock(mutex);
      bodies.push_back(test::multipart_parts(r).at(0).content);
    }
    const int call = ++calls;
    if (call == 1) return Reply{503, "busy", {{"Retry-After", "0"}}};
    if (call == 2) return Reply{503, "busy", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}};
    return Reply{200, R"({"url":"https://cdn.example/p0"})"};
  });
  const auto files = payloads(1);
  Events events;
  auto result = upload(session(8, 2), files, &events);
  ASSERT_TRUE(result.status) << result.status.error().message();
  EXPECT_EQ(result.urls[0], "https://cdn.example/p0");
  ASSERT_EQ(bodies.size(), 3u);
  for (const auto& body : bodies)
    EXPECT_EQ(body, box.read(files[0].file));
  EXPECT_EQ(events.bytes, static_cast<std::int64_t>(fs::file_size(files[0].file)));
  ASSERT_EQ(events.notices.size(), 2u);
  for (unsigned i = 0; i < 2; ++i) {
    const RetryNotice& notice = events.notices[i];
    EXPECT_EQ(notice.method, "POST");
    EXPECT_EQ(notice.url, fb.url() + "/ota_files?tags=stable");
    EXPECT_EQ(notice.label, "\"" + files[0].file.string() + "\"");
    EXPECT_EQ(notice.attempt, i + 2);
    EXPECT_EQ(notice.attempts, 3u);
    // The back-off, not the "0" or the date gone by that the replies ask for.
    EXPECT_EQ(notice.delay, std::chrono::seconds(1 << i));
    EXPECT_EQ(notice.reason, "status code 503");
  }

  // One retry fewer than needed: the last failure is the error.
  calls = 0;
  auto short_of_one = upload(session(8, 1), files);
  ASSERT_FALSE(short_of_one.status);
  ASSERT_NE(short_of_one.status.error().cause(), nullptr);
  EXPECT_EQ(short_of_one.status.error().cause()->message(), fb.url() + "/ota_files?tags=stable: status code 503");
}

TEST_F(Transfers, UploadCutOffInItsBodyIsSentWholeAgain) {
  // The backend hangs up after the head of the first attempt, while its body is still on the way. The second
  // attempt sends the payload again from its first byte, and checks its hash over those bytes alone.
  struct TakeTheRetry final : TransferEvents {
    explicit TakeTheRetry(FakeBackend& backend) : fb(backend) {}
    void payload_bytes(std::int64_t change) override { bytes += change; }
    void retrying(const RetryNotice& notice) override {
      notices.push_back(notice);
      fb.on("POST", "/ota_files", Reply{200, R"({"url":"https://cdn.example/p0"})"});
    }
    FakeBackend& fb;
    std::int64_t bytes = 0;
    std::vector<RetryNotice> notices;
  } events(fb);
  fb.on("POST", "/ota_files", Reply{.drop_before_body = true});
  const std::string content = test::pseudo_random_bytes(4 << 20); // far more than the connection takes at once
  const std::vector<PayloadUpload> files{{box.write("p0.bin", content), test::sha256_hex(content)}};
  auto result = upload(session(2, 1), files, &events);
  ASSERT_TRUE(result.status) << result.status.error().message();
  EXPECT_EQ(result.urls[0], "https://cdn.example/p0");
  ASSERT_EQ(events.notices.size(), 1u);
  EXPECT_TRUE(events.notices[0].reason.starts_with("Network Error: ")) << events.notices[0].reason;
  ASSERT_EQ(fb.requests().size(), 2u);
  EXPECT_TRUE(test::multipart_parts(fb.requests()[1]).at(0).content == content);
  EXPECT_EQ(events.bytes, static_cast<std::int64_t>(content.size()));
}

// A server on 127.0.0.1 that takes each connection, reads what comes first (a TLS ClientHello) and closes it, as a
// server does that drops connections it cannot serve in time.
class HangUpAfterHello {
public:
  HangUpAfterHello() {
    const test::LoopbackListener listener = test::listen_on_loopback();
    m_listen = listener.fd;
    m_port = listener.port;
    m_thread = std::thread([this] {
      for (;;) {
        const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        char hello[4096];
        (void)::recv(client, hello, sizeof hello, 0);
        ::close(client);
      }
    });
  }
  ~HangUpAfterHello() {
    ::shutdown(m_listen, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listen);
  }
  int port() const { return m_port; }

private:
  int m_listen = -1;
  int m_port = 0;
  std::thread m_thread;
};

TEST_F(Transfers, RefusedOrDroppedConnectionIsTriedAgainAfterABackOff) {
  HangUpAfterHello hang_up;
  const std::string cases[] = {
      "http://127.0.0.1:" + std::to_string(test::closed_port()), // refused
      "https://127.0.0.1:" + std::to_string(hang_up.port()),     // closed during the TLS handshake
  };
  for (const auto& base_url : cases) {
    SCOPED_TRACE(base_url);
    Session s = session(8, 1);
    s.base_url = base_url;
    Events events;
    auto reply = upload(s, payloads(1), &events);
    ASSERT_FALSE(reply.status);
    const std::string cause = test::chain(reply.status.error()).back();
    EXPECT_TRUE(cause.starts_with(base_url + "/ota_files?tags=stable: Connection Failed: ")) << cause;
    ASSERT_EQ(events.notices.size(), 1u);
    EXPECT_EQ(events.notices[0].delay, 1s);
    EXPECT_TRUE(events.notices[0].reason.starts_with("Connection Failed: ")) << events.notices[0].reason;
  }
}

TEST(TransferBackOff, DoublesFromOneSecondUpToThirtyAndTakesALongerRetryAfterUpToSixty) {
  struct Case {
    unsigned attempt;
    std::optional<std::chrono::seconds> retry_after;
    std::chrono::seconds expected;
  };
  const Case cases[] = {
      {1, std::nullopt, 1s},
      {2, std::nullopt, 2s},
      {3, std::nullopt, 4s},
      {5, std::nullopt, 16s},
      {6, std::nullopt, 30s},
      {40, std::nullopt, 30s},
      {3, 7s, 7s},
      {1, 60s, 60s},
      {2, 61s, 2s},
      {1, 86400s, 1s},
      // The back-off is the least wait: "Retry-After: 0" or a date gone by would spend every retry at once.
      {1, 0s, 1s},
      {3, 2s, 4s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retry_delay(c.attempt, c.retry_after), c.expected) << c.attempt;
}

TEST_F(Transfers, BytesThatDoNotHaveTheirHashNeverMakeAWholeBody) {
  // The file's bytes are hashed as they are sent: a file whose bytes are not the ones checked is cut off before
  // its body ends, so the backend never takes it, and the message names the hash the manifest records only.
  std::atomic<int> answered{0};
  fb.on("POST", "/ota_files", [&](const RecordedRequest&) {
    ++answered;
    return Reply{200, R"({"url":"https://cdn.example/u"})"};
  });
  auto files = payloads(3);
  const std::string recorded = files[1].sha256.value();
  box.write(files[1].file.filename(), "changed after it was checked");
  Events events;
  auto result = upload(session(8, 2), files, &events);
  ASSERT_FALSE(result.status);
  const std::string quoted = "\"" + files[1].file.string() + "\"";
  EXPECT_EQ(test::chain(result.status.error()),
            (std::vector<std::string>{"cannot upload the payload " + quoted,
                                      "the payload " + quoted +
                                          " no longer matches the manifest, which records the SHA-256 \"" + recorded +
                                          "\": the bytes sent for it have another; run `prepare` again"}));
  EXPECT_EQ(test::chain_text(result.status.error()).find(test::sha256_hex("changed after it was checked")),
            std::string::npos);
  EXPECT_EQ(result.order, (std::vector<std::size_t>{0}));
  EXPECT_TRUE(events.notices.empty()); // not a failure that passes
  for (const auto& request : fb.requests()) {
    if (request.body.find("changed after") != std::string::npos) {
      EXPECT_FALSE(request.body.ends_with("--"));
    }
  }
  EXPECT_LE(answered.load(), 2);
}

TEST_F(Transfers, LargePayloadsAreCheckedAsTheyAreSentToTheirLastByte) {
  // A payload of several MiB is hashed on another thread while it is sent; its check still covers every byte up
  // to the last one, and the body still ends only once the check passed.
  struct Case {
    const char* what;
    std::size_t size;
    bool change_last_byte;
    bool shorten;
  };
  const Case cases[] = {
      {"as checked", (5u << 20) + 3, false, false},
      {"the last byte changed", (5u << 20) + 3, true, false},
      {"one byte short", (5u << 20) + 3, false, true},
      {"a small payload as checked", 70000, false, false},
  };
  fb.on("POST", "/ota_files", Reply{200, R"({"url":"https://cdn.example/u"})"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fb.clear_requests();
    std::string content = test::pseudo_random_bytes(c.size);
    const std::string recorded = test::sha256_hex(content);
    if (c.change_last_byte) content.back() = static_cast<char>(content.back() ^ 1);
    if (c.shorten) content.pop_back();
    std::vector<PayloadUpload> files{PayloadUpload{box.write("p0.bin", content), recorded}};
    auto result = upload(session(2), files);
    const bool changed = c.change_last_byte || c.shorten;
    ASSERT_EQ(static_cast<bool>(result.status), !changed);
    if (changed) {
      EXPECT_NE(test::chain_text(result.status.error()).find("no longer matches the manifest"), std::string::npos);
      for (const auto& request : fb.requests())
        EXPECT_FALSE(request.body.ends_with("--"));
    } else {
      // A body cut off in the case before may be recorded late: only whole bodies count here.
      std::vector<RecordedRequest> whole;
      for (const auto& request : fb.requests())
        if (request.body.ends_with("--")) whole.push_back(request);
      ASSERT_EQ(whole.size(), 1u);
      const auto parts = test::multipart_parts(whole[0]);
      ASSERT_EQ(parts.size(), 1u);
      EXPECT_TRUE(parts[0].content == content);
    }
  }
}

TEST_F(Transfers, DownloadsAreReadByTheirConsumersAndRetried) {
  // Five downloads at once; /d2 fails with 503 once and /d4 is refused for good.
  std::atomic<int> d2{0};
  for (int i = 0; i < 5; ++i) {
    fb.on("GET", "/d" + std::to_string(i), Reply{200, std::string(100000 + i, static_cast<char>('a' + i))});
  }
  fb.on("GET", "/d2", [&](const RecordedRequest&) {
    if (d2++ == 0) return Reply{503, "", {{"Retry-After", "0"}}};
    return Reply{200, std::string(100002, 'c')};
  });
  fb.on("GET", "/d4", Reply{404, ""});
  std::vector<std::string> urls;
  for (int i = 0; i < 5; ++i)
    urls.push_back(fb.url() + "/d" + std::to_string(i));
  std::vector<std::string> read(5);
  std::map<std::size_t, Status> outcome;
  Events events;
  auto consume = [&](std::size_t i, ByteSource& source) -> Status {
    read[i].clear();
    char buffer[4096];
    for (;;) {
      CVK_TRY_ASSIGN(std::size_t n, source.read(buffer, sizeof buffer));
      if (n == 0) return {};
      read[i].append(buffer, n);
    }
  };
  Session s = session(5, 1);
  ASSERT_TRUE(download_all(
      s, urls, consume, [&](std::size_t i, Status status) { outcome[i] = status; }, &events));
  ASSERT_EQ(outcome.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(outcome[i]) << i << ": " << outcome[i].error().message();
    EXPECT_EQ(read[i], std::string(100000 + i, static_cast<char>('a' + i)));
  }
  ASSERT_FALSE(outcome[4]);
  EXPECT_EQ(outcome[4].error().message(), fb.url() + "/d4: status code 404");
  EXPECT_EQ(d2.load(), 2);
  ASSERT_EQ(events.notices.size(), 1u);
  EXPECT_EQ(events.notices[0].method, "GET");
  EXPECT_EQ(events.notices[0].url, fb.url() + "/d2");
  // The token goes to the backend's own origin.
  for (const auto& request : fb.requests())
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
}

TEST_F(Transfers, DownloadCutShortIsReadAgainFromItsFirstByte) {
  // The first reply ends after part of its body, which the consumer has read by then. Tried again, the download
  // reaches the consumer anew from its first byte, and what it read before counts for nothing.
  const std::string body = test::pseudo_random_bytes(200000);
  std::promise<void> read_some;
  std::future<void> consumer_read = read_some.get_future();
  std::once_flag once;
  std::atomic<int> tried{0};
  fb.on("GET", "/cut", [&](const RecordedRequest&) {
    Reply reply{200, body};
    if (tried++ == 0) {
      reply.cut_body_at = 50000;
      reply.at_cut = [&] { consumer_read.wait_for(10s); };
    }
    return reply;
  });
  std::string read;
  int starts = 0;
  auto consume = [&](std::size_t, ByteSource& source) -> Status {
    ++starts;
    read.clear();
    char buffer[4096];
    for (;;) {
      CVK_TRY_ASSIGN(std::size_t n, source.read(buffer, sizeof buffer));
      if (n == 0) return {};
      read.append(buffer, n);
      std::call_once(once, [&] { read_some.set_value(); });
    }
  };
  Events events;
  Status outcome = fail("not finished");
  ASSERT_TRUE(download_all(
      session(2, 1), {fb.url() + "/cut"}, consume, [&](std::size_t, Status status) { outcome = status; }, &events));
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(tried.load(), 2);
  EXPECT_EQ(starts, 2);
  EXPECT_TRUE(read == body) << read.size() << " bytes read";
  EXPECT_EQ(events.bytes, static_cast<std::int64_t>(body.size()));
  ASSERT_EQ(events.notices.size(), 1u);
}

TEST_F(Transfers, DownloadFasterThanItsConsumerWaitsForIt) {
  // A body far larger than the buffer between transfer and consumer, whose consumer stops for longer than the
  // stall limit: the transfer waits without counting it as a stall, and the body arrives whole.
  const std::string big = test::pseudo_random_bytes(6 << 20);
  fb.on("GET", "/big", Reply{200, big});
  Session s = session(2);
  s.stall_seconds = 1;
  std::string read;
  auto consume = [&](std::size_t, ByteSource& source) -> Status {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      CVK_TRY_ASSIGN(std::size_t n, source.read(buffer.data(), buffer.size()));
      if (n == 0) return {};
      if (read.size() < (2u << 20) && read.size() + n >= (2u << 20)) std::this_thread::sleep_for(1500ms);
      read.append(buffer.data(), n);
    }
  };
  Status outcome;
  ASSERT_TRUE(download_all(s, {fb.url() + "/big"}, consume, [&](std::size_t, Status status) { outcome = status; }));
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(read.size(), big.size());
  EXPECT_TRUE(read == big);
}

} // namespace
} // namespace cvk::backend
