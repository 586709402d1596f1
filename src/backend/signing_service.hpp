#pragma once

#include "backend/session.hpp"
#include "util/error.hpp"

#include <string>
#include <string_view>

namespace cvk::backend {

// The reply to a signing request.
struct RetSignatureEndpoint {
  std::string signature;
};

// Have the backend sign `text` (POST "/tokens/ota_sign" with the raw bytes, no content type) and return the
// reply's `signature` unchanged; the client's or the JSON reader's error. Never tried again.
Result<std::string> request_signature(const Session& session, std::string text);

// The body of the backend's signing public key (GET "/tokens/ota_signing_pubkey"), empty when it has none; the
// client's error.
Result<std::string> fetch_signing_public_key(const Session& session);

// Ask the backend to generate its signing key pair (POST "/tokens/ota_signing_pubkey" without a body) and return
// the reply's status (below 400); the client's error.
Result<long> generate_signing_key_pair(const Session& session);

} // namespace cvk::backend
