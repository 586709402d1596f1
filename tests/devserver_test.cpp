// cvk-devserver as a black box: requests over loopback, answers checked against OpenSSL.
#include "manifest/manifest.hpp"
#include "signing/sign.hpp"
#include "support/devserver_process.hpp"
#include "support/loopback.hpp"
#include "support/sandbox.hpp"
#include "support/test_data.hpp"
#include "util/files.hpp"
#include "util/handle.hpp"
#include "util/text.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <httplib.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;

// Starts cvk-devserver as a child process on a data directory inside a sandbox, talks to it over
// real sockets, and judges it by its replies, its log, its exit code and the files it leaves on
// disk. The helpers come first: they build manifests and multipart bodies, speak HTTP through
// httplib, libcurl or bare sockets, and check signatures with OpenSSL. One fixture drives the
// server directly; a second one runs the cvk program against it. Both stop the server at the end
// of a test and expect exit code 0, so a crash at shutdown fails the test too.
constexpr const char* k_token = "devserver-test-token";
// The value is fixed because tests build near misses from it: the payload test plants "\r\n--Zq",
// and the cut delimiter case sends the first four characters. If it changes, the planted "Zq" must
// change with it, or that look-alike stops resembling the delimiter.
constexpr const char* k_boundary = "Zq3xBoundary0042";

// A manifest as the client uploads it (pretty form), with a version to tell releases apart.
std::string manifest_text(unsigned version, const std::string& name = "default") {
  // The smallest manifest the tests treat as valid: unsigned, with an empty file list. Tests
  // compare stored and served text with this string byte for byte, so its spaces and line breaks
  // count as much as its values.
  return "{\n  \"comment\": null,\n  \"id\": \"01HZX\",\n  \"ts\": \"1700000000.5\",\n  \"version\": " +
         std::to_string(version) + ",\n  \"name\": \"" + name +
         "\",\n  \"signature\": \"\",\n  \"pre_install\": null,\n  \"post_install\": null,\n"
         "  \"post_reboot\": null,\n  \"rootfs\": null,\n  \"files\": [],\n  \"status\": null,\n  \"path\": null\n}";
}

// One form field for multipart_body. Whether it goes out as a file or as text depends on filename
// alone.
struct Part {
  // Inserted between quotes without escaping, like filename, so a quote or a line break in it
  // would alter the part's header.
  std::string name;
  std::string filename; // empty: a text field
  std::string data;
};

// A multipart body laid out as cvk lays it out: it opens with CR LF before the first delimiter.
std::string multipart_body(const std::vector<Part>& parts) {
  // The CR LF in front of a delimiter belongs to the delimiter, not to the data before it. A part
  // with data "x" is therefore sent as "x\r\n--Zq3x...", and the receiver must store one byte, not
  // three. An empty list gives just the closing delimiter.
  std::string body;
  for (const auto& p : parts) {
    body += std::string("\r\n--") + k_boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.data;
  }
  return body + "\r\n--" + k_boundary + "--\r\n";
}

std::string multipart_type() { return std::string("multipart/form-data; boundary=") + k_boundary; }

httplib::Headers bearer(const std::string& token = k_token) { return {{"Authorization", "Bearer " + token}}; }

// Send `body` with chunked transfer coding, as cvk streams its uploads.
httplib::Result post_chunked(httplib::Client& cli, const std::string& path, const std::string& body,
                             const std::string& type, const httplib::Headers& headers = bearer()) {
  // httplib calls the provider again with the number of bytes written so far. A body of 2000 bytes
  // goes out as 977, 977 and 46 bytes.
  return cli.Post(
      path.c_str(), headers,
      [body](std::size_t offset, httplib::DataSink& sink) {
        // Odd piece sizes so that delimiters straddle the pieces.
        if (offset < body.size()) sink.write(body.data() + offset, std::min<std::size_t>(977, body.size() - offset));
        // Ends the body in the same call that writes the last piece: at offset 1954 of 2000, 1954
        // + 977 reaches the end. An empty body satisfies this at offset 0, so nothing is written
        // and just the final chunk is sent.
        if (offset + 977 >= body.size()) sink.done();
        return true;
      },
      type.c_str());
}

// Connect to the server and send `bytes`. With `Then::hang_up` the connection is closed right away (the
// server sees the body end early); with `Then::read_reply` one reply is read (head and announced body).
enum class Then { hang_up, read_reply };

// Loops because send may take just part of the bytes. An error ends the loop without a report: the
// server may answer and close before it has read everything, and the caller judges the reply, not
// the sending.
void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE,
    // whatever the process's signal setting is.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

// One reply (head and announced body) read from `fd`, or what came before the connection ended.
std::string read_reply(int fd) {
  // Collects bytes until the head is complete and the announced body has arrived, checking again
  // after each recv. It must not wait for the connection to end, since a server that keeps
  // connections alive leaves it open.
  std::string reply;
  for (;;) {
    auto end = reply.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto at = reply.find("Content-Length: ");
      // The comparison covers two cases: a reply without the field gives npos, which is not below
      // end, and a match inside the body lies beyond end. Both count as length 0, so the reply is
      // complete at the end of its head.
      std::size_t length = at < end ? std::stoul(reply.substr(at + 16)) : 0;
      // The 4 is the blank line's "\r\n\r\n". With the head ending at offset 80 and a length of
      // 12, the reply is complete at 96 bytes.
      if (reply.size() >= end + 4 + length) break;
    }
    pollfd p{fd, POLLIN, 0};
    // Ten seconds without a byte ends the read, and the partial reply is returned so that the
    // failing expectation can print it.
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

std::string raw_exchange(int port, const std::string& bytes, Then then) {
  Fd conn = connect_to_loopback(port);
  if (!conn) return "connect failed";
  send_all(conn.get(), bytes);
  return then == Then::read_reply ? read_reply(conn.get()) : std::string();
}

// Two digits make a byte: "0aff" gives 10 and 255. An odd digit at the end is dropped, and
// std::stoi throws when a pair does not start with a hexadecimal digit, so tests check the length
// and the digits of a signature on their own.
std::vector<unsigned char> from_hex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Verify an r||s hexadecimal signature over `message` with the Base64 DER SubjectPublicKeyInfo `pubkey`.
bool verify_signature(const std::string& pubkey_b64, const std::string& message, const std::string& rs_hex) {
  // Base64 decodes to three bytes for every four characters, so a buffer as long as the text is
  // large enough.
  std::vector<unsigned char> der(pubkey_b64.size());
  int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(pubkey_b64.data()),
                          static_cast<int>(pubkey_b64.size()));
  if (n <= 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes; the DER length says where the key ends.
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, n);
  // 128 digits are 64 bytes, 32 for r and 32 for s. The check must come before the halves are read
  // below. EVP_PKEY_free accepts null, so one exit serves both failures.
  if (key == nullptr || rs_hex.size() != 128) {
    EVP_PKEY_free(key);
    return false;
  }
  auto rs = from_hex(rs_hex);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers; ECDSA_SIG_free releases them later, and
  // freeing them here as well would be a double free.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* sig_der = nullptr;
  // OpenSSL verifies ECDSA signatures in DER form, so the raw r and s are encoded first. Because
  // sig_der is null, i2d_ECDSA_SIG allocates the buffer, which is why OPENSSL_free releases it
  // below.
  int sig_len = i2d_ECDSA_SIG(sig, &sig_der);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The message goes in unhashed: EVP_DigestVerify applies SHA-256 itself. Only a return of 1
  // means a valid signature; 0 and negative values both count as not verified.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig_der, static_cast<std::size_t>(sig_len),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(sig_der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  return ok;
}

// Reads one string member by text search, without a JSON parser. It needs compact output with no
// space after the colon. A missing key and an empty value both give an empty string, so callers
// check the result before they use it.
std::string json_member(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return {};
  // Skips the two quotes around the key, the colon and the opening quote: for "url" that is 3 + 4
  // = 7 characters.
  at += key.size() + 4;
  std::string out;
  for (std::size_t i = at; i < json.size() && json[i] != '"'; ++i) {
    if (json[i] == '\\' && i + 1 < json.size()) {
      ++i;
      // The escape for a line feed becomes a real one, which PEM text needs in order to parse. Any
      // other escaped character stands for itself, so an escaped slash or quote loses just its
      // backslash.
      out.push_back(json[i] == 'n' ? '\n' : json[i]);
    } else {
      out.push_back(json[i]);
    }
  }
  return out;
}

