#include "backend/enrollment.hpp"
#include "backend/retrieval.hpp"
#include "commands/fetch_current.hpp"
#include "manifest/manifest.hpp"

#include "support/fake_backend.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace cvk::backend {
namespace {

using test::FakeBackend;
using test::Reply;

// A released manifest as the backend sends it, with a key the records do not hold.
const std::string k_released =
    R"({"comment":null,"id":"01HZX3K5W6Y7Z8A9B0C1D2E3F4","ts":"1700000000.5","version":4,)"
    R"("name":"night","signature":"c2ln","pre_install":null,"post_install":null,)"
    R"("post_reboot":null,"rootfs":null,"files":[{"name":"app","install_location":"/opt/app",)"
    R"("download_location":"https://cdn.example/app","hash":"ab","pre_install":null,)"
    R"("post_install":null,"file_type":null}],"status":null,"path":null,"extra":[1,2]})";

class BackendCalls : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
      ::unsetenv(name);
    }
    m_base = fb.url();
    configure("tok", {});
  }
  void configure(std::optional<std::string> token, std::vector<std::string> tags) {
    backend::Session session;
    session.base_url = m_base;
    session.token = std::move(token);
    session.tags = std::move(tags);
    m_source = commands::ManifestSource{manifest_path(), std::move(session)};
  }
  void set_base(const std::string& base_url) {
    m_base = base_url;
    m_source.session.base_url = base_url;
  }
  std::string m_base;
  Status fetch_current_manifest() { return commands::fetch_current_manifest(m_source); }
  Status ensure_manifest() { return commands::ensure_manifest(m_source); }
  commands::ManifestSource m_source;
  std::filesystem::path manifest_path() const { return box.work() / "manifest.json"; }

  FakeBackend fb;
  test::Sandbox box;
};

// Run `operation` with standard output captured.
std::pair<Status, std::string> captured(const std::function<Status()>& operation) {
  ::testing::internal::CaptureStdout();
  Status status = operation();
  return {status, ::testing::internal::GetCapturedStdout()};
}

std::string chain(const Error& error) {
  std::string out = error.message();
  for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause())
    out += " <- " + cause->message();
  return out;
}

TEST_F(BackendCalls, FetchLatestManifestUsesTagsAndKeepsRecordFields) {
  fb.on("GET", "/releases/latest_manifest", Reply{200, k_released});
  auto plain = fetch_latest_manifest(m_source.session);
  ASSERT_TRUE(plain) << chain(plain.error());
  EXPECT_EQ(plain->version, 4u);
  EXPECT_EQ(plain->signature, "c2ln");
  ASSERT_EQ(plain->files.size(), 1u);
  EXPECT_EQ(plain->files[0].download_location, "https://cdn.example/app");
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

TEST_F(BackendCalls, FetchCurrentWritesPrettyManifest) {
  fb.on("GET", "/releases/latest_manifest", Reply{200, k_released});
  auto [status, out] = captured([&] { return fetch_current_manifest(); });
  ASSERT_TRUE(status) << chain(status.error());
  EXPECT_EQ(out, "Manifest fetched and written at " + manifest_path().string() + "\n");
  const std::string written = box.read(manifest_path());
  auto expected = manifest::manifest_to_pretty_json(manifest::manifest_from_json(k_released).value());
  EXPECT_EQ(written, expected.value());
  EXPECT_NE(written.find("https://cdn.example/app"), std::string::npos);
  EXPECT_NE(written.find("\"c2ln\""), std::string::npos);
  EXPECT_EQ(written.find("extra"), std::string::npos);
}

TEST_F(BackendCalls, FetchCurrentRefusals) {
  fb.on("GET", "/releases/latest_manifest", Reply{200, k_released});
  configure(std::nullopt, {});
  auto no_token = fetch_current_manifest();
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message(), "no token defined");

  configure("tok", {});
  box.write("manifest.json", "local");
  auto existing = fetch_current_manifest();
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().message(),
            "File " + manifest_path().string() + " already exists -- refusing to overwrite it");
  EXPECT_EQ(box.read(manifest_path()), "local");
  EXPECT_TRUE(fb.requests().empty());
}

TEST_F(BackendCalls, FetchCurrentFailureWritesNothing) {
  fb.on("GET", "/releases/latest_manifest", Reply{200, "{}"});
  auto status = fetch_current_manifest();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "cant fetch current manifest");
  EXPECT_FALSE(std::filesystem::exists(manifest_path()));
}

TEST_F(BackendCalls, EnsureManifestFetchesOrGenerates) {
  fb.on("GET", "/releases/latest_manifest", Reply{200, k_released});
  ASSERT_TRUE(captured([&] { return ensure_manifest(); }).first);
  EXPECT_EQ(manifest::manifest_from_json(box.read(manifest_path())).value().name, "night");

  // Now the file exists: fetching and generating both refuse, and the generation's refusal is reported.
  auto again = ensure_manifest();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "File " + manifest_path().string() + " already exists -- refusing to overwrite it");

  std::filesystem::remove(manifest_path());
  FakeBackend empty; // no release: everything is 404
  set_base(empty.url());
  auto [generated_status, out] = captured([&] { return ensure_manifest(); });
  ASSERT_TRUE(generated_status);
  EXPECT_EQ(out, "Manifest generated at: " + manifest_path().string() + "\n");
  auto generated = manifest::manifest_from_json(box.read(manifest_path())).value();
  EXPECT_EQ(generated.name, "default");
  EXPECT_EQ(generated.version, 1u);
}

