/*
 * Obtains device credentials from the backend with two authenticated POST requests. Both take the
 * session's token first, so a session without one fails before anything is sent. The reply is then
 * read as size-limited text and parsed as a record of named strings, and the first step that fails
 * returns its error.
 */
#include "backend/enrollment.hpp"

#include "backend/client.hpp"
#include "backend/endpoints.hpp"
#include "manifest/manifest.hpp"

namespace cvk::backend {

Result<std::string> request_enrollment_token(const Session& session) {
  CVK_TRY_ASSIGN(std::string_view token, token_of(session));
  MultipartBody body{{MultipartField{"name", std::string("new_device_enrollment_token_from_cvk")}}};
  CVK_TRY_ASSIGN(Response response, send(session, backend_post(token, k_path_enrollment_tokens), body));
  CVK_TRY_ASSIGN(std::string text, read_reply_text(response));
  CVK_TRY_ASSIGN(std::vector<std::string> fields,
                 manifest::read_string_record(text, "struct RespKeyGenRemote", {"key"}));
  // `fields` follows the list of names given to the reader, here just "key".
  return RespKeyGenRemote{std::move(fields.at(0))}.key;
}

Result<RespEnrollment> register_device(const Session& session, std::string_view label) {
  CVK_TRY_ASSIGN(std::string_view token, token_of(session));
  FormBody body{{{"label", std::string(label)}}};
  CVK_TRY_ASSIGN(Response response, send(session, backend_post(token, k_path_devices), body));
  CVK_TRY_ASSIGN(std::string text, read_reply_text(response));
  CVK_TRY_ASSIGN(
      std::vector<std::string> fields,
      manifest::read_string_record(text, "struct RespEnrollment",
                                   {"id", "device_token", "device_certificate_pem", "device_private_key_pem"}));
  // Values are matched by position, so the name list above and the members of RespEnrollment must
  // keep the same order.
  return RespEnrollment{std::move(fields.at(0)), std::move(fields.at(1)), std::move(fields.at(2)),
                        std::move(fields.at(3))};
}

} // namespace cvk::backend
