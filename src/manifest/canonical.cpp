#include "manifest/canonical.hpp"

namespace cvk::manifest {

namespace {

// What may change after signing without invalidating the signature is left out of what is signed.
constexpr JsonReplacements k_unsigned_fields{
    .signature = "", .download_location = "", .without_status = true, .without_path = true};

} // namespace

Status write_canonical_manifest_text(const ManifestInfo& manifest, ByteSink& sink) {
  return write_manifest_json(manifest, sink, JsonLayout::compact, k_unsigned_fields);
}

Result<std::string> canonical_manifest_text(const ManifestInfo& manifest) {
  // Measured first, so that the text of a large tree is allocated once rather than grown by copying.
  CountingSink counter;
  CVK_TRY(write_canonical_manifest_text(manifest, counter));
  std::string text;
  text.reserve(counter.size());
  StringSink sink(text);
  CVK_TRY(write_canonical_manifest_text(manifest, sink));
  return text;
}

} // namespace cvk::manifest
