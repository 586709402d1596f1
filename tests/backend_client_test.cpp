#include "backend/client.hpp"
#include "backend/proxy.hpp"
#include "util/text.hpp"

#include "support/connect_proxy.hpp"
#include "support/fake_backend.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace cvk::backend {
namespace {

using test::FakeBackend;
using test::RecordedRequest;
using test::Reply;

using test::ConnectProxy;
using test::ScopedEnv;

class BackendClient : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : test::k_transport_variables)
      env.set(name, std::nullopt);
    set_base(fb.url());
    set_tags({});
  }
  void set_tags(std::vector<std::string> tags) { m_tags = std::move(tags); }
  void set_base(std::string base) { m_base = std::move(base); }
  // A session at the test's base URL with its tags; the proxy and TLS settings come from the environment.
  Session session() const {
    Session s = Session::from_environment("tok", m_tags);
    s.base_url = m_base;
    return s;
  }
  std::vector<std::string> m_tags;
  std::string m_base;
  std::filesystem::path write_file(const std::string& name, const std::string& content) {
    return box.write(name, content);
  }

  ScopedEnv env;
  FakeBackend fb;
  test::Sandbox box;
};

std::string host_line(const FakeBackend& fb) { return "Host: 127.0.0.1:" + std::to_string(fb.port()) + "\r\n"; }

// The boundary announced in a multipart request's Content-Type.
std::string boundary_of(const RecordedRequest& request) {
  const std::string type = request.header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  EXPECT_TRUE(type.starts_with(prefix)) << type;
  return type.substr(prefix.size());
}

TEST_F(BackendClient, UnusableProxyVariableIsRefused) {
  // The first proxy variable that is set decides: a value cvk cannot use fails the request and names the
  // variable, instead of going direct or on to the next variable. An empty value counts as unset.
  ConnectProxy next;
  env.set("http_proxy", next.address());
  fb.on("GET", "/x", Reply{200, "reached"});
  const std::string scheme_refused =
      ": the proxy scheme \"https\" is not supported (use http, socks4, socks4a, socks5 or socks)";
  const std::string not_an_address = ": not a proxy address (expected [scheme://][user:password@]host[:port])";
  struct Case {
    const char* variable;
    std::string value;
    std::string expected; // "" when the request goes through `next`
  };
  const Case cases[] = {
      {"HTTPS_PROXY", "https://user:secret@127.0.0.1:1", "HTTPS_PROXY is \"https://127.0.0.1:1\"" + scheme_refused},
      {"ALL_PROXY", "HTTPS://127.0.0.1", "ALL_PROXY is \"HTTPS://127.0.0.1\"" + scheme_refused},
      {"all_proxy", "ftp://127.0.0.1:21",
       "all_proxy is \"ftp://127.0.0.1:21\": the proxy scheme \"ftp\" is not "
       "supported (use http, socks4, socks4a, socks5 or socks)"},
      {"https_proxy", "127.0.0.1:notaport", "https_proxy is \"127.0.0.1:notaport\"" + not_an_address},
      {"HTTP_PROXY", "user@127.0.0.1:3128", "HTTP_PROXY is \"127.0.0.1:3128\"" + not_an_address},
      {"HTTPS_PROXY", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    ScopedEnv row;
    row.set(c.variable, c.value);
    auto response = send(session(), backend_get("tok", "/x"), NoBody{});
    if (c.expected.empty()) {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->body, "reached");
      continue;
    }
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), fb.url() + "/x: Malformed proxy: " + c.expected);
  }
  EXPECT_EQ(fb.requests().size(), 1u);
  EXPECT_EQ(next.heads().size(), 1u);
}

