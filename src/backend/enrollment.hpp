#pragma once

#include "backend/session.hpp"
#include "util/error.hpp"

#include <string>
#include <string_view>

namespace cvk::backend {

// The reply to an enrollment token request.
struct RespKeyGenRemote {
  std::string key; // the device enrollment token
};

// The reply to a device registration: the device's credentials.
struct RespEnrollment {
  std::string id;
  std::string device_token;
  std::string device_certificate_pem;
  std::string device_private_key_pem;
};

// Ask the backend for a device enrollment token and return it; the client's or reader's error on failure.
Result<std::string> request_enrollment_token(const Session& session);

// Register a device under `label` in advance and return its credentials.
Result<RespEnrollment> register_device(const Session& session, std::string_view label);

} // namespace cvk::backend
