#pragma once

#include "arguments/cli.hpp"
#include "signing/signer.hpp"

namespace cvk::commands {

// The signing settings of the run, as the global options give them.
inline signing::SigningSettings signing_settings(const arguments::Cli& options) {
  return signing::SigningSettings{options.signing_method, options.secret_key,    options.password,
                                  options.token,          options.external_sign, options.public_key};
}

} // namespace cvk::commands