TEST_F(BackendClient, BaseUrlIsReadOnceFromTheEnvironment) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "https://api.corvane.io"},
      {"HTTPS://h:1", "HTTPS://h:1"},
      // Paths begin with "/": a closing slash would make "//" of every one.
      {"http://h:1/", "http://h:1"},
      {"https://h/api//", "https://h/api"},
  };
  for (const auto& [value, expected] : cases) {
    env.set("CORVANE_BACKEND", value);
    auto base = Session::from_environment("tok", {}).base_url;
    ASSERT_TRUE(base) << base.error().message();
    EXPECT_EQ(*base, expected) << value.value_or("(unset)");
  }
  const std::pair<std::string, std::string> refused[] = {
      {"127.0.0.1:41403", "\"127.0.0.1:41403\", which is not an http:// or https:// URL (such as "
                          "https://127.0.0.1:41403)"},
      {"", "\"\", which is not an http:// or https:// URL"},
      {"ftp://h", "\"ftp://h\", which is not an http:// or https:// URL"},
      {"http://:80/", "\"http://:80/\", which is not an absolute http:// or https:// URL with a host"},
      {"http://h\r\n/", "\"http://h\\r\\n/\", which holds a control character"},
      // The paths of requests would go into the query or the fragment.
      {"http://h:1/?x", "\"http://h:1/?x\", which has a query (\"?...\"); the paths of requests are appended to it"},
      {"http://h:1#f", "\"http://h:1#f\", which has a fragment (\"#...\"); the paths of requests are appended to it"},
      // Taken by the text rule; libcurl's parser refuses them when the first request is made.
      {"http://[zz]:1",
       "\"http://[zz]:1\", which is not an absolute http:// or https:// URL (Bad URL: Bad IPv6 address)"},
      {"http://h:99999", "\"http://h:99999\", which is not an absolute http:// or https:// URL (Bad URL: Port number "
                         "was not a decimal number between 0 and 65535)"},
      // Set, so meant: never the default origin in its place.
      {"http://\xff", "\"http://\xef\xbf\xbd\", which is not valid UTF-8"},
  };
  for (const auto& [value, expected] : refused) {
    env.set("CORVANE_BACKEND", value);
    const Session s = Session::from_environment("tok", {});
    ASSERT_FALSE(s.base_url) << value;
    EXPECT_EQ(s.base_url.error().message(), "CORVANE_BACKEND is " + expected);
    // It fails every request, before anything is sent.
    auto response = send(s, backend_get("tok", "/x"), NoBody{});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "CORVANE_BACKEND is " + expected);
  }
  EXPECT_TRUE(fb.requests().empty());
  // A session keeps what it read: a later change of the environment does not steer its requests.
  fb.on("GET", "/x", Reply{200, "here"});
  env.set("CORVANE_BACKEND", fb.url());
  const Session read_before = Session::from_environment("tok", {});
  env.set("CORVANE_BACKEND", "http://127.0.0.1:1");
  auto response = send(read_before, backend_get("tok", "/x"), NoBody{});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "here");
}

// ---------------------------------------------------------------------------------------------------------
// What reaches the wire

TEST_F(BackendClient, GetWithoutBodyExactHead) {
  fb.on("GET", "/releases/latest_manifest", Reply{200, "{}"});
  set_tags({"a b", "x"});
  auto response = send(session(), backend_get("to ken", with_tags("/releases/latest_manifest", m_tags)), NoBody{});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->url, fb.url() + "/releases/latest_manifest?tags=a%20b&tags=x");
  auto requests = fb.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].head, "GET /releases/latest_manifest?tags=a%20b&tags=x HTTP/1.1\r\n" + host_line(fb) +
                                  "User-Agent: cvk-1.5.0\r\nAccept: */*\r\naccept-encoding: gzip\r\n"
                                  "Authorization: Bearer to ken\r\n\r\n");
  EXPECT_EQ(requests[0].body_size, 0u);
}

TEST_F(BackendClient, PostWithoutBodyHasNoBodyHeaders) {
  fb.on("POST", "/tokens/ota_signing_pubkey", Reply{200, ""});
  ASSERT_TRUE(send(session(), backend_post("tok", "/tokens/ota_signing_pubkey"), NoBody{}));
  auto requests = fb.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].head, "POST /tokens/ota_signing_pubkey HTTP/1.1\r\n" + host_line(fb) +
                                  "User-Agent: cvk-1.5.0\r\nAccept: */*\r\naccept-encoding: gzip\r\n"
                                  "Authorization: Bearer tok\r\n\r\n");
}

TEST_F(BackendClient, RawBodyHasLengthAndNoType) {
  fb.on("POST", "/tokens/ota_sign", Reply{200, R"({"signature":"s"})"});
  const std::string bytes = std::string("{\"id\":\"x\"}\0\xff", 12);
  auto response = send(session(), backend_post("tok", "/tokens/ota_sign"), RawBody{bytes});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, R"({"signature":"s"})");
  auto requests = fb.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].head, "POST /tokens/ota_sign HTTP/1.1\r\n" + host_line(fb) +
                                  "User-Agent: cvk-1.5.0\r\nAccept: */*\r\naccept-encoding: gzip\r\n"
                                  "Authorization: Bearer tok\r\nContent-Length: 12\r\n\r\n");
  EXPECT_EQ(requests[0].body, bytes);
}

