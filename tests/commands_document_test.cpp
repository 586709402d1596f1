// The "error" member of a failure document: the head and the causes as the report on standard error shows them.
#include "commands/document.hpp"

#include "util/files.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cvk::commands {
namespace {

std::string error_member(const Error& error) {
  std::string out;
  StringSink sink(out);
  JsonEmitter json(sink, JsonLayout::compact);
  emit_error(json, error);
  EXPECT_TRUE(json.finish());
  return out;
}

TEST(Document, ErrorMemberHoldsTheHeadAndEveryCauseOutermostFirst) {
  EXPECT_EQ(error_member(Error("no token defined")), R"({"message":"no token defined","causes":[]})");
  // Several causes in the report's order; a line break and quotes escaped; bytes that are not UTF-8 (from a
  // path) replaced, so the document stays JSON.
  const Error chain = Error::wrap("cannot read \"a\xff.json\"",
                                  Error::wrap("first line\nsecond line", Error("No such file or directory")));
  EXPECT_EQ(error_member(chain), "{\"message\":\"cannot read \\\"a\xEF\xBF\xBD.json\\\"\",\"causes\":"
                                 "[\"first line\\nsecond line\",\"No such file or directory\"]}");
}

} // namespace
} // namespace cvk::commands