// Counts direct children, files and folders alike, without descending. A directory that does not
// exist gives 0, so a count of 0 proves that nothing was stored but not that the directory is
// there.
std::size_t count_entries(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Whether the server's log holds `text` at least `count` times within a few seconds.
bool wait_for_log_count(const DevServerProcess& server, const std::string& text, std::size_t count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::string log = server.log();
    std::size_t found = 0;
    // The search resumes behind each hit, so overlapping matches count once. The whole log is
    // counted anew on every pass; a caller that waits for several events in turn must therefore
    // ask for a running total, not for one more.
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
      ++found;
    if (found >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Gives each test its own server process on an empty data directory and an httplib client pointed
// at it. Tests may look into data() on disk while the server runs, and restart() keeps that
// directory so that persistence can be tested.
class DevServer : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip here leaves server and client null. GoogleTest still calls TearDown afterwards, which
    // is why that method checks server first.
    if (devserver_binary().empty()) GTEST_SKIP() << "cvk-devserver is not built";
    // A request refused from its head is answered at once and the connection closed, while the test's
    // client may still be writing the body: that write must fail with EPIPE, not end the test process.
    m_previous_sigpipe = std::signal(SIGPIPE, SIG_IGN);
    server = std::make_unique<DevServerProcess>(data(), k_token);
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    // Longer than httplib's default, so that a slow machine or a sanitizer build is not taken for
    // a server that gives no answer.
    client->set_read_timeout(20, 0);
  }
  // The server ends cleanly on SIGTERM: no crash, and under the sanitizers no leak or error report.
  void TearDown() override {
    if (server) {
      EXPECT_EQ(server->stop(), 0) << server->log();
    }
    // Signal handlers belong to the whole test process, so the earlier one is put back for the
    // tests that follow. After a skip the member still holds SIG_DFL, its initial value.
    std::signal(SIGPIPE, m_previous_sigpipe);
  }
  fs::path data() const { return box.root() / "data"; }
  void (*m_previous_sigpipe)(int) = SIG_DFL;
  // Starts a new process on the same data directory with the same token; extra adds command-line
  // options. ASSERT_EQ leaves just this method on failure, so the calling test goes on with the
  // stopped server.
  void restart(const std::vector<std::string>& extra = {}) {
    // The old server must have ended before the new one is built: make_unique runs before the
    // assignment destroys the old object, and a second server on a directory in use is refused.
    ASSERT_EQ(server->stop(), 0);
    server = std::make_unique<DevServerProcess>(data(), k_token, extra);
    // A client keeps the port it was made with, so it is replaced along with the server.
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_read_timeout(20, 0);
  }
  // The server still answers a plain request.
  void expect_alive() {
    auto res = client->Get("/tokens/ota_signing_pubkey", bearer());
    ASSERT_TRUE(res) << "server no longer answers";
    EXPECT_EQ(res->status, 200);
  }
  // The .incoming folder must exist when this runs: with it alone the count is 1 - 1 = 0, while a
  // missing files folder would make the unsigned result wrap around.
  std::size_t stored_payloads() const { return count_entries(data() / "files") - 1; } // less .incoming

  Sandbox box;
  std::unique_ptr<DevServerProcess> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(DevServer, RefusesMissingOrWrongToken) {
  struct Endpoint {
    const char* method;
    const char* path;
  };
  const Endpoint endpoints[] = {
      {"POST", "/ota_files"},
      {"POST", "/releases"},
      {"GET", "/releases/latest_manifest"},
      {"GET", "/tokens/ota_signing_pubkey"},
      {"POST", "/tokens/ota_signing_pubkey"},
      {"POST", "/tokens/ota_sign"},
      {"POST", "/device_enrollment_tokens"},
      {"POST", "/devices"},
  };
  const std::pair<const char*, httplib::Headers> credentials[] = {
      {"no header", {}},
      {"wrong token", bearer("wrong")},
      {"token with a suffix", bearer(std::string(k_token) + "x")},
      {"token prefix", bearer(std::string(k_token).substr(0, 5))},
      {"basic scheme", {{"Authorization", std::string("Basic ") + k_token}}},
  };
  std::string body = multipart_body({{"file", "a.bin", "x"}});
  for (const auto& e : endpoints) {
    for (const auto& [what, headers] : credentials) {
      SCOPED_TRACE(std::string(e.method) + " " + e.path + " with " + what);
      auto res = std::string(e.method) == "GET" ? client->Get(e.path, headers)
                                                : client->Post(e.path, headers, body, multipart_type().c_str());
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401);
      EXPECT_FALSE(res->body.empty());
    }
    // The right token is still taken after the wrong ones (and clears their record, so that the next
    // endpoint's wrong tokens are not held back by these).
    expect_alive();
  }
  EXPECT_EQ(stored_payloads(), 0u);
  EXPECT_FALSE(fs::exists(data() / "signing/ota_signing_key.pem"));
}

TEST_F(DevServer, UploadedPayloadIsServedBackByteForByte) {
  // Random bytes with delimiter look-alikes planted inside, in a size that crosses the reader's pieces.
  std::mt19937 rng(7);
  std::string payload(300000, '\0');
  for (auto& c : payload)
    c = static_cast<char>(rng());
  std::string fake = std::string("\r\n--") + k_boundary;
  // Everything but the last character of the 20-byte delimiter, so 19 bytes match and the next one
  // decides. A parser that settles for a shorter match ends the file at offset 1000.
  payload.replace(1000, fake.size() - 1, fake.substr(0, fake.size() - 1));
  payload.replace(5000, 6, "\r\n--Zq");
  // The payload ends in "\r\n-" and the true delimiter follows at once, giving
  // "\r\n-\r\n--Zq3x...". After the false start fails, a parser must take up the match again at
  // the second CR and keep the first three bytes as data.
  payload.replace(payload.size() - 3, 3, "\r\n-");

  const std::pair<const char*, bool> ways[] = {{"chunked", true}, {"with length", false}};
  for (const auto& [way, chunked] : ways) {
    SCOPED_TRACE(way);
    std::string body = multipart_body({{"file", "app image.bin.corvanezstd", payload}});
    auto res = chunked ? post_chunked(*client, "/ota_files?tags=a%20b&tags=x", body, multipart_type())
                       : client->Post("/ota_files?tags=x", bearer(), body, multipart_type().c_str());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    std::string url = json_member(res->body, "url");
    // The reply holds an absolute URL. The prefix is checked first because the download below
    // strips exactly the server's address from it.
    ASSERT_EQ(url.rfind(server->url() + "/files/", 0), 0u) << res->body;
    EXPECT_TRUE(url.ends_with("/app%20image.bin.corvanezstd")) << url;
    // Devices download without the project token.
    auto got = client->Get(url.substr(server->url().size()).c_str());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print 300000 random bytes on a mismatch.
    EXPECT_TRUE(got->body == payload) << "served " << got->body.size() << " bytes";
  }
  // The same content under the same name was uploaded twice and counts as two payloads: uploads
  // are not merged.
  EXPECT_EQ(stored_payloads(), 2u);
  EXPECT_EQ(count_entries(data() / "files/.incoming"), 0u);
  auto missing = client->Get("/files/0123456789abcdef0123456789abcdef/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// Follows one tag set through two releases and a restart. Tags form a set: "b, a", "a, b" and "a,
// b, a" name the same one, while no tags and "a" alone are different sets that must stay without a
// release.
TEST_F(DevServer, ReleasesPerTagSetWithHistoryThatSurvivesRestart) {
  auto latest = [&](const char* query) {
    return client->Get((std::string("/releases/latest_manifest") + query).c_str(), bearer());
  };
  auto before = latest("?tags=a&tags=b");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 404);

  std::string first = manifest_text(2, "first");
  auto res = post_chunked(*client, "/releases?tags=b&tags=a",
                          multipart_body({{"release_manifest", "manifest.json", first}}), multipart_type());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;

  std::string second = manifest_text(3, "second");
  // The backup's version, 4, is higher than the new release's 3. A server that picked the latest
  // manifest by version number, or by which part came last in its storage, would return the wrong
  // one.
  std::string backup = manifest_text(4, "first");
  // The client writes the backup's part first.
  res = post_chunked(*client, "/releases?tags=a&tags=b&tags=a",
                     multipart_body({{"backup_manifest", "current-manifest-1.json", backup},
                                     {"release_manifest", "manifest.json", second}}),
                     multipart_type());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;

  for (const char* query : {"?tags=a&tags=b", "?tags=b&tags=a"}) {
    auto got = latest(query);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    // Exact text, not equal JSON: the served manifest must keep the spacing it was uploaded with.
    EXPECT_EQ(got->body, second) << query;
  }
  for (const char* other : {"", "?tags=a"}) {
    auto got = latest(other);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 404) << other;
  }
  restart();
  auto again = latest("?tags=b&tags=a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, second);

  // The history keeps both releases and the backup, in order.
  fs::path set_dir;
  // Keeps the last entry found, which identifies the folder because a single tag set has been
  // released so far.
  for (const auto& entry : fs::directory_iterator(data() / "releases"))
    set_dir = entry.path();
  ASSERT_FALSE(set_dir.empty());
  // Written sorted and without the repeated "a", whichever order the requests used.
  EXPECT_EQ(box.read(set_dir / "tags.json"), "[\"a\",\"b\"]\n");
  EXPECT_EQ(box.read(set_dir / "0000000001/release_manifest.json"), first);
  EXPECT_EQ(box.read(set_dir / "0000000002/release_manifest.json"), second);
  EXPECT_EQ(box.read(set_dir / "0000000002/backup_manifest.json"), backup);
  EXPECT_FALSE(fs::exists(set_dir / "0000000001/backup_manifest.json"));
}

// Every case must be refused as a whole. In "bad backup" the release part is valid on its own, and
// the 404 at the end shows that it was not stored either.
TEST_F(DevServer, RefusesManifestsThatDoNotRead) {
  const std::pair<const char*, std::vector<Part>> cases[] = {
      {"not JSON", {{"release_manifest", "manifest.json", "not json"}}},
      {"missing files",
       {{"release_manifest", "manifest.json",
         "{\"id\":\"\",\"ts\":\"1.0\",\"version\":1,\"name\":\"n\",\"signature\":\"\"}"}}},
      {"bad backup", {{"backup_manifest", "b.json", "{}"}, {"release_manifest", "manifest.json", manifest_text(1)}}},
      {"backup only", {{"backup_manifest", "b.json", manifest_text(1)}}},
      {"release twice",
       {{"release_manifest", "a.json", manifest_text(1)}, {"release_manifest", "b.json", manifest_text(1)}}},
      {"other field", {{"manifest", "a.json", manifest_text(1)}}},
  };
  for (const auto& [what, parts] : cases) {
    auto res = client->Post("/releases", bearer(), multipart_body(parts), multipart_type().c_str());
    ASSERT_TRUE(res) << what;
    EXPECT_EQ(res->status, 400) << what << ": " << res->body;
  }
  // The uploads carried no tags, so this asks for the same empty set that they would have filled.
  auto latest = client->Get("/releases/latest_manifest", bearer());
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->status, 404);
}

// Walks the life of the signing key: none yet, created, used, asked for again, and read back after
// a restart. The signature is checked with OpenSSL directly rather than with the project's own
// signing code, so an error shared by signer and verifier cannot hide.
TEST_F(DevServer, RemoteKeyAndSignatureVerifyWithOpenSSL) {
  auto empty = client->Get("/tokens/ota_signing_pubkey", bearer());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  // No key is an ordinary state here, shown by status 200 and an empty body, while asking for a
  // signature in that state is a conflict, 409.
  EXPECT_EQ(empty->body, "");
  auto early = client->Post("/tokens/ota_sign", bearer(), "text", "");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 409);

  auto created = client->Post("/tokens/ota_signing_pubkey", bearer(), "", "");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 200);
  auto key = client->Get("/tokens/ota_signing_pubkey", bearer());
  ASSERT_TRUE(key);
  std::string pubkey = key->body;
  ASSERT_FALSE(pubkey.empty());
  // The key is printed and stored as one line, so Base64 with line breaks, as PEM has it, would
  // not do.
  EXPECT_EQ(pubkey.find('\n'), std::string::npos);
  // A second generation request keeps the key that devices already trust.
  client->Post("/tokens/ota_signing_pubkey", bearer(), "", "");

  std::string message = "{\"comment\":null,\"id\":\"01\",\"files\":[]}";
  auto signed_reply = client->Post("/tokens/ota_sign", bearer(), message, "");
  ASSERT_TRUE(signed_reply);
  ASSERT_EQ(signed_reply->status, 200);
  std::string signature = json_member(signed_reply->body, "signature");
  ASSERT_EQ(signature.size(), 128u) << signed_reply->body;
  EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(verify_signature(pubkey, message, signature));
  std::string changed = message;
  // Flips the lowest bit of the second "m" in "comment", turning it into "l". The changed text is
  // still well formed, so just the signature check can tell it apart.
  changed[5] ^= 1;
  EXPECT_FALSE(verify_signature(pubkey, changed, signature));
  std::string flipped = signature;
  // Changes one digit of r to a different digit that is still hexadecimal, so the failure comes
  // from the mathematics and not from decoding.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  EXPECT_FALSE(verify_signature(pubkey, message, flipped));

  restart();
  auto after = client->Get("/tokens/ota_signing_pubkey", bearer());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, pubkey);
}

