/*
 * Picks the stream for a command's lines once, at construction, and passes documents on to
 * `write_document` only in JSON mode.
 */
#include "commands/output.hpp"

#include "util/text.hpp"

namespace cvk::commands {

CommandOutput::CommandOutput(bool json)
    : m_json(json), m_lines(json ? LineStream::standard_error : LineStream::standard_output) {}

Status CommandOutput::succeeded(const DocumentMembers& members) {
  // The members are handed on inside a callback, so without --json `members` is never called.
  return document([&](JsonEmitter& json) {
    json.key("ok");
    json.boolean(true);
    members(json);
  });
}

Status CommandOutput::document(const DocumentMembers& members) {
  if (!m_json) return {};
  return write_document(members);
}

void emit_path(JsonEmitter& json, const std::filesystem::path& path) { json.string(lossy_path(path)); }

void emit_text(JsonEmitter& json, std::string_view text) { json.string(lossy_utf8(text)); }

} // namespace cvk::commands
