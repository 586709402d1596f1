/*
 * Makes the backend's signing requests, each of which takes the session's token, sends one request
 * and reduces the reply to a single value.
 */
#include "backend/signing_service.hpp"

#include "backend/client.hpp"
#include "backend/endpoints.hpp"
#include "manifest/manifest.hpp"

namespace cvk::backend {

Result<std::string> request_signature(const Session& session, std::string text) {
  CVK_TRY_ASSIGN(std::string_view token, token_of(session));
  // The text is moved into the body as it is, since a signature holds only for exactly these
  // bytes.
  CVK_TRY_ASSIGN(Response response, send(session, backend_post(token, k_path_sign), RawBody{std::move(text)}));
  CVK_TRY_ASSIGN(std::string body, read_reply_text(response));
  CVK_TRY_ASSIGN(std::vector<std::string> fields,
                 manifest::read_string_record(body, "struct RetSignatureEndpoint", {"signature"}));
  // Only one field was asked for, so the first is the signature.
  return RetSignatureEndpoint{std::move(fields.front())}.signature;
}

Result<std::string> fetch_signing_public_key(const Session& session) {
  CVK_TRY_ASSIGN(std::string_view token, token_of(session));
  CVK_TRY_ASSIGN(Response response, send(session, backend_get(token, k_path_signing_pubkey), NoBody{}));
  return read_reply_text(response);
}

Result<long> generate_signing_key_pair(const Session& session) {
  CVK_TRY_ASSIGN(std::string_view token, token_of(session));
  CVK_TRY_ASSIGN(Response response, send(session, backend_post(token, k_path_signing_pubkey), NoBody{}));
  // The reply's body is left unread, as the status alone is the result.
  return response.status;
}

} // namespace cvk::backend