TEST_F(DevServer, EnrollmentTokensAndDeviceCertificates) {
  // An empty filename makes this a text field, which is the form the token endpoint expects.
  auto token = post_chunked(*client, "/device_enrollment_tokens",
                            multipart_body({{"name", "", "new_device_enrollment_token_from_cvk"}}), multipart_type());
  ASSERT_TRUE(token);
  ASSERT_EQ(token->status, 200) << token->body;
  std::string key = json_member(token->body, "key");
  EXPECT_EQ(key.size(), 64u);
  auto no_name = client->Post("/device_enrollment_tokens", bearer(), multipart_body({{"other", "", "x"}}),
                              multipart_type().c_str());
  ASSERT_TRUE(no_name);
  EXPECT_EQ(no_name->status, 400);

  // Form encoding: "+" is a space and "%26" an ampersand, so the label must be stored as "my
  // device&co". An ampersand decoded before the fields are split would cut the label short.
  auto reg = client->Post("/devices", bearer(), "label=my+device%26co", "application/x-www-form-urlencoded");
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 200) << reg->body;
  std::string id = json_member(reg->body, "id");
  std::string cert_pem = json_member(reg->body, "device_certificate_pem");
  std::string key_pem = json_member(reg->body, "device_private_key_pem");
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(json_member(reg->body, "device_token").size(), 64u);
  EXPECT_TRUE(box.read(data() / "devices" / id / "device.json").find("\"label\":\"my device&co\"") !=
              std::string::npos);

  // The certificate carries the device key, names the device and is signed by the CA in the data directory.
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  std::string ca_pem = box.read(data() / "ca/ca_cert.pem");
  BIO* ca_bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* device_key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  X509* ca = PEM_read_bio_X509(ca_bio, nullptr, nullptr, nullptr);
  ASSERT_TRUE(cert && device_key && ca);
  // Shows that the returned private key matches the public key in the certificate; the CA's
  // signature alone would not prove that.
  EXPECT_EQ(X509_check_private_key(cert, device_key), 1);
  // A borrowed pointer into ca: it is not freed separately and must not be used after
  // X509_free(ca).
  EVP_PKEY* ca_key = X509_get0_pubkey(ca);
  EXPECT_EQ(X509_verify(cert, ca_key), 1);
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), id);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(device_key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  BIO_free(ca_bio);

  // An empty form, a missing label, a repeated one, a broken percent escape, one that decodes to a
  // line feed, and a wrong content type. Any 4xx status will do, because the cases may be refused
  // for different reasons.
  const std::pair<const char*, const char*> bad_forms[] = {
      {"", "application/x-www-form-urlencoded"},
      {"name=x", "application/x-www-form-urlencoded"},
      {"label=a&label=b", "application/x-www-form-urlencoded"},
      {"label=%G1", "application/x-www-form-urlencoded"},
      {"label=%0a", "application/x-www-form-urlencoded"},
      {"label=ok", "text/plain"},
  };
  for (const auto& [body, type] : bad_forms) {
    auto res = client->Post("/devices", bearer(), body, type);
    ASSERT_TRUE(res);
    EXPECT_GE(res->status, 400) << body;
    EXPECT_LT(res->status, 500) << body;
  }
}

// Each body breaks one rule of the multipart format or of the upload endpoint. It is sent once
// with a length and once chunked, since the two take different ways into the server, and both must
// end in 400 with an explanation.
TEST_F(DevServer, SurvivesMalformedMultipartBodies) {
  const std::string b = k_boundary;
  // A part that is complete up to its data. The cases that append to it reach the point where the
  // upload is already being received, so they also test that a started file is removed.
  const std::string file_head =
      "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n";
  struct Case {
    const char* what;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {"no boundary parameter", "multipart/form-data", multipart_body({{"file", "a", "x"}})},
      {"not multipart", "application/octet-stream", "x"},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(80, 'a'), "x"},
      {"no delimiter at all", multipart_type(), std::string(100000, 'x')},
      {"headers never end", multipart_type(),
       "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"file\"" + std::string(40000, 'h')},
      {"no closing delimiter", multipart_type(), file_head + "data"},
      {"closing delimiter cut", multipart_type(), file_head + "data\r\n--" + b.substr(0, 4)},
      {"part without a name", multipart_type(),
       "\r\n--" + b + "\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nx\r\n--" + b + "--"},
      {"part without disposition", multipart_type(),
       "\r\n--" + b + "\r\nContent-Type: text/plain\r\n\r\nx\r\n--" + b + "--"},
      {"header line without colon", multipart_type(), "\r\n--" + b + "\r\nbogus\r\n\r\nx\r\n--" + b + "--"},
      {"unterminated quote", multipart_type(),
       "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"file\r\n\r\nx\r\n--" + b + "--"},
      {"garbage after delimiter", multipart_type(), "\r\n--" + b + "xx\r\n\r\n--" + b + "--"},
      {"unexpected field", multipart_type(), multipart_body({{"payload", "a", "x"}})},
      {"two file parts", multipart_type(), multipart_body({{"file", "a", "x"}, {"file", "b", "y"}})},
      {"file name with a slash", multipart_type(), multipart_body({{"file", "../a", "x"}})},
      {"file name dot-dot", multipart_type(), multipart_body({{"file", "..", "x"}})},
      {"no parts", multipart_type(), "\r\n--" + b + "--\r\n"},
      {"empty body", multipart_type(), ""},
      {"too many parts", multipart_type(), multipart_body(std::vector<Part>(20, Part{"x", "", "y"}))},
  };
  for (const auto& c : cases) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (chunked ? " (chunked)" : ""));
      auto res = chunked ? post_chunked(*client, "/ota_files", c.body, c.type)
                         : client->Post("/ota_files", bearer(), c.body, c.type.c_str());
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 400) << res->body;
      EXPECT_FALSE(res->body.empty());
    }
  }
  expect_alive();
  EXPECT_EQ(stored_payloads(), 0u);
  // Counted after all cases together: a single forgotten temporary file from any of them shows
  // here.
  EXPECT_EQ(count_entries(data() / "files/.incoming"), 0u);
}

