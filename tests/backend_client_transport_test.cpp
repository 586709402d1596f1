// The transport under the backend client: extra trusted roots, TLS through a proxy, which proxy variable
// wins, and transfers that stall.
#include "assets/compress.hpp"
#include "backend/ca_bundle.hpp"
#include "backend/client.hpp"
#include "backend/trusted_roots.hpp"
#include "manifest/manifest.hpp"
#include "util/handle.hpp"

#include "support/connect_proxy.hpp"
#include "support/fake_backend.hpp"
#include "support/loopback.hpp"
#include "support/multipart.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace cvk::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ConnectProxy;
using test::FakeBackend;
using test::Reply;
using test::TestCa;
using test::TlsIdentity;

class BackendTransport : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : test::k_transport_variables)
      env.set(name, std::nullopt);
  }
  // Write `pem` to a file and name it in CORVANE_CA_BUNDLE.
  void trust(const std::string& pem) { env.set("CORVANE_CA_BUNDLE", box.write("roots.pem", pem).string()); }
  // A session at `base_url` with the proxy, trusted roots and stall limit of the environment, as a command makes it.
  static Session session_at(const std::string& base_url, std::vector<std::string> tags = {}) {
    Session s = Session::from_environment("tok", std::move(tags));
    s.base_url = base_url;
    return s;
  }

  test::ScopedEnv env;
  test::Sandbox box;
  TestCa ca;
};