TEST_F(BackendClient, FormBody) {
  fb.on("POST", "/devices", Reply{201, "{}"});
  auto response = send(session(), backend_post("tok", "/devices"), FormBody{{{"label", "my device&x=1"}}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 201);
  auto requests = fb.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].head, "POST /devices HTTP/1.1\r\n" + host_line(fb) +
                                  "User-Agent: cvk-1.5.0\r\nAccept: */*\r\naccept-encoding: gzip\r\n"
                                  "Authorization: Bearer tok\r\n"
                                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 23\r\n\r\n");
  EXPECT_EQ(requests[0].body, "label=my+device%26x%3D1");
}

TEST_F(BackendClient, HeaderValuesWithControlCharactersAreNotSent) {
  fb.on("GET", "/x", Reply{200, "ok"});
  const std::string refused = " holds a control character; the request was not sent";
  const std::string tokens[] = {"tok\r\nX-Injected: 1",    "tok\n",   "to\tken",
                                std::string("tok\0en", 6), "tok\x7f", "\x1b[0m"};
  for (const auto& token : tokens) {
    SCOPED_TRACE(debug_quoted(token));
    auto response = send(session(), backend_get(token, "/x"), NoBody{});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "the value of the header \"Authorization\"" + refused);
  }
  // Any header is checked, also before the files of a multipart body are opened.
  Request traced{"POST", "/x", {{"Authorization", "Bearer tok"}, {"X-Trace", "a\rb"}}};
  auto other = send(session(), traced, MultipartBody{{MultipartField{"file", box.work() / "missing.bin"}}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "the value of the header \"X-Trace\"" + refused);
  EXPECT_TRUE(fb.requests().empty());
  // Spaces and bytes above 0x7F are not control characters.
  ASSERT_TRUE(send(session(), backend_get("t\xC3\xA9 k", "/x"), NoBody{}));
  EXPECT_EQ(fb.requests().at(0).header("Authorization"), "Bearer t\xC3\xA9 k");
}

