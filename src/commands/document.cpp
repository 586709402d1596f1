#include "commands/document.hpp"

#include "util/files.hpp"
#include "util/text.hpp"

#include <cstdio>
#include <unistd.h>

namespace cvk::commands {

namespace {

bool g_document_written = false;

} // namespace

Status write_document(const DocumentMembers& members) {
  g_document_written = true;
  // Lines written through stdio before the document stay before it.
  std::fflush(stdout);
  FdSink sink(STDOUT_FILENO);
  JsonEmitter json(sink, JsonLayout::compact);
  json.begin_object();
  members(json);
  json.end_object();
  CVK_TRY(json.finish());
  return sink.write("\n");
}

bool document_written() { return g_document_written; }

void emit_error(JsonEmitter& json, const Error& error) {
  json.begin_object();
  json.key("message");
  // A message may carry bytes of a path or a reply that are not UTF-8; the document stays valid JSON.
  json.string(lossy_utf8(error.message()));
  json.key("causes");
  json.begin_array();
  for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause())
    json.string(lossy_utf8(cause->message()));
  json.end_array();
  json.end_object();
}

} // namespace cvk::commands