TEST_F(BackendTransport, ExtraRootsAreTrustedBesideTheBuiltInOnes) {
  TestCa stranger("stranger CA");
  struct Case {
    const char* name;
    TlsIdentity server;
    std::optional<std::string> bundle;
    bool succeeds;
    std::string hint = {}; // how the message ends when the issuer is not trusted
  };
  const Case cases[] = {
      {"issued by the CA in the bundle", ca.issue("IP:127.0.0.1"), ca.certificate_pem(), true},
      {"one of several roots in the bundle", ca.issue("IP:127.0.0.1"),
       stranger.certificate_pem() + ca.certificate_pem(), true},
      {"no bundle", ca.issue("IP:127.0.0.1"), std::nullopt, false, " (for a private CA, set CORVANE_CA_BUNDLE)"},
      {"for another host name", ca.issue("DNS:other.example"), ca.certificate_pem(), false},
      {"expired", ca.issue("IP:127.0.0.1", TestCa::Validity::expired), ca.certificate_pem(), false},
      {"issued by a CA not in the bundle", stranger.issue("IP:127.0.0.1"), ca.certificate_pem(), false,
       " (CORVANE_CA_BUNDLE does not hold the CA that issued it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv row;
    FakeBackend server(c.server);
    server.on("GET", "/releases/latest_manifest", Reply{200, "over TLS"});
    if (c.bundle) row.set("CORVANE_CA_BUNDLE", box.write("roots.pem", *c.bundle).string());
    auto response = send(session_at(server.url()), backend_get("tok", "/releases/latest_manifest"), NoBody{});
    if (c.succeeds) {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->body, "over TLS");
      ASSERT_EQ(server.requests().size(), 1u);
      EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer tok");
      continue;
    }
    ASSERT_FALSE(response);
    const std::string message = response.error().message();
    EXPECT_TRUE(message.starts_with(server.url() + "/releases/latest_manifest: Connection Failed: ")) << message;
    EXPECT_NE(message.find("certificate"), std::string::npos) << message;
    if (c.hint.empty()) {
      EXPECT_EQ(message.find("CORVANE_CA_BUNDLE"), std::string::npos) << message;
    } else {
      EXPECT_TRUE(message.ends_with(c.hint)) << message;
    }
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(BackendTransport, ExtraRootsFollowTheBuiltInRoots) {
  EXPECT_EQ(trusted_roots_from_environment().value(), k_ca_bundle);
  TestCa second("second CA");
  trust(second.certificate_pem() + ca.certificate_pem());
  auto roots = trusted_roots_from_environment();
  ASSERT_TRUE(roots) << roots.error().message();
  EXPECT_TRUE(roots->starts_with(k_ca_bundle));
  EXPECT_TRUE(roots->ends_with(second.certificate_pem() + ca.certificate_pem()));
}

TEST_F(BackendTransport, BundleThatCannotBeUsedIsRefusedBeforeAnyRequest) {
  // Refused for a plain-HTTP backend as well: a broken setting is reported wherever the request goes.
  FakeBackend fb;
  fb.on("GET", "/x", Reply{200, "ok"});
  std::string damaged = ca.certificate_pem();
  const fs::path fifo = box.work() / "roots.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string not_regular = ": not a regular file";
  damaged[damaged.size() / 2] = '*';
  const std::string no_certificate = ": the file holds no PEM certificate";
  struct Case {
    fs::path path;
    std::optional<std::string> content; // written to `path` first
    std::string expected;               // after "CORVANE_CA_BUNDLE <quoted path>"
  };
  const Case cases[] = {
      {box.work() / "missing.pem", std::nullopt, ": No such file or directory (os error 2)"},
      {box.work(), std::nullopt, ": Is a directory (os error 21)"},
      {box.work() / "empty.pem", "", no_certificate},
      {box.work() / "text.pem", "not a certificate\n", no_certificate},
      {box.work() / "binary.der", std::string("\x30\x82\x01\x0a\x02\x82\x01\x01\x00", 9), no_certificate},
      {box.work() / "key.pem", ca.issue("IP:127.0.0.1").key_pem, no_certificate},
      {box.work() / "damaged.pem", damaged, ": the file does not hold valid PEM certificates ("},
      {box.work() / "unended.pem", "-----BEGIN CERTIFICATE-----\n",
       ": the file does not hold valid PEM certificates ("},
      // Neither read without end nor waited for: only a regular file of at most 16 MiB is read.
      {"/dev/zero", std::nullopt, not_regular},
      {fifo, std::nullopt, not_regular},
      {box.work() / "huge.pem", std::string((16u << 20) + 1, '\n'),
       ": larger than 16 MiB, which no bundle of certificates is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    if (c.content) box.write(c.path, *c.content);
    env.set("CORVANE_CA_BUNDLE", c.path.string());
    auto response = send(session_at(fb.url()), backend_get("tok", "/x"), NoBody{});
    ASSERT_FALSE(response);
    const std::string expected = "CORVANE_CA_BUNDLE \"" + c.path.string() + "\"" + c.expected;
    if (c.expected.ends_with("(")) {
      EXPECT_TRUE(response.error().message().starts_with(expected)) << response.error().message();
    } else {
      EXPECT_EQ(response.error().message(), expected);
    }
  }
  EXPECT_TRUE(fb.requests().empty());
}

TEST_F(BackendTransport, UploadTunnelsThroughTheProxyToTheTlsBackend) {
  FakeBackend server(ca.issue("IP:127.0.0.1"));
  server.on("POST", "/ota_files", Reply{200, R"({"url":"u"})"});
  ConnectProxy proxy;
  trust(ca.certificate_pem());
  env.set("HTTPS_PROXY", "http://" + proxy.address());
  auto payload = box.write("app.bin.corvanezstd", std::string(100000, 'p'));
  auto reply = post_multipart(session_at(server.url(), {"t"}), "/ota_files", {{"file", payload}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, R"({"url":"u"})");
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_TRUE(proxy.heads()[0].starts_with("CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1\r\n"))
      << proxy.heads()[0];
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(test::multipart_parts(server.requests()[0]).at(0).content, std::string(100000, 'p'));
}

TEST_F(BackendTransport, FirstProxyVariableSetWinsForEveryScheme) {
  // Each variable names its own proxy; row i leaves the variables from i on set. The order is the same for
  // http and https backends: HTTPS_PROXY comes before HTTP_PROXY even for an http URL.
  const auto& order = test::k_proxy_variables;
  std::vector<std::unique_ptr<ConnectProxy>> proxies;
  for (std::size_t i = 0; i < std::size(order); ++i)
    proxies.push_back(std::make_unique<ConnectProxy>());
  FakeBackend plain;
  FakeBackend secure(ca.issue("IP:127.0.0.1"));
  plain.on("GET", "/x", Reply{200, "plain"});
  secure.on("GET", "/x", Reply{200, "secure"});
  trust(ca.certificate_pem());
  for (std::size_t first = 0; first < std::size(order); ++first) {
    test::ScopedEnv row;
    for (std::size_t i = 0; i < std::size(order); ++i) {
      row.set(order[i], i >= first ? std::optional<std::string>(proxies[i]->address()) : std::nullopt);
    }
    for (FakeBackend* backend : {&plain, &secure}) {
      SCOPED_TRACE(backend->url() + " with " + order[first] + " first");
      std::vector<std::size_t> before;
      for (const auto& proxy : proxies)
        before.push_back(proxy->heads().size());
      auto response = send(session_at(backend->url()), backend_get("tok", "/x"), NoBody{});
      ASSERT_TRUE(response) << response.error().message();
      for (std::size_t i = 0; i < proxies.size(); ++i) {
        EXPECT_EQ(proxies[i]->heads().size() - before[i], i == first ? 1u : 0u) << order[i];
      }
    }
  }
}

// A TLS server on 127.0.0.1 that records the protocols each client offers in its handshake (ALPN), takes
// HTTP/1.1, reads one request (a chunked body to its end) and answers 200 with a body that serves as an upload reply.
class AlpnRecorder {
public:
  explicit AlpnRecorder(const TlsIdentity& identity) : m_ctx(SSL_CTX_new(TLS_server_method())) {
    Handle<BIO, BIO_free> cert(
        BIO_new_mem_buf(identity.certificate_pem.data(), static_cast<int>(identity.certificate_pem.size())));
    Handle<BIO, BIO_free> key(BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size())));
    Handle<X509, X509_free> x509(PEM_read_bio_X509(cert.get(), nullptr, nullptr, nullptr));
    Handle<EVP_PKEY, EVP_PKEY_free> pkey(PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr));
    SSL_CTX_use_certificate(m_ctx.get(), x509.get());
    SSL_CTX_use_PrivateKey(m_ctx.get(), pkey.get());
    SSL_CTX_set_alpn_select_cb(m_ctx.get(), select_protocol, this);
    const test::LoopbackListener listener = test::listen_on_loopback();
    m_listen = listener.fd;
    m_port = listener.port;
    m_thread = std::thread([this] {
      for (;;) {
        const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        serve(client);
        ::close(client);
      }
    });
  }
  ~AlpnRecorder() {
    ::shutdown(m_listen, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listen);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port); }
  // What each connection offered, in the order they came: "h2,http/1.1", "http/1.1".
  std::vector<std::string> offered() const {
    std::lock_guard lock(m_mutex);
    return m_offered;
  }

private:
  static int select_protocol(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
                             unsigned in_size, void* user) {
    auto* self = static_cast<AlpnRecorder*>(user);
    std::string offered;
    for (unsigned i = 0; i < in_size; i += 1 + in[i])
      offered += (offered.empty() ? "" : ",") + std::string(reinterpret_cast<const char*>(in + i + 1), in[i]);
    {
      std::lock_guard lock(self->m_mutex);
      self->m_offered.push_back(offered);
    }
    static const unsigned char k_http_1_1[] = "\x08http/1.1";
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_size, k_http_1_1, sizeof k_http_1_1 - 1, in, in_size) !=
        OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  void serve(int client) {
    Handle<SSL, SSL_free> ssl(SSL_new(m_ctx.get()));
    SSL_set_fd(ssl.get(), client);
    if (SSL_accept(ssl.get()) != 1) return;
    std::string request;
    char buffer[16384];
    for (;;) {
      const std::size_t head_end = request.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const bool chunked = request.find("chunked") < head_end;
        if (!chunked || request.ends_with("\r\n0\r\n\r\n")) break;
      }
      const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"url\":\"u\"}";
    SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
    SSL_shutdown(ssl.get());
  }

  Handle<SSL_CTX, SSL_CTX_free> m_ctx;
  int m_listen = -1;
  int m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_offered;
};

