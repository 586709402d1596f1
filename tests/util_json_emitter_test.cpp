/*
 * Checks the text a streaming JSON writer hands to its sink, in the pretty and the compact layout.
 * Most tests pass a callback to a helper that builds the writer over a string, runs the callback
 * and closes the document. The last test uses a sink that refuses writes, to see how a failure
 * travels from the sink to the final call.
 */
#include "util/json_emitter.hpp"

#include "util/files.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace cvk {
namespace {

// The string is read only after `finish`, because the emitter buffers and may still hold the tail
// of the document until then. A failed finish is recorded with EXPECT, so the caller still gets
// the partial text to compare.
std::string emit(JsonLayout layout, const std::function<void(JsonEmitter&)>& write) {
  std::string out;
  StringSink sink(out);
  JsonEmitter json(sink, layout);
  write(json);
  EXPECT_TRUE(json.finish());
  return out;
}

// Each document in both layouts: separators, indentation, empty containers and every kind of value.
TEST(JsonEmitter, LayoutsOfEachKindOfValue) {
  struct Case {
    const char* what;
    std::function<void(JsonEmitter&)> write;
    std::string pretty;
    std::string compact;
  };
  const Case cases[] = {
      {"empty object",
       [](JsonEmitter& j) {
         j.begin_object();
         j.end_object();
       },
       "{}", "{}"},
      {"empty array in an object",
       [](JsonEmitter& j) {
         j.begin_object();
         j.key("a");
         j.begin_array();
         j.end_array();
         j.end_object();
       },
       "{\n  \"a\": []\n}", "{\"a\":[]}"},
      {"scalars",
       [](JsonEmitter& j) {
         j.begin_object();
         j.key("n");
         j.number(0);
         j.key("max");
         // The largest 64-bit value must come out digit for digit; a detour through a double,
         // exact only up to 2^53, would round it.
         j.number(std::numeric_limits<std::uint64_t>::max());
         j.key("t");
         j.boolean(true);
         j.key("f");
         j.boolean(false);
         j.key("z");
         j.null();
         j.key("some");
         j.optional_string(std::optional<std::string>("x"));
         j.key("none");
         j.optional_string(std::optional<std::string_view>());
         j.end_object();
       },
       "{\n  \"n\": 0,\n  \"max\": 18446744073709551615,\n  \"t\": true,\n  \"f\": false,\n  \"z\": null,\n"
       "  \"some\": \"x\",\n  \"none\": null\n}",
       "{\"n\":0,\"max\":18446744073709551615,\"t\":true,\"f\":false,\"z\":null,\"some\":\"x\",\"none\":null}"},
      {"objects and arrays in an array",
       [](JsonEmitter& j) {
         j.begin_array();
         j.begin_object();
         j.key("k");
         j.begin_array();
         j.number(1);
         j.number(2);
         j.end_array();
         j.end_object();
         j.begin_object();
         j.end_object();
         j.string("s");
         j.end_array();
       },
       "[\n  {\n    \"k\": [\n      1,\n      2\n    ]\n  },\n  {},\n  \"s\"\n]", "[{\"k\":[1,2]},{},\"s\"]"},
      {"escapes in keys and values",
       [](JsonEmitter& j) {
         j.begin_object();
         j.key("q\"b\\");
         j.string("\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9");
         j.end_object();
       },
       "{\n  \"q\\\"b\\\\\": \"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9\"\n}",
       "{\"q\\\"b\\\\\":\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(emit(JsonLayout::pretty, c.write), c.pretty) << c.what;
    EXPECT_EQ(emit(JsonLayout::compact, c.write), c.compact) << c.what;
  }
}

// Texts far larger than the emitter's buffer, with escapes falling on every offset, come out whole and in order.
TEST(JsonEmitter, LongTextsAcrossTheBuffer) {
  std::string text;
  std::string escaped = "\"";
  // The run lengths cycle with periods 97 and 13, so a pair of lengths comes back only after 97 *
  // 13 = 1261 rounds and the escapes keep shifting against the buffer's edges. Round 0 adds just a
  // newline and a quote; round 14 adds 14 a's, a newline, one b and a quote.
  for (std::size_t i = 0; text.size() < 300 * 1024; ++i) {
    text += std::string(i % 97, 'a') + '\n' + std::string(i % 13, 'b') + '"';
    escaped += std::string(i % 97, 'a') + "\\n" + std::string(i % 13, 'b') + "\\\"";
  }
  escaped += '"';
  const std::string plain(200 * 1024, 'p');
  const std::string out = emit(JsonLayout::compact, [&](JsonEmitter& j) {
    j.begin_array();
    j.string(text);
    j.string(plain);
    j.string(text);
    j.end_array();
  });
  // Compared inside EXPECT_TRUE so that a failure prints only the size and not two texts of
  // several hundred kilobytes.
  EXPECT_TRUE(out == "[" + escaped + ",\"" + plain + "\"," + escaped + "]") << out.size();
}

// A sink that takes its first `accepted` writes and fails every one after.
class FailingSink final : public ByteSink {
public:
  explicit FailingSink(int accepted) : m_accepted(accepted) {}
  Status write(std::string_view bytes) override {
    // Counted before the refusal, so `m_calls` includes failed writes and shows whether the
    // emitter came back after one.
    ++m_calls;
    if (m_calls > m_accepted) return fail("disk full");
    m_bytes += bytes.size();
    return {};
  }
  int m_accepted;
  int m_calls = 0;
  std::size_t m_bytes = 0;
};

// The sink's first failure ends the writing: nothing more is handed to it, and `finish` reports that failure.
TEST(JsonEmitter, FirstSinkFailureIsKeptAndStopsTheWrites) {
  FailingSink sink(1);
  JsonEmitter json(sink, JsonLayout::compact);
  json.begin_array();
  for (int i = 0; i < 5; ++i)
    json.string(std::string(100 * 1024, 'x')); // each at least one write of its own
  json.end_array();
  Status done = json.finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "disk full");
  // One write accepted and one refused; a third call would mean the emitter went on after the
  // failure.
  EXPECT_EQ(sink.m_calls, 2);
}

} // namespace
} // namespace cvk
