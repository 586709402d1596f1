#pragma once

#include "commands/document.hpp"
#include "util/error.hpp"
#include "util/json_emitter.hpp"
#include "util/reporter.hpp"

#include <filesystem>
#include <string_view>

namespace cvk::commands {

// How a command answers. Its lines go to standard output; with --json they go to standard error instead, and
// standard output carries the run's one JSON document (`write_document`), written once at the end.
class CommandOutput {
public:
  explicit CommandOutput(bool json);
  CommandOutput(const CommandOutput&) = delete;
  CommandOutput& operator=(const CommandOutput&) = delete;

  // Where the command and the services it calls tell what they do.
  Reporter& lines() { return m_lines; }
  bool json() const { return m_json; }

  // With --json, write the document of a success: "ok": true and then `members`; nothing otherwise.
  Status succeeded(const DocumentMembers& members);
  // With --json, write a document of `members` as they are (they include "ok"); nothing otherwise.
  Status document(const DocumentMembers& members);

private:
  bool m_json;
  StreamReporter m_lines;
};

// A path as a JSON string, with every sequence that is not valid UTF-8 replaced by U+FFFD.
void emit_path(JsonEmitter& json, const std::filesystem::path& path);

// A text from the command line or a file (a key, a name) as a JSON string, with every sequence that is not valid
// UTF-8 replaced by U+FFFD.
void emit_text(JsonEmitter& json, std::string_view text);

} // namespace cvk::commands
