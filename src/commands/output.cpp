#include "commands/output.hpp"

#include "util/files.hpp"
#include "util/text.hpp"

#include <cstdio>
#include <unistd.h>

namespace cvk::commands {

CommandOutput::CommandOutput(bool json)
    : m_json(json), m_lines(json ? LineStream::standard_error : LineStream::standard_output) {}

Status CommandOutput::succeeded(const JsonMembers& members) {
  return document([&](JsonEmitter& json) {
    json.key("ok");
    json.boolean(true);
    members(json);
  });
}

Status CommandOutput::document(const JsonMembers& members) {
  if (!m_json) return {};
  std::fflush(stdout);
  FdSink sink(STDOUT_FILENO);
  JsonEmitter json(sink, JsonLayout::compact);
  json.begin_object();
  members(json);
  json.end_object();
  CVK_TRY(json.finish());
  return sink.write("\n");
}

void emit_error(JsonEmitter& json, const Error& error) {
  json.begin_object();
  json.key("message");
  json.string(error.message());
  json.key("causes");
  json.begin_array();
  for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause())
    json.string(cause->message());
  json.end_array();
  json.end_object();
}

void emit_path(JsonEmitter& json, const std::filesystem::path& path) { json.string(lossy_path(path)); }

} // namespace cvk::commands
