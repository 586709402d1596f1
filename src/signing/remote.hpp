#pragma once

#include "backend/session.hpp"
#include "util/error.hpp"

#include <optional>
#include <string>

namespace cvk::signing {

// Have the backend sign `text`, which becomes the request body (POST /tokens/ota_sign), and return its signature
// unchanged; "no token defined" without a token, "error fetching remote signature" wrapping the cause when the
// request fails.
Result<std::string> sign_remote(std::string text, const std::optional<std::string>& token,
                                const backend::Session& session);

} // namespace cvk::signing
