#include "commands/keygen.hpp"

#include "commands/options.hpp"

namespace cvk::commands {

Status keygen(const arguments::Cli& options) {
  CVK_TRY(signing::make_signer(signing_settings(options, backend_session(options)))->public_key());
  return {};
}

} // namespace cvk::commands