// Speaks HTTP over a bare socket because a client library would not send a request that
// contradicts its own framing. Each case closes the connection while the server still expects
// more.
TEST_F(DevServer, TruncatedUploadsLeaveNothingBehind) {
  std::string body = multipart_body({{"file", "big.bin", std::string(50000, 'p')}});
  // Stops before the blank line, so that each case can add its own framing header and then end the
  // head.
  std::string head = "POST /ota_files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(k_token) +
                     "\r\nContent-Type: " + multipart_type() + "\r\n";
  // Chunk sizes are hexadecimal: "10000" announces 65536 bytes, of which 30000 follow, and "100"
  // announces the 256 bytes that do follow, but without the closing zero chunk. "zz" is no number
  // at all.
  const std::pair<const char*, std::string> cases[] = {
      {"short of its length",
       head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 20000)},
      {"length far beyond", head + "Content-Length: 99999999999\r\n\r\n" + body},
      {"chunk cut short", head + "Transfer-Encoding: chunked\r\n\r\n10000\r\n" + body.substr(0, 30000)},
      {"no final chunk", head + "Transfer-Encoding: chunked\r\n\r\n100\r\n" + body.substr(0, 256) + "\r\n"},
      {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + body},
  };
  std::size_t ended = 0;
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    raw_exchange(server->port(), bytes, Then::hang_up);
    // The server logs the end of a request that got no answer once it has let go of what the request held,
    // the upload file among it: wait for that line, not for the folder to look empty.
    ++ended;
    EXPECT_TRUE(wait_for_log_count(*server, " ended without an answer", ended)) << server->log();
    expect_alive();
  }
  EXPECT_EQ(count_entries(data() / "files/.incoming"), 0u);
  EXPECT_EQ(stored_payloads(), 0u);
}

// A client that sends several requests over one connection (as a pool of transfers does) keeps it: neither a
// bodiless request nor an upload makes the server close it.
TEST_F(DevServer, KeepsConnectionsAlive) {
  Fd conn = connect_to_loopback(server->port());
  ASSERT_TRUE(conn);
  const std::string auth = std::string("Authorization: Bearer ") + k_token + "\r\n";
  const std::string get = "GET /releases/latest_manifest HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
  const std::string body = multipart_body({{"file", "a.bin", "payload"}});
  const std::string upload = "POST /ota_files HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                             "Content-Type: " + multipart_type() +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (const std::string& request : {get, upload, get}) {
    send_all(conn.get(), request);
    std::string reply = read_reply(conn.get());
    SCOPED_TRACE(request.substr(0, request.find('\r')));
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 ")) << reply;
    EXPECT_EQ(reply.find("Connection: close"), std::string::npos) << reply;
  }
}

TEST_F(DevServer, RefusesBadTagsAndUnexpectedBodies) {
  for (const char* query : {"?tags=", "?tags", "?tag=a", "?tags=a&x=1", "?tags=%FF", "?tags=a%0Ab", "?tags=a%00"}) {
    auto res = client->Get((std::string("/releases/latest_manifest") + query).c_str(), bearer());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << query;
  }
  std::string many = "/releases/latest_manifest?tags=0";
  for (int i = 1; i < 40; ++i)
    many += "&tags=" + std::to_string(i);
  auto res = client->Get(many.c_str(), bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);

  // A body where none belongs is refused before it is read: the announced 10 GiB never arrive.
  std::string reply = raw_exchange(
      server->port(),
      "GET /releases/latest_manifest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10737418240\r\n\r\nabc",
      Then::read_reply);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
  reply = raw_exchange(server->port(),
                       "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n",
                       Then::read_reply);
  EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << reply;
  // A POST without Content-Length or Transfer-Encoding has an empty body (cvk asks for a key pair so):
  // answered at once, not when the connection times out.
  reply = raw_exchange(server->port(),
                       "POST /tokens/ota_signing_pubkey HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           std::string(k_token) + "\r\n\r\n",
                       Then::read_reply);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  expect_alive();
}

// A manifest part and a body to sign are held in memory, up to --max-manifest-bytes each (by default 256 MiB,
// about a million entries, so that a large tree can be released and signed); beyond it the answer is 413.
TEST_F(DevServer, ManifestLimitIsEnforced) {
  const std::string manifest = manifest_text(1);
  restart({"--max-manifest-bytes", std::to_string(manifest.size())});
  ASSERT_EQ(client->Post("/tokens/ota_signing_pubkey", bearer(), "", "")->status, 200);
  auto at_limit = client->Post("/tokens/ota_sign", bearer(), std::string(manifest.size(), 'm'), "");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);
  auto over = client->Post("/tokens/ota_sign", bearer(), std::string(manifest.size() + 1, 'm'), "");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "request body larger than " + std::to_string(manifest.size()) + " bytes\n");

  auto stored = client->Post("/releases", bearer(), multipart_body({{"release_manifest", "manifest.json", manifest}}),
                             multipart_type().c_str());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200) << stored->body;
  auto refused = client->Post(
      "/releases", bearer(),
      multipart_body({{"release_manifest", "manifest.json", manifest}, {"backup_manifest", "b.json", manifest + " "}}),
      multipart_type().c_str());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, "manifest larger than " + std::to_string(manifest.size()) + " bytes\n");
  expect_alive();

  // The default and the lower bound, as the help tells them.
  ASSERT_EQ(server->stop(), 0);
  Sandbox scratch;
  RunResult help = run_program(scratch, {devserver_binary().string(), "--help"});
  EXPECT_NE(help.out.find("--max-manifest-bytes UINT:POSITIVE=268435456"), std::string::npos) << help.out;
  RunResult zero = run_program(scratch, {devserver_binary().string(), "--data-dir", (scratch.root() / "d").string(),
                                         "--max-manifest-bytes", "0"});
  EXPECT_EQ(zero.exit_code, 2) << zero.err;
  EXPECT_NE(zero.err.find("--max-manifest-bytes"), std::string::npos) << zero.err;
  server = std::make_unique<DevServerProcess>(data(), k_token);
}

TEST_F(DevServer, UploadLimitIsEnforced) {
  restart({"--max-upload-bytes", "1000"});
  auto small = client->Post("/ota_files", bearer(), multipart_body({{"file", "s.bin", std::string(1000, 's')}}),
                            multipart_type().c_str());
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  // Within the part of a refused body that is read and dropped before the answer, and far beyond it: the
  // server used to close the connection without an answer there, and the client saw a broken pipe.
  for (std::size_t size : {std::size_t{5000}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    auto big = post_chunked(*client, "/ota_files", multipart_body({{"file", "b.bin", std::string(size, 'b')}}),
                            multipart_type());
    ASSERT_TRUE(big) << httplib::to_string(big.error());
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->body, "payload larger than 1000 bytes\n");
  }
  EXPECT_EQ(stored_payloads(), 1u);
  EXPECT_EQ(count_entries(data() / "files/.incoming"), 0u);
  expect_alive();
}

// What one GET brought back on a connection of its own: the status (0 without an answer) and when it came.
struct TimedReply {
  int status = 0;
  std::chrono::steady_clock::time_point at;
};
TimedReply timed_get(int port, const std::string& path, const httplib::Headers& headers) {
  httplib::Client own("127.0.0.1", port);
  own.set_read_timeout(30, 0);
  auto res = own.Get(path.c_str(), headers);
  return {res ? res->status : 0, std::chrono::steady_clock::now()};
}