TEST_F(BackendCalls, EnsureManifestGeneratesOnlyWhenThereIsNothingToFetch) {
  struct Case {
    std::string name;
    std::optional<std::string> token;
    Reply reply;
    bool generated; // else the failure to fetch is the result
  };
  const Case cases[] = {
      {"no token", std::nullopt, Reply{500, ""}, true},
      {"no release yet", "tok", Reply{404, ""}, true},
      {"server error", "tok", Reply{500, ""}, false},
      {"refused token", "tok", Reply{403, ""}, false},
      {"dropped connection", "tok", Reply{.drop = true}, false},
      {"not a manifest", "tok", Reply{200, "{}"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(manifest_path());
    FakeBackend server;
    set_base(server.url());
    server.on("GET", "/releases/latest_manifest", c.reply);
    configure(c.token, {});
    auto [status, out] = captured([&] { return ensure_manifest(); });
    if (c.generated) {
      ASSERT_TRUE(status) << chain(status.error());
      EXPECT_EQ(out, "Manifest generated at: " + manifest_path().string() + "\n");
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), "cant fetch current manifest");
      EXPECT_FALSE(std::filesystem::exists(manifest_path()));
      EXPECT_EQ(out, "");
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Enrollment

TEST_F(BackendCalls, EnrollmentTokenRequest) {
  fb.on("POST", "/device_enrollment_tokens", Reply{201, R"({"note":"x","key":"enroll-\u00e9"})"});
  configure("tok", {"ignored"});
  auto key = request_enrollment_token(m_source.session);
  ASSERT_TRUE(key) << chain(key.error());
  EXPECT_EQ(*key, "enroll-\xC3\xA9");
  auto requests = fb.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/device_enrollment_tokens");
  const std::string type = requests[0].header("Content-Type");
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(requests[0].body, "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" +
                                  "new_device_enrollment_token_from_cvk\r\n--" + boundary + "--");
}

TEST_F(BackendCalls, EnrollmentTokenFailures) {
  struct Case {
    Reply reply;
    std::string message_prefix;
  };
  const Case cases[] = {
      {Reply{401, "denied"}, "/device_enrollment_tokens: status code 401"},
      {Reply{200, "{}"}, "missing field `key` at line 1 column 2"},
      {Reply{200, R"({"key":"a","key":"b"})"}, "duplicate field `key`"},
      {Reply{200, R"({"key":1})"}, "invalid type: integer `1`, expected a string"},
      {Reply{200, R"({"key":"a"} x)"}, "trailing characters"},
  };
  for (const auto& c : cases) {
    FakeBackend server;
    set_base(server.url());
    server.on("POST", "/device_enrollment_tokens", c.reply);
    auto key = request_enrollment_token(m_source.session);
    ASSERT_FALSE(key);
    const std::string expected = c.message_prefix.starts_with("/") ? server.url() + c.message_prefix : c.message_prefix;
    EXPECT_TRUE(key.error().message().starts_with(expected)) << key.error().message();
    EXPECT_EQ(key.error().cause(), nullptr);
  }
}

TEST_F(BackendCalls, RegisterDevice) {
  const std::string reply =
      R"({"id":"dev-1","device_token":"dt","device_certificate_pem":"-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\n",)"
      R"("device_private_key_pem":"-----BEGIN PRIVATE KEY-----\nBB\n-----END PRIVATE KEY-----\n","more":true})";
  fb.on("POST", "/devices", Reply{201, reply});
  auto device = register_device(m_source.session, "my device&x=1");
  ASSERT_TRUE(device) << chain(device.error());
  EXPECT_EQ(device->id, "dev-1");
  EXPECT_EQ(device->device_token, "dt");
  EXPECT_EQ(device->device_certificate_pem, "-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(device->device_private_key_pem, "-----BEGIN PRIVATE KEY-----\nBB\n-----END PRIVATE KEY-----\n");
  auto requests = fb.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/devices");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].header("Content-Length"), "23");
  EXPECT_EQ(requests[0].body, "label=my+device%26x%3D1");
}

TEST_F(BackendCalls, RegisterDeviceFailures) {
  struct Case {
    Reply reply;
    std::string message_prefix;
  };
  const Case cases[] = {
      {Reply{200, R"({"id":"a","device_token":"b","device_certificate_pem":"c"})"},
       "missing field `device_private_key_pem`"},
      {Reply{200, std::string(10 * 1024 * 1024 + 1, ' ')}, "response too big for into_string"},
      {Reply{200, "\xff"}, "stream did not contain valid UTF-8"},
      {Reply{403, ""}, "/devices: status code 403"},
  };
  for (const auto& c : cases) {
    FakeBackend server;
    set_base(server.url());
    server.on("POST", "/devices", c.reply);
    auto device = register_device(m_source.session, "d");
    ASSERT_FALSE(device);
    const std::string expected = c.message_prefix.starts_with("/") ? server.url() + c.message_prefix : c.message_prefix;
    EXPECT_TRUE(device.error().message().starts_with(expected)) << device.error().message();
  }
}

} // namespace
} // namespace cvk::backend