TEST_F(BackendTransport, HttpTwoIsOfferedOnlyForRequestsWithoutABodyStraightToTheServer) {
  // libcurl's HTTP/2 sends a body through a proxy's tunnel at about 1.5 MB/s with a core spinning, spins while a
  // slow server holds its flow-control window shut, and waits about 40 ms for each exchange through a tunnel.
  AlpnRecorder server(ca.issue("IP:127.0.0.1"));
  trust(ca.certificate_pem());
  const auto payload = box.write("app.bin.corvanezstd", std::string(100000, 'p'));
  ASSERT_TRUE(send(session_at(server.url()), backend_get("tok", "/releases/latest_manifest"), NoBody{}));
  ASSERT_TRUE(post_multipart(session_at(server.url()), "/ota_files", {{"file", payload}}));
  ASSERT_TRUE(send(session_at(server.url()), backend_post("tok", "/tokens/ota_sign"), RawBody{"text"}));
  ConnectProxy proxy;
  env.set("HTTPS_PROXY", "http://" + proxy.address());
  ASSERT_TRUE(send(session_at(server.url()), backend_get("tok", "/releases/latest_manifest"), NoBody{}));
  ASSERT_TRUE(post_multipart(session_at(server.url()), "/ota_files", {{"file", payload}}));
  EXPECT_EQ(server.offered(),
            (std::vector<std::string>{"h2,http/1.1", "http/1.1", "http/1.1", "http/1.1", "http/1.1"}));
  EXPECT_EQ(proxy.heads().size(), 2u);
}

