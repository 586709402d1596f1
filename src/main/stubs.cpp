// Placeholders until the provisioning commands land.
#include "main/identity.hpp"
#include "main/init.hpp"

namespace cvk::app {

Status init_command(const arguments::InitCmds&) { return fail("the init subcommand is not built yet"); }
Status identity_command(const arguments::IdentityCmds&) { return fail("the identity subcommand is not built yet"); }

} // namespace cvk::app
