/*
 * Writes a manifest as JSON by sending keys and values in a fixed order through an emitter into a
 * byte sink, and sets download locations by payload index. The pretty and compact text forms share
 * one path: a string is wrapped in a sink and handed to `write_manifest_json`, which runs the
 * emitter and then finishes it. A manifest field without a value is written as null rather than
 * left out. Replacements take effect while writing, so the manifest itself is not changed.
 */
#include "manifest/manifest.hpp"
#include "manifest/status_names.hpp"
#include "util/text.hpp"

namespace cvk::manifest {

namespace {

std::unexpected<Error> invalid_path() { return fail("path contains invalid UTF-8 characters"); }

// One entry in the key order of its kind: a file entry has an install location, and a file type only when it
// has one.
Status write_entry(JsonEmitter& out, const EntryView& entry, const JsonReplacements& replacements) {
  const bool file = entry.kind != EntryKind::rootfs;
  // Checked before the entry is opened, but the manifest's earlier members have already gone to
  // the emitter by then.
  if (file && !is_valid_utf8(entry.install_location)) return invalid_path();
  out.begin_object();
  out.key("name");
  out.string(entry.name);
  if (file) {
    out.key("install_location");
    out.string(entry.install_location);
  }
  out.key("download_location");
  // A replacement that is present but empty still wins over the entry's own value.
  out.string(replacements.download_location.value_or(entry.download_location));
  out.key("hash");
  out.string(entry.hash);
  out.key("pre_install");
  out.optional_string(entry.pre_install);
  out.key("post_install");
  out.optional_string(entry.post_install);
  if (file && entry.file_type) {
    out.key("file_type");
    out.string(*entry.file_type);
  }
  out.end_object();
  return {};
}

Status write_manifest(JsonEmitter& out, const ManifestInfo& manifest, const JsonReplacements& replacements) {
  out.begin_object();
  out.key("comment");
  out.optional_string(manifest.comment);
  out.key("id");
  out.string(manifest.id);
  out.key("ts");
  out.string(manifest.ts);
  out.key("version");
  out.number(manifest.version);
  out.key("name");
  out.string(manifest.name);
  out.key("signature");
  out.string(replacements.signature.value_or(manifest.signature));
  out.key("pre_install");
  out.optional_string(manifest.pre_install);
  out.key("post_install");
  out.optional_string(manifest.post_install);
  out.key("post_reboot");
  out.optional_string(manifest.post_reboot);
  out.key("rootfs");
  if (manifest.rootfs) {
    CVK_TRY(write_entry(out, manifest.rootfs->view(), replacements));
  } else {
    out.null();
  }
  out.key("files");
  out.begin_array();
  for (const EntryView entry : manifest.files)
    CVK_TRY(write_entry(out, entry, replacements));
  out.end_array();
  out.key("status");
  // A status that is unset and one held back by `without_status` look the same in the output.
  if (manifest.status && !replacements.without_status) {
    out.string(status_name(*manifest.status));
  } else {
    out.null();
  }
  out.key("path");
  if (manifest.path && !replacements.without_path) {
    // A path is a string of bytes that need not be UTF-8, unlike what JSON text requires. One held
    // back by `without_path` is not checked and cannot fail the call.
    if (!is_valid_utf8(manifest.path->native())) return invalid_path();
    out.string(manifest.path->native());
  } else {
    out.null();
  }
  out.end_object();
  return {};
}

Result<std::string> manifest_to_text(const ManifestInfo& manifest, JsonLayout layout) {
  std::string text;
  StringSink sink(text);
  CVK_TRY(write_manifest_json(manifest, sink, layout));
  return text;
}

} // namespace

// With a rootfs entry, index 0 means that entry and index 3 means file 2; without one, index 3
// means file 3. The index is not checked here, so it must be below the size of `payload_entries`.
void set_download_location(ManifestInfo& manifest, std::size_t index, std::string_view location) {
  if (manifest.rootfs) {
    if (index == 0) {
      manifest.rootfs->download_location = location;
      return;
    }
    --index;
  }
  manifest.files.set_download_location(index, location);
}

Status write_manifest_json(const ManifestInfo& manifest, ByteSink& sink, JsonLayout layout,
                           const JsonReplacements& replacements) {
  JsonEmitter out(sink, layout);
  CVK_TRY(write_manifest(out, manifest, replacements));
  // The emitter's calls above are not checked one by one, so this is where an error of the sink
  // comes out.
  return out.finish();
}

Result<std::string> manifest_to_pretty_json(const ManifestInfo& manifest) {
  return manifest_to_text(manifest, JsonLayout::pretty);
}

Result<std::string> manifest_to_compact_json(const ManifestInfo& manifest) {
  return manifest_to_text(manifest, JsonLayout::compact);
}

} // namespace cvk::manifest
