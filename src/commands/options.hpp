#pragma once

#include "arguments/cli.hpp"
#include "backend/session.hpp"
#include "commands/transfer_report.hpp"
#include "signing/signer.hpp"

namespace cvk::commands {

// The backend session of the run: the token and tags of the global options, the settings of the environment and
// the command's tuning, read once.
// Requests tried again are told of on standard error.
inline backend::Session backend_session(const arguments::Cli& options, backend::Tuning tuning = {}) {
  backend::Session session = backend::Session::from_environment(options.token, options.tags, tuning);
  session.retry_notices = print_retry_notice;
  return session;
}

// The signing settings of the run, as the global options give them, with the run's backend session.
inline signing::SigningSettings signing_settings(const arguments::Cli& options, backend::Session session) {
  return signing::SigningSettings{options.signing_method, options.secret_key, options.password,  options.token,
                                  options.external_sign,  options.public_key, std::move(session)};
}

} // namespace cvk::commands
