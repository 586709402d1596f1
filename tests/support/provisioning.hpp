#pragma once

// Device provisioning through the binary against a fake backend that issues enrollment tokens and devices.

#include "support/fake_backend.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvk::test {

// Tests of commands whose modules land separately skip while a stub still answers for one of them.
inline const std::string k_token_reply = R"({"key":"enr-Tok/1","other":"ignored"})";
inline const std::string k_cert = "-----BEGIN CERTIFICATE-----\r\nMIIB\"x\r\n-----END CERTIFICATE-----\r\n";
inline const std::string k_key = "-----BEGIN PRIVATE KEY-----\nMC4C\tAQ\n-----END PRIVATE KEY-----\n";
// The reply as JSON: the PEM texts with their CR LF, quote and tab escaped.
inline const std::string k_enrollment_reply =
    R"({"id":"dev-42","device_token":"dtok","device_certificate_pem":"-----BEGIN CERTIFICATE-----\r\nMIIB\"x\r\n-----END CERTIFICATE-----\r\n","device_private_key_pem":"-----BEGIN PRIVATE KEY-----\nMC4C\tAQ\n-----END PRIVATE KEY-----\n"})";
// The same four members as the device files hold them.
inline const std::string k_enrollment_members =
    "    \"device_id\": \"dev-42\",\n"
    "    \"device_token\": \"dtok\",\n"
    "    \"device_certificate_pem\": \"-----BEGIN CERTIFICATE-----\\r\\nMIIB\\\"x\\r\\n-----END "
    "CERTIFICATE-----\\r\\n\",\n"
    "    \"device_private_key_pem\": \"-----BEGIN PRIVATE KEY-----\\nMC4C\\tAQ\\n-----END PRIVATE KEY-----\\n\"";

class Provisioning : public ::testing::Test {
protected:
  Provisioning() {
    fb.on("POST", "/device_enrollment_tokens", Reply{200, k_token_reply});
    fb.on("POST", "/devices", Reply{201, k_enrollment_reply});
  }

  RunResult cvk(std::vector<std::string> args) { return run_cvk(sb, args, {.env = {{"CORVANE_BACKEND", fb.url()}}}); }

  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : fb.requests())
      if (r.path() == path) out.push_back(r);
    return out;
  }

  Sandbox sb;
  FakeBackend fb;
};

} // namespace cvk::test