TEST_F(BackendClient, MultipartTextField) {
  fb.on("POST", "/device_enrollment_tokens", Reply{200, R"({"key":"k"})"});
  MultipartBody body{{MultipartField{"name", std::string("new_device_enrollment_token_from_cvk")}}};
  ASSERT_TRUE(send(session(), backend_post("tok", "/device_enrollment_tokens"), body));
  auto requests = fb.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  const std::string boundary = boundary_of(r);
  ASSERT_EQ(boundary.size(), 16u);
  EXPECT_EQ(boundary.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  // The length is not announced: over HTTP/1.1 the HTTP library sends the body chunked and says so right after
  // the host (over HTTP/2 it frames the body instead, where a chunked coding must not appear).
  EXPECT_EQ(r.head, "POST /device_enrollment_tokens HTTP/1.1\r\n" + host_line(fb) +
                        "Transfer-Encoding: chunked\r\n"
                        "User-Agent: cvk-1.5.0\r\nAccept: */*\r\naccept-encoding: gzip\r\n"
                        "Authorization: Bearer tok\r\n"
                        "Content-Type: multipart/form-data; boundary=" +
                        boundary + "\r\n\r\n");
  EXPECT_TRUE(r.chunked);
  EXPECT_FALSE(r.has_header("Content-Length"));
  EXPECT_EQ(r.body, "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" +
                        "new_device_enrollment_token_from_cvk\r\n--" + boundary + "--");
}

TEST_F(BackendClient, MultipartOneFile) {
  fb.on("POST", "/releases", Reply{200, "ok"});
  auto manifest = write_file("manifest.json", "{\"id\":\"1\"}");
  set_tags({"t"});
  auto reply = post_multipart(session(), "/releases", {{"release_manifest", manifest}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, "ok");
  auto requests = fb.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.target, "/releases?tags=t");
  const std::string boundary = boundary_of(r);
  EXPECT_EQ(r.body, "\r\n--" + boundary +
                        "\r\nContent-Disposition: form-data; name=\"release_manifest\"; filename=\"manifest.json\"\r\n"
                        "Content-Type: application/json\r\n\r\n{\"id\":\"1\"}\r\n--" +
                        boundary + "--");
}

TEST_F(BackendClient, MultipartFilesGoInReverseOrder) {
  fb.on("POST", "/releases", Reply{200, "ok"});
  auto manifest = write_file("manifest.json", "M");
  auto backup = write_file("current-manifest-1.5.json", "B");
  auto first = post_multipart(session(), "/releases", {{"release_manifest", manifest}, {"backup_manifest", backup}});
  ASSERT_TRUE(first);
  auto requests = fb.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string boundary = boundary_of(requests[0]);
  EXPECT_EQ(
      requests[0].body,
      "\r\n--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"backup_manifest\"; filename=\"current-manifest-1.5.json\"\r\n"
          "Content-Type: application/json\r\n\r\nB"
          "\r\n--" +
          boundary +
          "\r\nContent-Disposition: form-data; name=\"release_manifest\"; filename=\"manifest.json\"\r\n"
          "Content-Type: application/json\r\n\r\nM\r\n--" +
          boundary + "--");
}

TEST_F(BackendClient, MultipartBinaryPayloadAndBoundaryChangesPerBody) {
  fb.on("POST", "/ota_files", Reply{200, R"({"url":"u"})"});
  std::string bytes;
  for (int i = 0; i < 300000; ++i)
    bytes += static_cast<char>(i * 7 % 251);
  auto payload = write_file("app.bin.corvanezstd", bytes);
  ASSERT_TRUE(post_multipart(session(), "/ota_files", {{"file", payload}}));
  ASSERT_TRUE(post_multipart(session(), "/ota_files", {{"file", payload}}));
  auto requests = fb.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string boundary = boundary_of(requests[0]);
  EXPECT_NE(boundary, boundary_of(requests[1]));
  EXPECT_EQ(requests[0].body,
            "\r\n--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"app.bin.corvanezstd\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" +
                bytes + "\r\n--" + boundary + "--");
}

TEST_F(BackendClient, MultipartFileNameOmittedWhenNotText) {
  fb.on("POST", "/ota_files", Reply{200, "{}"});
  auto payload = write_file("bad\xff.bin", "x");
  ASSERT_TRUE(post_multipart(session(), "/ota_files", {{"file", payload}}));
  auto requests = fb.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string boundary = boundary_of(requests[0]);
  EXPECT_EQ(requests[0].body, "\r\n--" + boundary +
                                  "\r\nContent-Disposition: form-data; name=\"file\"\r\n"
                                  "Content-Type: application/octet-stream\r\n\r\nx\r\n--" +
                                  boundary + "--");
}

TEST_F(BackendClient, MultipartNamesCannotBreakThePartHeader) {
  // Quote, CR and LF are written as browsers write them; everything else (the percent sign too) is unchanged.
  fb.on("POST", "/ota_files", Reply{200, "{}"});
  fb.on("POST", "/device_enrollment_tokens", Reply{200, "{}"});
  auto payload = write_file("a\"b\r\nc 100%.json", "x");
  ASSERT_TRUE(post_multipart(session(), "/ota_files", {{"fi\"le\r\n", payload}}));
  ASSERT_TRUE(send(session(), backend_post("tok", "/device_enrollment_tokens"),
                   MultipartBody{{MultipartField{"na\"me\n", std::string("v\"\r\n")}}}));
  auto requests = fb.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string file_boundary = boundary_of(requests[0]);
  EXPECT_EQ(requests[0].body, "\r\n--" + file_boundary +
                                  "\r\nContent-Disposition: form-data; name=\"fi%22le%0D%0A\"; "
                                  "filename=\"a%22b%0D%0Ac 100%.json\"\r\n"
                                  "Content-Type: application/json\r\n\r\nx\r\n--" +
                                  file_boundary + "--");
  const std::string text_boundary = boundary_of(requests[1]);
  EXPECT_EQ(requests[1].body, "\r\n--" + text_boundary +
                                  "\r\nContent-Disposition: form-data; name=\"na%22me%0A\"\r\n\r\nv\"\r\n\r\n--" +
                                  text_boundary + "--");
}

TEST_F(BackendClient, MissingFileFailsBeforeAnythingIsSent) {
  fb.on("POST", "/ota_files", Reply{200, "{}"});
  auto reply = post_multipart(session(), "/ota_files", {{"file", box.work() / "missing.bin"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Error writing field \"file\": No such file or directory (os error 2)");
  EXPECT_TRUE(fb.requests().empty());
  // A directory opens but cannot be streamed.
  auto directory = post_multipart(session(), "/ota_files", {{"file", box.work()}});
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "Error writing field \"file\": Is a directory (os error 21)");
  EXPECT_TRUE(fb.requests().empty());
  // Also with a base URL that would not parse: the body is built first.
  set_base("");
  reply = post_multipart(session(), "/ota_files", {{"file", box.work() / "missing.bin"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Error writing field \"file\": No such file or directory (os error 2)");
}

TEST_F(BackendClient, MultipartStatusRules) {
  auto payload = write_file("a.bin", "x");
  fb.on("POST", "/created", Reply{201, "{}"});
  fb.on("POST", "/moved", Reply{307, "", {{"Location", "/elsewhere"}}});
  auto created = post_multipart(session(), "/created", {{"file", payload}});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "failed to submit data to corvane backend. Check internet connection");
  EXPECT_EQ(created.error().cause(), nullptr);
  auto moved = post_multipart(session(), "/moved", {{"file", payload}});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), fb.url() + "/moved: status code 307: the redirect to " + fb.url() +
                                         "/elsewhere is not followed for a POST request");
  auto missing = post_multipart(session(), "/absent", {{"file", payload}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), fb.url() + "/absent: status code 404");
  EXPECT_EQ(fb.requests().size(), 3u); // a 307 answer to a POST is not followed
}

TEST_F(BackendClient, GzipReplyIsDecoded) {
  fb.on("GET", "/z", Reply{200, "hello \xC3\xA9 gzip", {}, true});
  auto response = send(session(), backend_get("tok", "/z"), NoBody{});
  ASSERT_TRUE(response);
  EXPECT_EQ(read_reply_text(*response).value(), "hello \xC3\xA9 gzip");
}

// ---------------------------------------------------------------------------------------------------------
// Redirects

TEST_F(BackendClient, RedirectChangesMethodAndDropsHeaders) {
  // A POST, or any request with a body, is never sent again elsewhere nor turned into a GET: an upload could
  // be lost or repeated.
  enum class Outcome { followed, handed_back, refused };
  auto payload = write_file("payload.bin", "p");
  const Body raw = RawBody{"payload"};
  const Body none = NoBody{};
  const Body multipart = MultipartBody{{MultipartField{"file", payload}}};
  struct Case {
    int status;
    std::string method;
    Body body;
    Outcome outcome;
    std::string method_after;
  };
  const Case cases[] = {
      {301, "POST", raw, Outcome::refused, ""},
      {302, "POST", raw, Outcome::refused, ""},
      {303, "POST", raw, Outcome::refused, ""},
      {307, "POST", raw, Outcome::refused, ""},
      {308, "POST", raw, Outcome::refused, ""},
      {302, "POST", none, Outcome::refused, ""},
      {303, "POST", multipart, Outcome::refused, ""},
      {307, "PUT", raw, Outcome::refused, ""},
      {303, "GET", none, Outcome::followed, "GET"},
      {302, "HEAD", none, Outcome::followed, "HEAD"},
      {307, "GET", none, Outcome::followed, "GET"},
      {308, "GET", none, Outcome::followed, "GET"},
      {307, "OPTIONS", none, Outcome::followed, "OPTIONS"},
      {301, "DELETE", none, Outcome::followed, "GET"},
      {308, "DELETE", none, Outcome::handed_back, ""},
      {300, "GET", none, Outcome::handed_back, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method + " body " + std::to_string(c.body.index()));
    FakeBackend server;
    set_base(server.url() + "/base");
    server.on(c.method, "/base/start",
              Reply{c.status, "moved", {{"Location", "../target?x=1"}, {"Set-Cookie", "a=b"}}});
    server.on(c.method_after.empty() ? "GET" : c.method_after, "/target", Reply{200, "arrived"});
    Request request{c.method, "/start", {{"Authorization", "Bearer tok"}, {"Cookie", "c=d"}, {"X-Keep", "1"}}};
    auto response = send(session(), request, c.body);
    auto requests = server.requests();
    if (c.outcome == Outcome::refused) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().message(), server.url() + "/base/start: status code " + std::to_string(c.status) +
                                                ": the redirect to " + server.url() +
                                                "/target?x=1 is not followed for a " + c.method + " request");
      EXPECT_EQ(response.error().http_status(), c.status);
      EXPECT_EQ(requests.size(), 1u); // nothing is sent again, as GET or otherwise
      continue;
    }
    ASSERT_TRUE(response) << response.error().message();
    if (c.outcome == Outcome::handed_back) {
      EXPECT_EQ(response->status, c.status);
      EXPECT_EQ(requests.size(), 1u);
      continue;
    }
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->url, server.url() + "/target?x=1");
    ASSERT_EQ(requests.size(), 2u);
    const auto& second = requests[1];
    EXPECT_EQ(second.method, c.method_after);
    EXPECT_EQ(second.target, "/target?x=1");
    EXPECT_FALSE(second.has_header("Authorization"));
    EXPECT_FALSE(second.has_header("Cookie"));
    EXPECT_FALSE(second.has_header("Content-Length"));
    EXPECT_EQ(second.header("X-Keep"), "1");
    EXPECT_EQ(second.header("User-Agent"), "cvk-1.5.0");
    EXPECT_EQ(second.body_size, 0u);
    EXPECT_TRUE(requests[0].has_header("Authorization"));
  }
}