TEST_F(BackendTransport, StalledTransferFailsAfterTheStallLimit) {
  // The server would wait ten minutes, far beyond the limit the session sets: the request fails after that limit,
  // well before the default of a minute. A limit of 0 waits as long as it takes.
  FakeBackend fb;
  fb.on("GET", "/stalled", Reply{.status = 200, .body = "late", .delay = 600s});
  fb.on("GET", "/slow", Reply{.status = 200, .body = "slow", .delay = 1500ms});
  Session s = session_at(fb.url());
  s.stall_seconds = 1;
  const auto start = std::chrono::steady_clock::now();
  auto stalled = send(s, backend_get("tok", "/stalled"), NoBody{});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(),
            fb.url() +
                "/stalled: Network Error: less than 1 KiB sent or received in 1 seconds (CORVANE_STALL_SECONDS)");
  EXPECT_LT(waited, 20s);
  s.stall_seconds = 0;
  auto slow = send(s, backend_get("tok", "/slow"), NoBody{});
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(slow->body, "slow");
}

// What a trickling server sends one byte at a time.
enum class Trickled { body, head };

// A server on 127.0.0.1 whose first `trickled` connections announce a body of 10 MB and send it one byte every
// 200 ms (or send the head itself so), for as long as the client listens; later connections get the whole reply
// "whole".
class TricklingServer {
public:
  explicit TricklingServer(int trickled, Trickled what = Trickled::body) : m_trickled(trickled), m_what(what) {
    const test::LoopbackListener listener = test::listen_on_loopback();
    m_listen = listener.fd;
    m_port = listener.port;
    m_thread = std::thread([this] {
      for (int served = 0;; ++served) {
        const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        char head[4096];
        (void)::recv(client, head, sizeof head, 0);
        if (served < m_trickled) {
          trickle(client);
        } else {
          const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nwhole";
          (void)::send(client, whole.data(), whole.size(), MSG_NOSIGNAL);
        }
        ::close(client);
      }
    });
  }
  ~TricklingServer() {
    m_stop = true;
    ::shutdown(m_listen, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listen);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
  void trickle(int client) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n";
    if (m_what == Trickled::body && ::send(client, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    for (std::size_t sent = 0; !m_stop; ++sent) {
      pollfd hung_up{client, POLLIN, 0};
      if (::poll(&hung_up, 1, 200) != 0) return; // the client closed (or sent what it should not)
      const char byte = m_what == Trickled::head ? head[sent % head.size()] : 'x';
      if (::send(client, &byte, 1, MSG_NOSIGNAL) != 1) return;
    }
  }

  const int m_trickled;
  const Trickled m_what;
  std::atomic<bool> m_stop{false};
  int m_listen = -1;
  int m_port = 0;
  std::thread m_thread;
};

TEST_F(BackendTransport, TricklingReplyFailsLikeAStallAndIsTriedAgain) {
  // Bytes keep coming, never 1 KiB within the stall limit: the transfer fails as a stall does, and the retry that
  // the session allows gets the whole reply. A head that trickles moves bytes too, though curl counts none until
  // a line of it is whole: it is not told as silence.
  const struct {
    Trickled what;
    std::string reason_begins;
    std::string reason_ends;
  } cases[] = {
      {Trickled::body, "Network Error: only ",
       " bytes sent or received, less than 1 KiB, in 1 seconds (CORVANE_STALL_SECONDS)"},
      {Trickled::head, "Network Error: less than 1 KiB sent or received in 1 seconds (CORVANE_STALL_SECONDS)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason_begins);
    TricklingServer server(1, c.what);
    Session s = session_at(server.url());
    s.stall_seconds = 1;
    s.retries = 1;
    std::vector<RetryNotice> notices;
    s.retry_notices = [&](const RetryNotice& notice) { notices.push_back(notice); };
    auto reply = send(s, backend_get("tok", "/releases/latest_manifest"), NoBody{});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body, "whole");
    ASSERT_EQ(notices.size(), 1u);
    const std::string& reason = notices[0].reason;
    EXPECT_TRUE(reason.starts_with(c.reason_begins)) << reason;
    EXPECT_TRUE(reason.ends_with(c.reason_ends)) << reason;
  }
}

TEST_F(BackendTransport, StallLimitComesFromTheEnvironment) {
  FakeBackend fb;
  fb.on("GET", "/x", Reply{200, "ok"});
  const std::string refused = ": expected a whole number of seconds (0 turns the limit off)";
  const std::pair<std::optional<std::string>, long> read[] = {{std::nullopt, 60}, {"", 60}, {"0", 0}, {"7", 7}};
  for (const auto& [value, seconds] : read) {
    env.set("CORVANE_STALL_SECONDS", value);
    EXPECT_EQ(session_at(fb.url()).stall_seconds.value(), seconds);
  }
  for (const char* value : {"abc", "-1", "1.5"}) {
    SCOPED_TRACE(value);
    env.set("CORVANE_STALL_SECONDS", value);
    auto response = send(session_at(fb.url()), backend_get("tok", "/x"), NoBody{});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "CORVANE_STALL_SECONDS is \"" + std::string(value) + "\"" + refused);
  }
  EXPECT_TRUE(fb.requests().empty()); // refused before sending
}

TEST_F(BackendTransport, SlowUploadThatKeepsMovingDoesNotStall) {
  // The payload comes from a pipe that a writer fills piece by piece, each piece well within the limit and the
  // whole upload longer than it.
  FakeBackend fb;
  fb.on("POST", "/ota_files", Reply{200, R"({"url":"u"})"});
  Session s = session_at(fb.url());
  s.stall_seconds = 2;
  const fs::path pipe = box.work() / "payload.bin";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::thread writer([&] {
    int fd = ::open(pipe.c_str(), O_WRONLY);
    for (int piece = 0; piece < 8; ++piece) {
      const std::string bytes(1024, static_cast<char>('a' + piece));
      if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) break;
      std::this_thread::sleep_for(400ms);
    }
    ::close(fd);
  });
  auto reply = post_multipart(s, "/ota_files", {{"file", pipe}});
  writer.join();
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_EQ(fb.requests().size(), 1u);
  EXPECT_EQ(test::multipart_parts(fb.requests()[0]).at(0).content.size(), 8u * 1024u);
}

