#include "main/app.hpp"

#include "arguments/parse.hpp"
#include "main/subcommands.hpp"
#include "util/reporter.hpp"

#include <cstdio>
#include <utility>
#include <variant>

namespace cvk::app {

int run_main(int argc, const char* const* argv) {
  arguments::Cli options = arguments::parse_command_line(argc, argv, subcommand_syntax());
  if (options.external_sign && options.signing_method != "external") {
    // With --json, standard output is kept for the command's document.
    const bool json = std::visit([](const auto& cmds) { return cmds.json; }, options.command);
    StreamReporter(json ? LineStream::standard_error : LineStream::standard_output)
        .line("External signing command provided, switching signing method to 'external'");
    options.signing_method = "external";
  }
  // From here on the options are read only: each command takes what it needs from them once, at its top.
  Status status = run_command(options);
  if (status) return 0;
  std::string report = format_error_report(status.error());
  std::fflush(stdout);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

} // namespace cvk::app
