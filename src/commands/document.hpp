#pragma once

#include "util/error.hpp"
#include "util/json_emitter.hpp"

#include <functional>

namespace cvk::commands {

// The members of a JSON document, written in order by whoever answers with it.
using DocumentMembers = std::function<void(JsonEmitter&)>;

// Write the one JSON document of a run with --json on standard output: `members` in one compact object and a
// line feed. Whatever the outcome, the run has answered from then on; the write's failure, if any.
Status write_document(const DocumentMembers& members);

// Whether this process has written its document: a failing command that already answered gets no second one.
bool document_written();

// The value of a failure's "error" member: {"message": the head message, "causes": [each cause, outermost
// first]}, the texts of the error report on standard error (with any sequence that is not UTF-8 replaced by
// U+FFFD).
void emit_error(JsonEmitter& json, const Error& error);

} // namespace cvk::commands