TEST_F(BackendClient, RedirectLimit) {
  // /r<n> redirects to /r<n+1>; /r<limit> answers.
  for (int i = 0; i < 6; ++i) {
    fb.on("GET", "/r" + std::to_string(i), Reply{302, "", {{"Location", "/r" + std::to_string(i + 1)}}});
  }
  fb.on("GET", "/r4", Reply{200, "four"}); // later routes win: /r0 .. /r3 redirect, /r4 answers
  auto four = send(session(), backend_get("tok", "/r0"), NoBody{});
  ASSERT_TRUE(four) << four.error().message();
  EXPECT_EQ(four->body, "four");

  fb.on("GET", "/s0", Reply{302, "", {{"Location", fb.url() + "/s1"}}});
  fb.on("GET", "/s1", Reply{302, "", {{"Location", "/s2"}}});
  fb.on("GET", "/s2", Reply{302, "", {{"Location", "/s3"}}});
  fb.on("GET", "/s3", Reply{302, "", {{"Location", "/s4"}}});
  fb.on("GET", "/s4", Reply{304, ""}); // any status from 300 to 398 after the fourth redirect
  auto five = send(session(), backend_get("tok", "/s0"), NoBody{});
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().message(), fb.url() + "/s4: Too Many Redirects: reached max redirects (5)");
}

