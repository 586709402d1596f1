#include "manifest/manifest.hpp"
#include "manifest/status_names.hpp"
#include "util/text.hpp"

namespace cvk::manifest {

namespace {

enum class Layout { pretty, compact };

// Emits JSON tokens with the separators and indentation of one layout. Every container written here has
// at least one member except `files`, which is written "[]" when empty.
class JsonEmitter {
public:
  explicit JsonEmitter(Layout layout) : m_pretty(layout == Layout::pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  void key(std::string_view name) {
    separate();
    append_string(name);
    m_out += m_pretty ? ": " : ":";
  }
  // Start an element of an array.
  void element() { separate(); }

  void string(std::string_view text) { append_string(text); }
  void null() { m_out += "null"; }
  void unsigned_number(std::uint32_t value) { m_out += std::to_string(value); }
  void optional_string(const std::optional<std::string>& text) {
    if (text) {
      string(*text);
    } else {
      null();
    }
  }

  std::string take() { return std::move(m_out); }

  void append_string(std::string_view text) { append_json_string(m_out, text); }

private:
  void open(char bracket) {
    m_out += bracket;
    ++m_depth;
    m_first = true;
  }

  void close(char bracket) {
    --m_depth;
    if (!m_first && m_pretty) newline();
    m_out += bracket;
    // The container itself was a member of its parent, so the parent is no longer empty.
    m_first = false;
  }

  void separate() {
    if (!m_first) m_out += ',';
    m_first = false;
    if (m_pretty) newline();
  }

  void newline() {
    m_out += '\n';
    m_out.append(2 * m_depth, ' ');
  }

  std::string m_out;
  bool m_pretty;
  bool m_first = true;
  std::size_t m_depth = 0;
};

Result<std::string> path_text(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return fail("path contains invalid UTF-8 characters");
  return path.native();
}

void write_rootfs(JsonEmitter& out, const RootfsEntry& entry) {
  out.begin_object();
  out.key("name");
  out.string(entry.name);
  out.key("download_location");
  out.string(entry.download_location);
  out.key("hash");
  out.string(entry.hash);
  out.key("pre_install");
  out.optional_string(entry.pre_install);
  out.key("post_install");
  out.optional_string(entry.post_install);
  out.end_object();
}

Status write_file_entry(JsonEmitter& out, const FileEntry& entry) {
  CVK_TRY_ASSIGN(std::string install_location, path_text(entry.install_location));
  out.begin_object();
  out.key("name");
  out.string(entry.name);
  out.key("install_location");
  out.string(install_location);
  out.key("download_location");
  out.string(entry.download_location);
  out.key("hash");
  out.string(entry.hash);
  out.key("pre_install");
  out.optional_string(entry.pre_install);
  out.key("post_install");
  out.optional_string(entry.post_install);
  // Ordinary files carry no file_type key at all; only the archive entry has one.
  if (entry.file_type) {
    out.key("file_type");
    out.string(*entry.file_type);
  }
  out.end_object();
  return {};
}

Result<std::string> manifest_to_json(const ManifestInfo& manifest, Layout layout) {
  JsonEmitter out(layout);
  out.begin_object();
  out.key("comment");
  out.optional_string(manifest.comment);
  out.key("id");
  out.string(manifest.id);
  out.key("ts");
  out.string(manifest.ts);
  out.key("version");
  out.unsigned_number(manifest.version);
  out.key("name");
  out.string(manifest.name);
  out.key("signature");
  out.string(manifest.signature);
  out.key("pre_install");
  out.optional_string(manifest.pre_install);
  out.key("post_install");
  out.optional_string(manifest.post_install);
  out.key("post_reboot");
  out.optional_string(manifest.post_reboot);
  out.key("rootfs");
  if (manifest.rootfs) {
    write_rootfs(out, *manifest.rootfs);
  } else {
    out.null();
  }
  out.key("files");
  out.begin_array();
  for (const FileEntry& entry : manifest.files) {
    out.element();
    CVK_TRY(write_file_entry(out, entry));
  }
  out.end_array();
  out.key("status");
  if (manifest.status) {
    out.string(status_name(*manifest.status));
  } else {
    out.null();
  }
  out.key("path");
  if (manifest.path) {
    CVK_TRY_ASSIGN(std::string path, path_text(*manifest.path));
    out.string(path);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

} // namespace

Result<std::string> manifest_to_pretty_json(const ManifestInfo& manifest) {
  return manifest_to_json(manifest, Layout::pretty);
}

Result<std::string> manifest_to_compact_json(const ManifestInfo& manifest) {
  return manifest_to_json(manifest, Layout::compact);
}

} // namespace cvk::manifest