// Through the binary: a remote-signed release uploads its payload and manifest through the CONNECT proxy to a
// backend whose certificate comes from CORVANE_CA_BUNDLE; a bundle without certificates stops it.
TEST_F(BackendTransport, CvkReleasesThroughTheProxyToTheTlsBackend) {
  FakeBackend server(ca.issue("IP:127.0.0.1"));
  server.on("GET", "/releases/latest_manifest", Reply{404, ""});
  server.on("POST", "/tokens/ota_sign", Reply{200, R"({"signature":"remote-sig"})"});
  server.on("POST", "/ota_files", Reply{200, R"({"url":"https://cdn.example/app"})"});
  server.on("POST", "/releases", Reply{200, "stored"});
  ConnectProxy proxy;
  manifest::ManifestInfo m;
  m.name = "default";
  const fs::path payload = box.write("app.bin.corvanezstd", "payload bytes");
  m.files.push_back(
      {"app.bin", "/opt/app.bin", "app.bin.corvanezstd", assets::sha256_file_hex(payload).value(), {}, {}, {}});
  box.write("manifest.json", manifest::manifest_to_pretty_json(m).value());
  fs::create_directories(box.root() / "tmp");
  const fs::path roots = box.write("roots.pem", ca.certificate_pem());
  const fs::path not_pem = box.write("not.pem", "not a certificate\n");
  test::RunOptions options;
  options.env = {{"CORVANE_BACKEND", server.url()},
                 {"HTTPS_PROXY", proxy.address()},
                 {"CORVANE_CA_BUNDLE", not_pem.string()},
                 {"TMPDIR", (box.root() / "tmp").string()}};
  const std::vector<std::string> args{"--token", "tok", "--signing-method", "remote", "release"};

  auto refused = test::run_cvk(box, args, options);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("CORVANE_CA_BUNDLE \"" + not_pem.string() + "\": the file holds no PEM certificate"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(proxy.heads().empty());

  options.env["CORVANE_CA_BUNDLE"] = roots.string();
  auto released = test::run_cvk(box, args, options);
  ASSERT_EQ(released.exit_code, 0) << released.out << released.err;
  auto requests = server.requests();
  std::vector<std::string> paths;
  for (const auto& request : requests)
    paths.push_back(request.method + " " + request.path());
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /releases/latest_manifest", "POST /ota_files",
                                             "POST /tokens/ota_sign", "POST /releases"}));
  EXPECT_EQ(test::multipart_parts(requests.at(1)).at(0).content, "payload bytes");
  EXPECT_EQ(proxy.heads().size(), requests.size()); // every request went through the tunnel
  auto written = manifest::manifest_from_json(box.read("manifest.json")).value();
  EXPECT_EQ(written.files[0].download_location, "https://cdn.example/app");
}

TEST_F(BackendTransport, LibcurlThatCannotBeLoadedIsAnErrorOnlyForTheNetwork) {
  // libcurl is loaded when a command first sends a request: a broken one on the library path fails that command
  // with a message naming it, and a command that sends nothing does not notice.
  const fs::path broken = box.write("lib/libcurl.so.4", "not a shared object");
  test::RunOptions options;
  options.env = {{"LD_LIBRARY_PATH", broken.parent_path().string()}, {"CORVANE_BACKEND", "http://127.0.0.1:9"}};
  auto fetched = test::run_cvk(box, {"--token", "tok", "fetch-current"}, options);
  EXPECT_EQ(fetched.exit_code, 1);
  EXPECT_NE(fetched.err.find("libcurl cannot be loaded: " + broken.string()), std::string::npos) << fetched.err;
  EXPECT_FALSE(fs::exists(box.work() / "manifest.json"));

  auto keygen = test::run_cvk(box, {"--password", "pass word", "keygen"}, options);
  EXPECT_EQ(keygen.exit_code, 0) << keygen.err;
}

} // namespace
} // namespace cvk::backend
