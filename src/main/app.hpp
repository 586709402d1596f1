#pragma once

namespace cvk::app {

// The process entry: parse, switch to the external signing method when a command is given, run the
// subcommand, report a failure; returns the exit status.
int run_main(int argc, char** argv);

} // namespace cvk::app
