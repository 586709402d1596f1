#include "backend/enrollment.hpp"

#include "support/backend_calls.hpp"
#include "support/error_chain.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cvk::backend {
namespace {

using test::chain_text;
using test::FakeBackend;
using test::Reply;

using test::BackendCalls;

TEST_F(BackendCalls, EnrollmentTokenRequest) {
  fb.on("POST", "/device_enrollment_tokens", Reply{201, R"({"note":"x","key":"enroll-\u00e9"})"});
  configure("tok", {"ignored"});
  auto key = request_enrollment_token(m_source.session);
  ASSERT_TRUE(key) << chain_text(key.error());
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
  ASSERT_TRUE(device) << chain_text(device.error());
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
