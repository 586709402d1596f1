/*
 * Turns a signing request into one backend call, made only when a token is set.
 */
#include "signing/remote.hpp"

#include "backend/signing_service.hpp"

namespace cvk::signing {

Result<std::string> sign_remote(std::string text, const std::optional<std::string>& token,
                                const backend::Session& session) {
  // Only the token's presence is tested here: the request itself is given `session`.
  if (!token) return fail("no token defined");
  auto signature = backend::request_signature(session, std::move(text));
  if (!signature) return fail_wrapped("error fetching remote signature", signature.error());
  return signature;
}

} // namespace cvk::signing
