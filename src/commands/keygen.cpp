/*
 * Makes the signer from the global options and the environment's session, asks it for its public
 * key and hands that key to the JSON document.
 */
#include "commands/keygen.hpp"

#include "commands/options.hpp"
#include "commands/output.hpp"

namespace cvk::commands {

Status keygen(const arguments::Cli& options, const arguments::KeygenCmds& cmds) {
  CommandOutput out(cmds.json);
  CVK_TRY_ASSIGN(const std::string public_key,
                 signing::make_signer(signing_settings(options, backend_session(options)), out.lines())->public_key());
  return out.succeeded([&](JsonEmitter& json) {
    json.key("public_key");
    emit_text(json, public_key);
  });
}

} // namespace cvk::commands
