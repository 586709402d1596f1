// Placeholders until the program flow and the provisioning commands land.
#include "main/app.hpp"
#include "main/identity.hpp"
#include "main/init.hpp"

namespace cvk::app {

int run_main(int, const char* const*) { return 1; }
Status run_command(const arguments::Cli&) { return fail("this subcommand is not built yet"); }
Status zephyr_sequence(const arguments::ZephyrCmds&) { return fail("the zephyr subcommand is not built yet"); }
Status init_command(const arguments::InitCmds&) { return fail("the init subcommand is not built yet"); }
Status identity_command(const arguments::IdentityCmds&) { return fail("the identity subcommand is not built yet"); }

} // namespace cvk::app