// A wrong token makes the next check of a token from the same address wait, longer after each one, and the
// checks go one at a time however many connections they come on; the server used to answer thousands of
// wrong tokens a second. The wait holds no thread: requests without a token are answered meanwhile, even
// with more requests waiting than the server has threads, and the server stops cleanly while they wait.
TEST_F(DevServer, WrongTokensWaitLongerEachTimeAndHoldUpNothingElse) {
  using std::chrono::milliseconds;
  const std::string path = "/releases/latest_manifest";
  auto since = [](std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
    return std::chrono::duration_cast<milliseconds>(end - start);
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(timed_get(server->port(), path, bearer("wrong-0")).status, 401);
  // Three at once after the first: checked one after another, 25, 50 and 100 ms apart (a lower bound only:
  // a loaded machine makes them later, never sooner). The 25 ms began when the server settled the first token,
  // before this clock starts, so what it can show is the 50 and 100 ms after the first of the three.
  start = std::chrono::steady_clock::now();
  std::vector<std::future<TimedReply>> parallel;
  for (int i = 1; i <= 3; ++i)
    parallel.push_back(
        std::async(std::launch::async, timed_get, server->port(), path, bearer("wrong-" + std::to_string(i))));
  auto last = start;
  for (auto& reply : parallel) {
    TimedReply r = reply.get();
    EXPECT_EQ(r.status, 401);
    last = std::max(last, r.at);
  }
  EXPECT_GE(since(start, last), milliseconds(150));
  // On one connection, the waits go on doubling: 200 ms, then 400 ms.
  for (int wait : {200, 400}) {
    start = std::chrono::steady_clock::now();
    auto res = client->Get(path.c_str(), bearer("wrong"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_GE(since(start, std::chrono::steady_clock::now()), milliseconds(wait - 10));
  }
  // Six wrong tokens: the next check waits 800 ms. Twenty requests with the right token wait for it, more than
  // the server has threads; a request that needs no token is answered meanwhile.
  std::atomic<int> answered{0};
  std::vector<std::thread> waiting;
  // The port is read here: a thread that starts late must not look for a server that the test has stopped.
  const int port = server->port();
  for (int i = 0; i < 20; ++i)
    waiting.emplace_back([&] {
      if (timed_get(port, path, bearer()).status != 0) ++answered;
    });
  auto free_request = timed_get(server->port(), "/files/00000000000000000000000000000000/x.bin", {});
  EXPECT_EQ(free_request.status, 404);
  EXPECT_EQ(answered.load(), 0) << "a request without a token waited behind the token checks";
  // Stopped while they wait, the server ends cleanly: each waiting request is let go (answered 503) first.
  EXPECT_EQ(server->stop(), 0) << server->log();
  server.reset();
  for (auto& t : waiting)
    t.join();
}

// The server answers only for this machine's names and addresses and the host of its --public-url: a page
// of another site whose name was made to lead to 127.0.0.1 (DNS rebinding) cannot reach it.
TEST_F(DevServer, RefusesHostsThatAreNotItsOwn) {
  restart({"--public-url", "https://Devserver.Example:8443/base"});
  const std::string port = std::to_string(server->port());
  const std::pair<std::string, bool> hosts[] = {
      {"127.0.0.1:" + port, true},
      {"127.0.0.1", true},
      {"127.1.2.3:" + port, true},
      {"localhost:" + port, true},
      {"LOCALHOST.:" + port, true},
      {"app.localhost:" + port, true},
      {"[::1]:" + port, true},
      {"devserver.example:8443", true},
      {"rebind.evil.example:" + port, false},
      {"127.0.0.1.nip.io:" + port, false},
      {"localhost.evil.example", false},
      {"evil.example@127.0.0.1", false},
      {"[::1", false},
      {"127.0.0.1:80:80", false},
      {"", true}, // no Host at all (HTTP/1.0 below): no browser sends that
  };
  for (const auto& [host, served] : hosts) {
    for (const char* path : {"/tokens/ota_signing_pubkey", "/"}) {
      SCOPED_TRACE(host + " " + path);
      std::string head = host.empty() ? std::string("GET ") + path + " HTTP/1.0\r\n"
                                      : std::string("GET ") + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
      std::string reply =
          raw_exchange(server->port(), head + "Authorization: Bearer " + k_token + "\r\nConnection: close\r\n\r\n",
                       Then::read_reply);
      if (served) {
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200") || reply.starts_with("HTTP/1.0 200")) << reply.substr(0, 300);
      } else {
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 421")) << reply.substr(0, 300);
        EXPECT_NE(reply.find("not for " + debug_quoted(host)), std::string::npos) << reply;
      }
    }
  }
  // Which host a request is for must not depend on who reads it: an HTTP/1.1 request names exactly one (a
  // proxy in front could route by one Host field, the server answer by another).
  const std::pair<const char*, const char*> heads[] = {
      {"GET / HTTP/1.1\r\n", "an HTTP/1.1 request needs a Host header"},
      {"GET / HTTP/1.1\r\nHost: \r\n", "an HTTP/1.1 request needs a Host header"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: rebind.evil.example\r\n", "more than one Host header"},
      {"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nhost: 127.0.0.1\r\n", "more than one Host header"},
  };
  for (const auto& [head, reason] : heads) {
    SCOPED_TRACE(head);
    std::string reply = raw_exchange(
        server->port(), head + ("Authorization: Bearer " + std::string(k_token) + "\r\nConnection: close\r\n\r\n"),
        Then::read_reply);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply.substr(0, 300);
    EXPECT_NE(reply.find(reason), std::string::npos) << reply;
  }
}

// The request log shows what clients send as every message of the server shows outside text: no control
// character (C0, DEL or C1) and no byte outside UTF-8 reaches the terminal, percent-encoded or not.
TEST_F(DevServer, RequestLogEscapesWhatClientsSend) {
  const std::pair<std::string, std::string> paths[] = {
      {"/a\x1b[2J\x9b"
       "2J",
       "GET /a\\u{1b}[2J\xef\xbf\xbd"
       "2J 404"},
      {"/b%1B%5B2J%C2%9B2J%7F%FF", "GET /b\\u{1b}[2J\\u{9b}2J\\u{7f}\xef\xbf\xbd 404"},
  };
  std::size_t answered = 0;
  for (const auto& [path, line] : paths) {
    SCOPED_TRACE(line);
    raw_exchange(server->port(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                 Then::read_reply);
    EXPECT_TRUE(wait_for_log_count(*server, " 404\n", ++answered)) << server->log();
    EXPECT_NE(server->log().find(line + "\n"), std::string::npos) << server->log();
  }
  for (const char* raw : {"\x1b", "\x7f", "\xc2\x9b", "\x9b"})
    EXPECT_EQ(server->log().find(raw), std::string::npos) << server->log();
}

// A file that the server cannot use is named in what it says, as "PATH": the system's words.
TEST_F(DevServer, FailuresNameTheirFile) {
  // At start: a data directory below a regular file.
  box.write("plain", "not a directory\n");
  auto refused = run_program(box, {devserver_binary().string(), "--port", "0", "--token", k_token, "--data-dir",
                                   (box.work() / "plain/data").string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find(debug_quoted((box.work() / "plain").string()) + ": Not a directory (os error 20)"),
            std::string::npos)
      << refused.err;
  // While it runs: a file where a tag set's folder goes. The client gets a 500 without the server's paths; the
  // log says which file and why.
  box.write(data() / "releases" / sha256_hex("x\n"), "in the way\n");
  auto res = client->Post("/releases?tags=x", bearer(), multipart_body({{"release_manifest", "", manifest_text(1)}}),
                          multipart_type().c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body.find(data().string()), std::string::npos) << res->body;
  std::string wanted = "cvk-devserver: cannot store the release: " +
                       debug_quoted((data() / "releases" / sha256_hex("x\n") / "tags.json").string()) +
                       ": Not a directory (os error 20)";
  EXPECT_TRUE(wait_for_log_count(*server, wanted, 1)) << server->log();
}

// Four clients upload, download and release into the same tag set at once. The final counts show
// that no two releases took the same history number and no two uploads the same folder.
TEST_F(DevServer, ConcurrentUploadsAndReleases) {
  constexpr int k_threads = 4;
  constexpr int k_rounds = 5;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    // t is captured by value because the loop changes it while the threads run. Each thread has
    // its own client and therefore its own connection.
    threads.emplace_back([&, t] {
      httplib::Client cli("127.0.0.1", server->port());
      cli.set_read_timeout(20, 0);
      for (int r = 0; r < k_rounds; ++r) {
        // Size and letter identify the upload: thread 2 in round 3 sends 20203 times "c". A
        // payload mixed up with another thread's would differ in length, in content or in both.
        std::string payload(20000 + t * 100 + r, static_cast<char>('a' + t));
        auto up =
            post_chunked(cli, "/ota_files?tags=ci", multipart_body({{"file", "p.bin", payload}}), multipart_type());
        // Failures are counted rather than asserted: a failed round skips the increment, and the
        // main thread compares the total after the join.
        if (!up || up->status != 200) continue;
        std::string url = json_member(up->body, "url");
        auto got = cli.Get(url.substr(url.find("/files/")).c_str());
        if (!got || got->body != payload) continue;
        auto rel = post_chunked(cli, "/releases?tags=ci",
                                multipart_body({{"release_manifest", "manifest.json", manifest_text(t * 100 + r)}}),
                                multipart_type());
        if (rel && rel->status == 200) ++ok;
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(ok.load(), k_threads * k_rounds);
  fs::path set_dir;
  for (const auto& entry : fs::directory_iterator(data() / "releases"))
    set_dir = entry.path();
  // 20 releases and tags.json make 21 entries. A lost or overwritten release would give fewer, and
  // a temporary folder left behind would give more.
  EXPECT_EQ(count_entries(set_dir), static_cast<std::size_t>(k_threads * k_rounds) + 1); // + tags.json
  EXPECT_EQ(stored_payloads(), static_cast<std::size_t>(k_threads * k_rounds));
}

// The order inside the server matters here: it must claim the data directory before it clears
// leftovers, or starting it by mistake would destroy uploads of the server that is running.
TEST_F(DevServer, SecondServerOnTheSameDataDirectoryIsRefused) {
  // An upload of the running server, in progress: the refused server must not take it for a leftover.
  fs::path in_progress = data() / "files/.incoming/upload-InProg";
  box.write(in_progress, "half a payload");
  // timeout ends the second server after 20 seconds, should it start instead of refusing; the test
  // then fails on the exit code rather than hanging.
  auto second = run_program(box, {"/usr/bin/timeout", "20", devserver_binary().string(), "--port", "0", "--data-dir",
                                  data().string(), "--token", "t"});
  EXPECT_EQ(second.exit_code, 1) << second.out;
  EXPECT_NE(second.err.find("data directory " + data().string() + " is in use by another cvk-devserver"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(fs::exists(in_progress));
  expect_alive();
}

// Plants one leftover for each kind of write next to a real release, then restarts. Cleaning must
// remove the leftovers and must not touch the release.
TEST_F(DevServer, RestartRemovesWhatInterruptedWritesLeftBehind) {
  auto kept = post_chunked(*client, "/releases?tags=a",
                           multipart_body({{"release_manifest", "manifest.json", manifest_text(7)}}), multipart_type());
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->status, 200) << kept->body;
  fs::path set_dir;
  for (const auto& entry : fs::directory_iterator(data() / "releases"))
    set_dir = entry.path();
  // What a server killed in the middle of each kind of write leaves: the path to plant, and the entry
  // that the restart must remove.
  const std::pair<fs::path, fs::path> leftovers[] = {
      {data() / "files/.incoming/upload-Ab12Cd", data() / "files/.incoming/upload-Ab12Cd"},
      {data() / "files/0123456789abcdef0123456789abcdef", data() / "files/0123456789abcdef0123456789abcdef"},
      {set_dir / ".incoming-Xy12Zw/release_manifest.json", set_dir / ".incoming-Xy12Zw"},
      {set_dir / ".tags.json.tmp-Qw12Er", set_dir / ".tags.json.tmp-Qw12Er"},
      {data() / "signing/.ota_signing_key.pem.tmp-Rt56Yu", data() / "signing/.ota_signing_key.pem.tmp-Rt56Yu"},
      {data() / "devices/.incoming-Df34Gh/device.json", data() / "devices/.incoming-Df34Gh"},
  };
  for (const auto& [planted, entry] : leftovers) {
    // Tells the payload folder from the files by the length of its name, 32 characters. The
    // longest planted file name has 31, so a new leftover with a 32-character name would be
    // created as a folder by mistake.
    if (planted.filename().string().size() == 32)
      fs::create_directories(planted); // a payload folder made but never filled
    else
      box.write(planted, "partial");
  }
  restart();
  for (const auto& [planted, entry] : leftovers)
    EXPECT_FALSE(fs::exists(entry)) << entry;
  auto latest = client->Get("/releases/latest_manifest?tags=a", bearer());
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->body, manifest_text(7));
  EXPECT_EQ(count_entries(set_dir), 2u); // tags.json and the release
  EXPECT_EQ(stored_payloads(), 0u);
}

// Whether the server ended the connection (end of input or an error) within `limit`, polling in short steps.
bool closed_by_server(int fd, std::chrono::milliseconds limit) {
  // Data that arrives is read and thrown away, so an answer sent before the close does not count
  // as the close itself. The answer can come up to one poll step, 100 ms, after the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return true;
    }
  }
  return false;
}

TEST_F(DevServer, IdleAndSlowClientsHoldUpNobody) {
  // Sixteen connections that never finish their request head: half say nothing, half stop midway.
  std::vector<Fd> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(connect_to_loopback(server->port()));
    ASSERT_TRUE(idle.back());
    if (i % 2 == 1) {
      ASSERT_GT(::send(idle.back().get(), "GET /files/x HTTP/1.1\r\nHo", 25, MSG_NOSIGNAL), 0);
    }
  }
  // A normal request is answered meanwhile. The bound is generous: the server used to hold such a request
  // for as long as the idle connections lasted (a minute).
  httplib::Client quick("127.0.0.1", server->port());
  quick.set_connection_timeout(5, 0);
  quick.set_read_timeout(5, 0);
  auto res = quick.Get("/tokens/ota_signing_pubkey", bearer());
  ASSERT_TRUE(res) << "a request behind 16 idle connections got no answer";
  EXPECT_EQ(res->status, 200);

  // A client that trickles its head in, a byte every 100 ms, is cut off when the head's deadline passes
  // (a few seconds), although it never falls silent; the silent ones are cut off too.
  Fd trickle = connect_to_loopback(server->port());
  ASSERT_TRUE(trickle);
  std::string head = "GET /releases/latest_manifest HTTP/1.1\r\nX-Slow: " + std::string(400, 's');
  bool cut = false;
  for (std::size_t i = 0; i < head.size() && !cut; ++i) {
    if (::send(trickle.get(), &head[i], 1, MSG_NOSIGNAL) != 1) break;
    cut = closed_by_server(trickle.get(), std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(cut) << "a head trickled in over 40 s was still being read";
  for (const auto& fd : idle)
    EXPECT_TRUE(closed_by_server(fd.get(), std::chrono::seconds(5)));
  expect_alive();
}

// The peak resident memory of a process in KiB (VmHWM), or 0 when it cannot be read.
std::size_t peak_memory_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// Send a request head that never ends, `piece` after `piece`, up to `limit` bytes or until the server
// answers or hangs up; return what it answered.
std::string flood_head(int port, const std::string& piece, std::size_t limit) {
  Fd fd = connect_to_loopback(port);
  if (!fd) return "connect failed";
  std::string bytes = "GET /tokens/ota_signing_pubkey HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (std::size_t sent = 0; sent < limit; sent += piece.size()) {
    pollfd p{fd.get(), POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 10000) <= 0 || (p.revents & ~POLLOUT) != 0) break; // an answer, a hang-up or a stall
    bytes += piece;
    ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) break;
    bytes.erase(0, n < 0 ? 0 : static_cast<std::size_t>(n));
  }
  std::string reply;
  pollfd p{fd.get(), POLLIN, 0};
  while (reply.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buf[4096];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

TEST_F(DevServer, OversizedRequestHeadsAreAnswered431InBoundedMemory) {
  std::size_t before = peak_memory_kib(server->pid());
  ASSERT_GT(before, 0u);
  // Many small header fields in a short head.
  std::string fields = "GET /tokens/ota_signing_pubkey HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 150; ++i)
    fields += "X-Field-" + std::to_string(i) + ": x\r\n";
  std::string reply = raw_exchange(server->port(), fields + "\r\n", Then::read_reply);
  EXPECT_EQ(reply.rfind("HTTP/1.1 431", 0), 0u) << reply.substr(0, 200);
  // A head of 60 MiB of header fields; the server used to keep all of it (its memory grew past 130 MB).
  for (const char* shape : {"many fields", "one endless field"}) {
    SCOPED_TRACE(shape);
    std::string piece =
        std::string(shape) == "many fields" ? "X-Flood: " + std::string(1000, 'f') + "\r\n" : std::string(1024, 'f');
    if (std::string(shape) == "one endless field") piece.insert(0, "X-Endless: ");
    reply = flood_head(server->port(), piece, std::size_t{60} << 20);
    EXPECT_EQ(reply.rfind("HTTP/1.1 431", 0), 0u) << reply.substr(0, 200);
  }
  expect_alive();
  std::size_t after = peak_memory_kib(server->pid());
  EXPECT_LT(after, before + 32 * 1024) << "peak memory went from " << before << " KiB to " << after << " KiB";
}

// What an HTTPS GET with libcurl brought back.
struct HttpsReply {
  // Says whether the transfer worked at all. When the handshake fails, status stays 0 and code
  // tells why.
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// GET `url` with the test token, trusting only the certificates in `ca_file` (the system's when empty).
HttpsReply https_get(const std::string& url, const fs::path& ca_file) {
  Handle<CURL, curl_easy_cleanup> curl(curl_easy_init());
  Handle<curl_slist, curl_slist_free_all> headers(
      curl_slist_append(nullptr, (std::string("Authorization: Bearer ") + k_token).c_str()));
  HttpsReply reply;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  if (!ca_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
  // Ignores proxies named in the environment, so the request goes straight to the loopback
  // address.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  // libcurl hands this pointer to the write function, so reply must stay where it is until the
  // transfer is over.
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, n);
        return n;
      });
  reply.code = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// Starts three servers in turn on one data directory: a new CA, the same CA found again, and the
// same certificate given as files. Each server is stopped before the next one starts, because the
// directory admits one at a time.
TEST(DevServerTls, DevelopmentCaServesHttpsAndIsReused) {
  if (devserver_binary().empty()) GTEST_SKIP() << "cvk-devserver is not built";
  Sandbox box;
  fs::path dir = box.root() / "tls";
  fs::path ca_file = dir / "ca_cert.pem";
  std::string ca_pem, server_pem;
  {
    DevServerProcess proc(box.root() / "data", k_token, {"--tls-dev-ca", dir.string()});
    ASSERT_EQ(proc.url().rfind("https://127.0.0.1:", 0), 0u) << proc.url();
    EXPECT_NE(proc.banner().find(ca_file.string() + " (pass it to cvk in CORVANE_CA_BUNDLE)"), std::string::npos)
        << proc.banner();
    std::string port = std::to_string(proc.port());
    // The certificate must be valid for the address and for the name, since libcurl checks the
    // host it was asked for.
    for (const char* host : {"127.0.0.1", "localhost"}) {
      auto ok = https_get("https://" + std::string(host) + ":" + port + "/releases/latest_manifest", ca_file);
      EXPECT_EQ(ok.code, CURLE_OK) << host << ": " << curl_easy_strerror(ok.code);
      EXPECT_EQ(ok.status, 404) << host; // answered: no release yet
      EXPECT_EQ(ok.body, "no release for these tags\n");
    }
    // A client that trusts only the usual roots refuses the development certificate.
    auto untrusted = https_get(proc.url() + "/tokens/ota_signing_pubkey", {});
    EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(untrusted.code);
    for (const char* key : {"ca_key.pem", "server_key.pem"}) {
      struct stat st {};
      ASSERT_EQ(::stat((dir / key).c_str(), &st), 0) << key;
      // The mask keeps the set-user-ID, set-group-ID and sticky bits besides the permissions, so
      // the mode must be exactly 0600: no access for group or others.
      EXPECT_EQ(st.st_mode & 07777, 0600u) << key;
    }
    ca_pem = box.read(ca_file);
    server_pem = box.read(dir / "server_cert.pem");
    EXPECT_EQ(proc.stop(), 0) << proc.log();
  }
  // Started again, it keeps its CA and certificate, so clients that trust the CA go on working.
  {
    DevServerProcess again(box.root() / "data", k_token, {"--tls-dev-ca", dir.string()});
    EXPECT_EQ(box.read(ca_file), ca_pem);
    EXPECT_EQ(box.read(dir / "server_cert.pem"), server_pem);
    auto ok = https_get(again.url() + "/tokens/ota_signing_pubkey", ca_file);
    EXPECT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(again.stop(), 0) << again.log();
  }
  // The same certificate and key, given as files.
  {
    // No CA is named on this command line, yet the client still trusts ca_file: the certificate is
    // the one that CA signed.
    DevServerProcess own(
        box.root() / "data", k_token,
        {"--tls-cert", (dir / "server_cert.pem").string(), "--tls-key", (dir / "server_key.pem").string()});
    ASSERT_EQ(own.url().rfind("https://", 0), 0u);
    auto ok = https_get(own.url() + "/tokens/ota_signing_pubkey", ca_file);
    EXPECT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(own.stop(), 0) << own.log();
  }
  // A key that is not the certificate's is refused at start.
  auto mismatched = run_program(box, {"/usr/bin/timeout", "20", devserver_binary().string(), "--port", "0", "-d",
                                      (box.root() / "data").string(), "--tls-cert", (dir / "server_cert.pem").string(),
                                      "--tls-key", (dir / "ca_key.pem").string()});
  EXPECT_EQ(mismatched.exit_code, 1);
  EXPECT_NE(mismatched.err.find("does not belong to certificate"), std::string::npos) << mismatched.err;
}

TEST(DevServerCommandLine, HelpAndLoopbackOnly) {
  if (devserver_binary().empty()) GTEST_SKIP() << "cvk-devserver is not built";
  Sandbox box;
  auto help = run_program(box, {devserver_binary().string(), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("a development tool, not the Corvane backend service"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("DER"), std::string::npos);
  auto wide = run_program(box, {devserver_binary().string(), "--host", "0.0.0.0", "--port", "0", "-d", "d"});
  EXPECT_EQ(wide.exit_code, 2);
  EXPECT_NE(wide.err.find("not a loopback address"), std::string::npos) << wide.err;
  EXPECT_FALSE(fs::exists(box.work() / "d"));
  // Without a token the server makes one and prints it before the address.
  DevServerProcess proc(box.root() / "data", "");
  EXPECT_EQ(proc.url().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(proc.log().find("warning"), std::string::npos) << proc.log();
  // A short token is one that others may guess: the start says so.
  for (const std::string& token : {std::string("devtoken"), std::string("sixteen chars ok"), std::string("äöü")}) {
    SCOPED_TRACE(token);
    DevServerProcess given(box.root() / ("data-" + std::to_string(token.size())), token);
    bool warned = given.log().find("warning: the token is shorter than 16 characters") != std::string::npos;
    EXPECT_EQ(warned, token != "sixteen chars ok") << given.log();
  }
}

} // namespace
} // namespace cvk::test

// ---- cvk end to end against cvk-devserver ----

namespace cvk::test {
namespace {

// Runs the real cvk program against a real server and looks at the result from three sides: cvk's
// output, the server's HTTP replies and the files on disk. The sandbox holds both cvk's working
// directory and the server's data.
class CvkAgainstDevServer : public ::testing::Test {
protected:
  void SetUp() override {
    if (devserver_binary().empty()) GTEST_SKIP() << "cvk-devserver is not built";
    server = std::make_unique<DevServerProcess>(box.root() / "data", k_token);
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }
  void TearDown() override {
    if (server) {
      EXPECT_EQ(server->stop(), 0) << server->log();
    }
  }
  // Address and token reach cvk through the environment of that one run, so nothing carries over
  // between calls except the files in the sandbox.
  RunResult cvk(const std::vector<std::string>& args, const std::string& token = k_token) {
    return run_cvk(box, args, {.env = {{"CORVANE_BACKEND", server->url()}, {"CORVANE_TOKEN", token}}});
  }
  // Every failure becomes an empty string: no connection, a 404 or a 401. A test that expects ""
  // therefore learns that there is nothing to get, not why.
  std::string get(const std::string& path) {
    auto res = client->Get(path.c_str(), bearer());
    return res && res->status == 200 ? res->body : "";
  }
  // A manifest that does not parse is recorded as a failure, and an empty one is returned so that
  // the test can go on; later checks on it may then fail as well.
  manifest::ManifestInfo released(const std::string& query) {
    auto parsed = manifest::manifest_from_json(get("/releases/latest_manifest" + query));
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message());
    return parsed ? *parsed : manifest::ManifestInfo{};
  }
  // The manifest's signature verifies with the server's public key over the canonical text.
  void expect_signed_by_server(const manifest::ManifestInfo& m, const std::string& pubkey) {
    // The signature covers the canonical text, not the file as it was uploaded, so the text is
    // rebuilt from the parsed manifest before it is verified.
    auto canonical = signing::canonical_manifest_text(m);
    ASSERT_TRUE(canonical);
    EXPECT_TRUE(verify_signature(pubkey, *canonical, m.signature)) << m.signature;
  }
  // Every payload named by the manifest downloads from the server with the hash the manifest gives.
  void expect_payloads_served(const manifest::ManifestInfo& m) {
    for (const auto& f : m.files) {
      ASSERT_EQ(f.download_location.rfind(server->url() + "/files/", 0), 0u) << f.download_location;
      // Sent without the token, as a device would do it. Just the path is passed, since the client
      // already has the host and port.
      auto res = client->Get(std::string(f.download_location.substr(server->url().size())));
      ASSERT_TRUE(res);
      EXPECT_EQ(sha256_hex(res->body), f.hash) << f.name;
    }
  }

  Sandbox box;
  std::unique_ptr<DevServerProcess> server;
  std::unique_ptr<httplib::Client> client;
};

// One long story in which each step needs the one before: key, configuration, prepared tree, first
// release, second release with a backup, and fetching. A failure early on ends the test, because
// the later steps would have nothing to work on.
TEST_F(CvkAgainstDevServer, RemoteSigningInitPrepareReleaseTwiceAndFetch) {
  // Remote keygen: the server makes its key pair on the first request.
  auto keygen = cvk({"--signing-method", "remote", "keygen"});
  ASSERT_EQ(keygen.exit_code, 0) << keygen.out << keygen.err;
  std::string pubkey = get("/tokens/ota_signing_pubkey");
  ASSERT_FALSE(pubkey.empty());
  EXPECT_NE(keygen.out.find("New remote keypair generated successfully\n"), std::string::npos) << keygen.out;
  EXPECT_NE(keygen.out.find("ecdsa:" + pubkey + "\n"), std::string::npos) << keygen.out;

  // Init with pre-enrollment: an enrollment token and a registered device from the server.
  auto init =
      cvk({"--signing-method", "remote", "init", "--persist", "/data", "--pre-enroll", "--device-name", "bench unit"});
  ASSERT_EQ(init.exit_code, 0) << init.out << init.err;
  std::string config = box.read("config.json");
  EXPECT_NE(config.find("ecdsa:" + pubkey), std::string::npos) << config;
  EXPECT_NE(config.find("BEGIN CERTIFICATE"), std::string::npos) << config;
  EXPECT_EQ(count_entries(box.root() / "data/devices"), 1u);
  EXPECT_EQ(count_entries(box.root() / "data/enrollment_tokens"), 1u);
  ASSERT_TRUE(fs::exists(box.work() / "manifest.json"));

  box.write("tree/etc/app/app.conf", "level = 1\n");
  box.write("tree/opt/app/bin/tool", std::string(200000, 't'));
  // After prepare, -t names the tree. Before the subcommand, as in the second release below, the
  // same letter gives a tag.
  auto prepare = cvk({"--signing-method", "remote", "prepare", "-t", "tree"});
  ASSERT_EQ(prepare.exit_code, 0) << prepare.out << prepare.err;
  auto first = cvk({"--signing-method", "remote", "--tags", "ci", "--tags", "x86", "release", "--name", "first"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  // Nothing has been released for these tags yet, so there is nothing to back up.
  EXPECT_EQ(first.out.find("Prepared backup release"), std::string::npos);

  // The server holds exactly the manifest file that cvk wrote, under the tag set in any order.
  EXPECT_EQ(get("/releases/latest_manifest?tags=x86&tags=ci"), box.read("manifest.json"));
  // The release belongs to its tag set alone; asking without tags must not find it.
  EXPECT_EQ(get("/releases/latest_manifest"), "");
  auto m1 = released("?tags=ci&tags=x86");
  EXPECT_EQ(m1.name, "first");
  EXPECT_EQ(m1.files.size(), 2u);
  expect_signed_by_server(m1, pubkey);
  expect_payloads_served(m1);

  // A second release of a changed tree keeps the first as a re-signed backup.
  box.write("tree/etc/app/app.conf", "level = 2\n");
  prepare = cvk({"--signing-method", "remote", "prepare", "-t", "tree"});
  ASSERT_EQ(prepare.exit_code, 0) << prepare.out << prepare.err;
  auto second = cvk({"--signing-method", "remote", "-t", "x86", "-t", "ci", "release"});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("Prepared backup release"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("Backup manifest uploaded successfully"), std::string::npos) << second.out;
  auto m2 = released("?tags=ci&tags=x86");
  // With a first version of 1, the second release gets 2 and the backup checked below gets 3. The
  // backup ranks above the release it can replace, although it describes the older content.
  EXPECT_EQ(m2.version, m1.version + 1);
  // This release was made without --name, so the id serves as its name.
  EXPECT_EQ(m2.name, m2.id);
  expect_signed_by_server(m2, pubkey);
  expect_payloads_served(m2);
  fs::path set_dir;
  for (const auto& entry : fs::directory_iterator(box.root() / "data/releases"))
    set_dir = entry.path();
  auto backup = manifest::manifest_from_json(box.read(set_dir / "0000000002/backup_manifest.json"));
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->version, m1.version + 2);
  // Same id but a new version: the backup is the first release again, and because the version
  // changed it needs the fresh signature that is checked next.
  EXPECT_EQ(backup->id, m1.id);
  expect_signed_by_server(*backup, pubkey);

  // fetch-current brings the released manifest back as the local file.
  fs::remove(box.work() / "manifest.json");
  auto fetched = cvk({"-t", "ci", "-t", "x86", "fetch-current"});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err;
  EXPECT_EQ(box.read("manifest.json"), get("/releases/latest_manifest?tags=ci&tags=x86"));
}

// Covers a reading and a writing command. The missing key file shows that the server did not
// create a key for the refused keygen.
TEST_F(CvkAgainstDevServer, WrongTokenIsRefused) {
  auto fetched = cvk({"fetch-current"}, "not-the-token");
  EXPECT_EQ(fetched.exit_code, 1);
  EXPECT_NE(fetched.err.find("status code 401"), std::string::npos) << fetched.err;
  auto keygen = cvk({"--signing-method", "remote", "keygen"}, "not-the-token");
  EXPECT_EQ(keygen.exit_code, 1);
  EXPECT_NE(keygen.err.find("failed to obtain public key"), std::string::npos) << keygen.err;
  EXPECT_FALSE(fs::exists(box.root() / "data/signing/ota_signing_key.pem"));
}

// The whole road over HTTPS: the development server's CA, trusted through CORVANE_CA_BUNDLE beside the
// built-in roots, carries init, prepare, release and fetch-current; without it, the handshake is refused
// and nothing reaches the server.
TEST(CvkOverTls, TheWholeRoadWithTheDevelopmentCa) {
  if (devserver_binary().empty()) GTEST_SKIP() << "cvk-devserver is not built";
  Sandbox box;
  DevServerProcess server(box.root() / "data", k_token, {"--tls-dev-ca", (box.root() / "tls").string()});
  ASSERT_TRUE(server.url().starts_with("https://127.0.0.1:")) << server.url();
  const fs::path ca = box.root() / "tls/ca_cert.pem";
  ASSERT_NE(server.banner().find(ca.string()), std::string::npos) << server.banner();
  // Takes args by value because it puts the signing method in front of them. With trusted set to
  // false the run differs in just one variable, so a refusal can only come from the missing CA.
  auto cvk = [&](std::vector<std::string> args, bool trusted = true) {
    RunOptions options;
    options.env = {{"CORVANE_BACKEND", server.url()}, {"CORVANE_TOKEN", k_token}, {"TMPDIR", box.root().string()}};
    if (trusted) options.env["CORVANE_CA_BUNDLE"] = ca.string();
    args.insert(args.begin(), {"--signing-method", "remote"});
    return run_cvk(box, args, options);
  };

  box.write("tree/etc/app.conf", "tls = yes\n");
  auto refused = cvk({"init", "--persist", "/data"}, false);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Connection Failed"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("certificate"), std::string::npos) << refused.err;
  // The init that failed would have asked the server for an enrollment token; none may exist.
  EXPECT_EQ(count_entries(box.root() / "data/enrollment_tokens"), 0u);

  // The order matters: prepare needs what init wrote, and release needs what prepare made. The dry
  // run comes last and must leave the server's files folder as it was, which the count further
  // down also shows.
  for (std::vector<std::string> step :
       {std::vector<std::string>{"init", "--persist", "/data"}, {"prepare", "-t", "tree"}, {"release", "--dry-run"}}) {
    auto r = cvk(step);
    ASSERT_EQ(r.exit_code, 0) << step[0] << r.out << r.err;
  }
  // A release without the CA uploads nothing; with it, everything.
  auto untrusted = cvk({"release"}, false);
  EXPECT_EQ(untrusted.exit_code, 1);
  EXPECT_NE(untrusted.err.find("Connection Failed"), std::string::npos) << untrusted.err;
  EXPECT_EQ(count_entries(box.root() / "data/files"), 1u) << "only files/.incoming";
  auto release = cvk({"release"});
  ASSERT_EQ(release.exit_code, 0) << release.out << release.err;
  const std::string released = box.read("manifest.json");
  // The manifest must point devices to the HTTPS address, since a download location with plain
  // http would not reach this server.
  EXPECT_NE(released.find("\"download_location\": \"https://127.0.0.1:"), std::string::npos) << released;
  auto verified = cvk({"verify", "--released"});
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;

  fs::remove(box.work() / "manifest.json");
  auto fetched = cvk({"fetch-current"});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err;
  // Compared with the text read straight after the release, so the manifest must come back over
  // TLS byte for byte.
  EXPECT_EQ(box.read("manifest.json"), released);
}

// A payload over the server's --max-upload-bytes: the user sees the server's 413, over HTTP and HTTPS alike,
// where cvk used to report "Send failure: Broken pipe" (the server closed before the client could read).
TEST(CvkAgainstDevServerLimits, APayloadOverTheUploadLimitShowsTheStatus) {
  if (devserver_binary().empty()) GTEST_SKIP() << "cvk-devserver is not built";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    Sandbox box;
    std::vector<std::string> extra = {"--max-upload-bytes", "100000"};
    if (tls) extra.insert(extra.end(), {"--tls-dev-ca", (box.root() / "tls").string()});
    DevServerProcess server(box.root() / "data", k_token, extra);
    RunOptions options;
    options.env = {{"CORVANE_BACKEND", server.url()}, {"CORVANE_TOKEN", k_token}};
    if (tls) options.env["CORVANE_CA_BUNDLE"] = (box.root() / "tls/ca_cert.pem").string();
    auto cvk = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"--signing-method", "remote"});
      return run_cvk(box, args, options);
    };
    // Random bytes do not compress: the payload stays above 2 MiB, beyond what the server reads of a refused
    // body before it answers.
    std::mt19937 rng(11);
    std::string image(std::size_t{5} << 19, '\0');
    for (auto& c : image)
      c = static_cast<char>(rng());
    box.write("tree/opt/big.bin", image);
    for (std::vector<std::string> step :
         {std::vector<std::string>{"init", "--persist", "/data"}, {"prepare", "-t", "tree"}}) {
      auto r = cvk(step);
      ASSERT_EQ(r.exit_code, 0) << step[0] << r.out << r.err;
    }
    auto release = cvk({"release"});
    EXPECT_EQ(release.exit_code, 1) << release.out;
    EXPECT_NE(release.err.find("status code 413"), std::string::npos) << release.err;
    EXPECT_EQ(release.err.find("Send failure"), std::string::npos) << release.err;
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
}

} // namespace
} // namespace cvk::test
