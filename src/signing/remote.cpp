#include "signing/remote.hpp"

#include "backend/client.hpp"
#include "backend/endpoints.hpp"
#include "manifest/manifest.hpp"

namespace cvk::signing {

Result<std::string> sign_remote(std::string text, const std::optional<std::string>& token) {
  if (!token) return fail("no token defined");
  auto signature = [&]() -> Result<std::string> {
    backend::Request request = backend::backend_post(*token, backend::k_path_sign);
    CVK_TRY_ASSIGN(backend::Response response, backend::send(request, backend::RawBody{std::move(text)}));
    CVK_TRY_ASSIGN(std::string body, backend::read_reply_text(response));
    CVK_TRY_ASSIGN(std::vector<std::string> fields,
                   manifest::read_string_record(body, "struct RetSignatureEndpoint", {"signature"}));
    return std::move(fields.front());
  }();
  if (!signature) return fail_wrapped("error fetching remote signature", signature.error());
  return signature;
}

} // namespace cvk::signing
