#include "main/app.hpp"

#include "arguments/parse.hpp"
#include "commands/document.hpp"
#include "main/subcommands.hpp"
#include "util/text.hpp"

#include <cstdio>
#include <string_view>
#include <utility>
#include <variant>

namespace cvk::app {

namespace {

// Whether the chosen subcommand answers with one JSON document (--json).
bool answers_in_json(const arguments::Cli& options) {
  return std::visit([](const auto& cmds) { return cmds.json; }, options.command);
}

} // namespace

// With --json, standard output carries exactly one JSON document, and every line that would go there goes to
// standard error instead. The contract between a command and this entry:
// - A command writes its document through commands::write_document (CommandOutput::document goes through
//   it): on success, and on a failure that has more to tell than the error itself (verify's checks with
//   "ok": false and "error").
// - A command that fails without having written one just returns its error; here, the failure document
//   {"ok": false, "error": {"message": <head>, "causes": [...]}} is written for it.
// - Whether the command answered is asked of commands::document_written(), so no run writes two documents.
// The exit status and the error report on standard error are the same as without --json. A usage error
// ends the process inside the parser, with no document.
int run_main(int argc, char** argv) {
  arguments::Cli options = arguments::parse_command_line(argc, argv, subcommand_syntax());
  const bool json = answers_in_json(options);
  if (options.external_sign && options.signing_method != "external") {
    std::FILE* lines = json ? stderr : stdout;
    std::fputs("External signing command provided, switching signing method to 'external'\n", lines);
    std::fflush(lines);
    options.signing_method = "external";
  }
  // From here on the options are read only: each command takes what it needs from them once, at its top.
  Status status = run_command(options);
  if (status) return 0;
  if (json && !commands::document_written()) {
    // Standard output may be closed or a broken pipe; the report below still tells the failure.
    (void)commands::write_document([&](JsonEmitter& document) {
      document.key("ok");
      document.boolean(false);
      document.key("error");
      commands::emit_error(document, status.error());
    });
  }
  // Messages carry paths, URLs and the backend's words: whatever control character a message let through is
  // escaped here, while the report's own line breaks stay.
  const std::string report = escape_controls(format_error_report(status.error()), LineFeeds::kept);
  std::fflush(stdout);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

} // namespace cvk::app