TEST_F(BackendClient, RefusedStatusNamesFirstUrlAfterRedirect) {
  fb.on("GET", "/from", Reply{303, "", {{"Location", "/gone"}}});
  fb.on("GET", "/gone", Reply{410, "gone"});
  fb.on("GET", "/denied", Reply{401, "no"});
  auto redirected = send(session(), backend_get("tok", "/from"), NoBody{});
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().message(), fb.url() + "/gone: status code 410 (redirected from " + fb.url() + "/from)");
  auto direct = send(session(), backend_get("tok", "/denied"), NoBody{});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), fb.url() + "/denied: status code 401");
}

TEST_F(BackendClient, RedirectWithoutLocationIsHandedBack) {
  fb.on("GET", "/nowhere", Reply{302, "stay"});
  auto response = send(session(), backend_get("tok", "/nowhere"), NoBody{});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->body, "stay");
}

// ---------------------------------------------------------------------------------------------------------
// Failures

TEST_F(BackendClient, UrlFailures) {
  set_base("");
  auto bare = send(session(), backend_get("tok", "/releases/latest_manifest"), NoBody{});
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().message().starts_with("Bad URL")) << bare.error().message();

  set_base("ftp://127.0.0.1:1");
  auto scheme = send(session(), backend_get("tok", "/x"), NoBody{});
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message(), "ftp://127.0.0.1:1/x: Unknown Scheme: unknown scheme 'ftp'");

  fb.on("GET", "/releases", Reply{200, "single"});
  env.set("CORVANE_BACKEND", fb.url() + "/");
  auto slash = send(Session::from_environment("tok", {}), backend_get("tok", "/releases"), NoBody{});
  ASSERT_TRUE(slash) << slash.error().message();
  EXPECT_EQ(slash->body, "single");
  EXPECT_EQ(fb.requests().at(0).target, "/releases");
}

TEST_F(BackendClient, ConnectionRefused) {
  const std::string url = "http://127.0.0.1:" + std::to_string(test::closed_port());
  set_base(url);
  auto response = send(session(), backend_get("tok", "/x"), NoBody{});
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().message().starts_with(url + "/x: Connection Failed: ")) << response.error().message();
}

