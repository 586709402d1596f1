// libFuzzer target for the readers of outside input: the manifest reader (manifest files and the backend's
// released manifest) and the reply-record reader. Besides "no crash, no hang, no undefined behaviour" it
// checks properties the rest of the tool relies on:
//   - every failure ends in " at line L column C" with a position inside the text;
//   - a manifest that reads writes in both forms, and each form reads back to the same manifest;
//   - json_string escapes any valid UTF-8 text so that it reads back unchanged.
#include "manifest/manifest.hpp"
#include "util/text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace cvk::manifest;

[[noreturn]] void violated(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_position(std::string_view text, const std::string& message) {
  std::size_t at = message.rfind(" at line ");
  if (at == std::string::npos) violated("message without position", message);
  unsigned long long line = 0, column = 0;
  if (std::sscanf(message.c_str() + at, " at line %llu column %llu", &line, &column) != 2) {
    violated("malformed position", message);
  }
  std::size_t newlines = 0;
  for (char c : text)
    newlines += c == '\n';
  if (line < 1 || line > newlines + 1 || column > text.size()) violated("position outside the text", message);
}

void check_manifest(std::string_view text) {
  auto manifest = manifest_from_json(text);
  if (!manifest) {
    check_position(text, manifest.error().message());
    return;
  }
  auto pretty = manifest_to_pretty_json(*manifest);
  auto compact = manifest_to_compact_json(*manifest);
  if (!pretty || !compact) violated("a manifest that reads does not write", text);
  auto from_pretty = manifest_from_json(*pretty);
  if (!from_pretty || !(*from_pretty == *manifest)) violated("pretty form does not read back", *pretty);
  auto from_compact = manifest_from_json(*compact);
  if (!from_compact || !(*from_compact == *manifest)) violated("compact form does not read back", *compact);
  auto pretty_again = manifest_to_pretty_json(*from_compact);
  if (!pretty_again || *pretty_again != *pretty) violated("writing is not stable", *pretty);
}

void check_record(std::string_view text) {
  auto values = read_string_record(text, "RespEnrollment",
                                   {"id", "device_token", "device_certificate_pem", "device_private_key_pem"});
  if (!values) check_position(text, values.error().message());
  if (values && values->size() != 4) violated("record with the wrong number of values", text);
}

void check_string_escaping(std::string_view text) {
  if (!cvk::is_valid_utf8(text)) return;
  std::string record = "{\"url\":" + cvk::json_string(text) + "}";
  auto values = read_string_record(record, "RetPayloadBinPush", {"url"});
  if (!values || values->size() != 1 || (*values)[0] != text) violated("escaped text does not read back", record);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_manifest(text);
  check_record(text);
  check_string_escaping(text);
  return 0;
}