TEST_F(BackendClient, CredentialsNeverReachMessages) {
  // A user name and password in the backend URL, in a Location or in the request URL shown to callers.
  const std::string plain = fb.url();
  const std::string credentialed = "http://user:secret@127.0.0.1:" + std::to_string(fb.port());
  const std::string elsewhere = "http://other:secret@127.0.0.1:" + std::to_string(fb.port());
  fb.on("GET", "/denied", Reply{401, ""});
  fb.on("GET", "/from", Reply{303, "", {{"Location", elsewhere + "/gone"}}});
  fb.on("GET", "/gone", Reply{410, ""});
  fb.on("POST", "/upload", Reply{302, "", {{"Location", elsewhere + "/else"}}});
  fb.on("GET", "/bad-location", Reply{302, "", {{"Location", "http://u:secret@[bad"}}});
  fb.on("POST", "/bad-upload", Reply{302, "", {{"Location", "http://u:secret@[bad"}}});
  const std::string closed = "127.0.0.1:" + std::to_string(test::closed_port());
  struct Case {
    std::string backend;
    Request request;
    std::string expected; // the whole message, or its beginning when it ends in ": "
  };
  const Case cases[] = {
      {"http://user:secret@" + closed, backend_get("tok", "/x"), "http://" + closed + "/x: Connection Failed: "},
      {credentialed, backend_get("tok", "/denied"), plain + "/denied: status code 401"},
      {credentialed, backend_get("tok", "/from"),
       plain + "/gone: status code 410 (redirected from " + plain + "/from)"},
      {credentialed, backend_post("tok", "/upload"),
       plain + "/upload: status code 302: the redirect to " + plain + "/else is not followed for a POST request"},
      {credentialed, backend_get("tok", "/bad-location"),
       plain + "/bad-location: Bad Header: invalid Location \"http://[bad\""},
      // A redirect of a POST is refused whether or not its Location can be read.
      {credentialed, backend_post("tok", "/bad-upload"),
       plain + "/bad-upload: status code 302: the redirect to \"http://[bad\" is not followed for a POST request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    set_base(c.backend);
    auto response = send(session(), c.request, NoBody{});
    ASSERT_FALSE(response);
    const std::string message = response.error().message();
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.expected)) << message;
    } else {
      EXPECT_EQ(message, c.expected);
    }
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
  fb.on("GET", "/ok", Reply{200, "ok"});
  set_base(credentialed);
  auto ok = send(session(), backend_get("tok", "/ok"), NoBody{});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->url, plain + "/ok");
}

TEST_F(BackendClient, DroppedConnections) {
  auto payload = write_file("big.bin", std::string(4 << 20, 'p'));
  fb.on("POST", "/ota_files", Reply{.drop_before_body = true});
  fb.on("GET", "/hangup", Reply{.drop = true});
  auto upload = post_multipart(session(), "/ota_files", {{"file", payload}});
  ASSERT_FALSE(upload);
  EXPECT_TRUE(upload.error().message().starts_with(fb.url() + "/ota_files: Network Error: "))
      << upload.error().message();
  auto get = send(session(), backend_get("tok", "/hangup"), NoBody{});
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().message().starts_with(fb.url() + "/hangup: Network Error: ")) << get.error().message();
}

TEST_F(BackendClient, ReplyTextLimits) {
  const std::size_t limit = 10 * 1024 * 1024;
  fb.on("GET", "/exact", Reply{200, std::string(limit, 'a')});
  fb.on("GET", "/over", Reply{200, std::string(limit + 1, 'a')});
  fb.on("GET", "/gzip-over", Reply{200, std::string(limit + 1, 'a'), {}, true});
  fb.on("GET", "/latin1", Reply{200, "caf\xE9"});
  auto exact = send(session(), backend_get("tok", "/exact"), NoBody{});
  ASSERT_TRUE(exact);
  EXPECT_EQ(read_reply_text(*exact).value().size(), limit);
  for (const char* path : {"/over", "/gzip-over"}) {
    auto over = send(session(), backend_get("tok", path), NoBody{});
    ASSERT_TRUE(over) << over.error().message();
    EXPECT_LE(over->body.size(), limit);
    auto text = read_reply_text(*over);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "response too big for into_string");
  }
  auto latin1 = send(session(), backend_get("tok", "/latin1"), NoBody{});
  ASSERT_TRUE(latin1);
  auto text = read_reply_text(*latin1);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "stream did not contain valid UTF-8");
}

// ---------------------------------------------------------------------------------------------------------
// Proxies

TEST_F(BackendClient, HttpProxyTunnelsWithCredentials) {
  ConnectProxy proxy;
  fb.on("GET", "/releases/latest_manifest", Reply{200, "via proxy"});
  env.set("HTTPS_PROXY", "");         // empty: as if unset
  env.set("NO_PROXY", "example.com"); // names another host
  env.set("HTTP_PROXY", "user:s3cret@127.0.0.1:" + std::to_string(proxy.port()));
  auto response = send(session(), backend_get("tok", "/releases/latest_manifest"), NoBody{});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "via proxy");
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  const std::string target = "127.0.0.1:" + std::to_string(fb.port());
  EXPECT_TRUE(heads[0].starts_with("CONNECT " + target + " HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic dXNlcjpzM2NyZXQ=\r\n"), std::string::npos) << heads[0];
  EXPECT_EQ(heads[0].find("Authorization: Bearer"), std::string::npos); // the token stays inside the tunnel
  ASSERT_EQ(fb.requests().size(), 1u);
  EXPECT_EQ(fb.requests()[0].header("Authorization"), "Bearer tok");
}

TEST_F(BackendClient, ProxyFailures) {
  {
    ConnectProxy proxy(407);
    env.set("http_proxy", "http://u:wrong@127.0.0.1:" + std::to_string(proxy.port()));
    auto response = send(session(), backend_get("tok", "/x"), NoBody{});
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().message().starts_with(fb.url() + "/x: Provided proxy credentials are incorrect"))
        << response.error().message();
    EXPECT_EQ(response.error().message().find("wrong"), std::string::npos);
  }
  {
    ConnectProxy proxy(502);
    env.set("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
    auto response = send(session(), backend_get("tok", "/x"), NoBody{});
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().message().starts_with(fb.url() + "/x: Proxy failed to connect"))
        << response.error().message();
  }
  EXPECT_TRUE(fb.requests().empty());
}

TEST_F(BackendClient, NoProxyNamesHostsReachedDirectly) {
  ConnectProxy proxy;
  fb.on("GET", "/x", Reply{200, "ok"});
  env.set("HTTPS_PROXY", proxy.address());
  struct Case {
    std::optional<std::string> upper; // NO_PROXY
    std::optional<std::string> lower; // no_proxy
    std::string host;
    bool direct;
  };
  const Case cases[] = {
      {"localhost", {}, "localhost", true},                   // the exact host
      {"example.com, LocalHost:1234", {}, "localhost", true}, // case and port do not matter
      {"localhost", {}, "api.localhost", true},               // a domain suffix
      {".localhost", {}, "api.localhost", true},              // with a leading dot
      {"pi.localhost", {}, "api.localhost", false},           // only whole labels
      {"api.localhost", {}, "localhost", false},              // not the parent domain
      {"*", {}, "127.0.0.1", true},                           // every host
      {"127.0.0.1", {}, "127.0.0.1", true},                   // an IP address
      {"0.0.1,127.0.0.2", {}, "127.0.0.1", false},            // addresses match whole
      {{}, "localhost", "localhost", true},                   // the lower-case form
      {"example.com", "*", "localhost", false},               // the upper-case form first
      {"", "*", "localhost", true},                           // an empty value counts as unset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upper.value_or("(unset)") + " | " + c.lower.value_or("(unset)") + " | " + c.host);
    ScopedEnv row;
    row.set("NO_PROXY", c.upper);
    row.set("no_proxy", c.lower);
    set_base("http://" + c.host + ":" + std::to_string(fb.port()));
    const std::size_t tunnels = proxy.heads().size();
    auto response = send(session(), backend_get("tok", "/x"), NoBody{});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(proxy.heads().size() - tunnels, c.direct ? 0u : 1u);
  }
}

// ---------------------------------------------------------------------------------------------------------
// TLS

TEST_F(BackendClient, SelfSignedCertificateIsRefused) {
  // openssl s_server with a fresh self-signed certificate for 127.0.0.1.
  test::RunOptions options;
  auto made =
      test::run_program(box, {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-days",
                              "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The server takes a port of its own and says which ("ACCEPT 127.0.0.1:<port>"); it listens from then on.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    ::chdir(box.work().c_str());
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(devnull, 2);
    ::execl("/usr/bin/openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", "cert.pem", "-key", "key.pem",
            "-www", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (said.find('\n', said.find("ACCEPT ")) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t accept_at = said.find("ACCEPT 127.0.0.1:");
  const std::size_t line_end = accept_at == std::string::npos ? accept_at : said.find('\n', accept_at);
  if (line_end == std::string::npos) {
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    ::close(out[0]);
    FAIL() << "openssl s_server did not say where it listens: " << said;
  }
  const int port = std::stoi(said.substr(accept_at + 17, line_end - accept_at - 17));
  set_base("https://127.0.0.1:" + std::to_string(port));
  // Variables that point other TLS clients at this certificate make no difference: only the built-in roots count.
  env.set("SSL_CERT_FILE", (box.work() / "cert.pem").string());
  env.set("SSL_CERT_DIR", box.work().string());
  env.set("CURL_CA_BUNDLE", (box.work() / "cert.pem").string());
  auto response = send(session(), backend_get("tok", "/x"), NoBody{});
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  ::close(out[0]); // open until the server ended: what it prints meanwhile must not end it
  ASSERT_FALSE(response);
  const std::string message = response.error().message();
  EXPECT_TRUE(message.starts_with("https://127.0.0.1:" + std::to_string(port) + "/x: Connection Failed: ")) << message;
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with(" (for a private CA, set CORVANE_CA_BUNDLE)")) << message;
}

} // namespace
} // namespace cvk::backend
