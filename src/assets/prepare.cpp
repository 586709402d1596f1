/*
 * Fills the manifest from one file or a directory tree, signs it and writes it back. The target
 * and the options choose one of three routes: a single file becomes the rootfs entry, a tree
 * becomes one archive entry, or the walked files become entries of their own. Each route records a
 * payload's path with its hash, and files of a tree get their destination from their path below
 * the target. A failure at any step returns at once, before the manifest is written.
 */
#include "assets/prepare.hpp"

#include "assets/compress.hpp"
#include "assets/paths.hpp"
#include "assets/zip.hpp"
#include "manifest/file.hpp"
#include "signing/sign.hpp"
#include "signing/zephyr.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>

namespace cvk::assets {
namespace {

namespace fs = std::filesystem;

// Lets the handle close on every return, the error ones included.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct Listed {
  std::string name;
  bool directory = false;
};

// One directory's entries in listing order. The directory is read whole and closed before its
// subdirectories are opened, so a deep tree does not hold one descriptor per level.
Result<std::vector<Listed>> list_directory(const fs::path& dir) {
  DirPtr handle(::opendir(dir.c_str()));
  if (!handle) return fail(last_system_error());
  std::vector<Listed> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a changed errno tells them
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(last_system_error());
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool directory = entry->d_type == DT_DIR;
    // Some file systems do not report the type. The link itself is examined, not what it points
    // to, so a link to a directory counts as a non-directory here just as it does by d_type, and
    // the walk cannot loop through it.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(handle.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(last_system_error());
      }
      directory = S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), directory});
  }
  return out;
}

// Directories themselves are not recorded, so an empty one leaves nothing in the list.
Status walk_into(const fs::path& dir, std::vector<fs::path>& out) {
  CVK_TRY_ASSIGN(std::vector<Listed> entries, list_directory(dir));
  for (const Listed& entry : entries) {
    fs::path path = dir / entry.name;
    if (entry.directory) {
      CVK_TRY(walk_into(path, out));
    } else {
      out.push_back(std::move(path));
    }
  }
  return {};
}

// Follows symbolic links, so a link to a regular file counts. A failing stat gives false, which
// leaves a missing target to be reported by the directory listing.
bool names_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Payload {
  std::string hash;
  fs::path path;
};

enum class Compression { on, off };

Result<Payload> make_payload(const fs::path& asset, Compression compression) {
  if (compression == Compression::on) {
    CVK_TRY_ASSIGN(std::string hash, compress_payload(asset));
    return Payload{std::move(hash), compressed_payload_path(asset)};
  }
  CVK_TRY_ASSIGN(std::string hash, hash_payload(asset));
  return Payload{std::move(hash), asset};
}

Result<std::string> target_name(const fs::path& target) {
  auto name = last_named_component(target);
  if (!name) return fail("the target " + debug_quoted(lossy_path(target)) + " does not end in a file name");
  return lossy_utf8(*name);
}

} // namespace

Result<std::vector<fs::path>> walk_target_tree(const fs::path& dir) {
  std::vector<fs::path> out;
  CVK_TRY(walk_into(dir, out));
  return out;
}

Status prepare(const arguments::PrepareCmds& cmds) {
  CVK_TRY_ASSIGN(manifest::ManifestInfo manifest, manifest::read_manifest());

  const fs::path& target = cmds.target;
  const bool rootfs_mode = names_regular_file(target);
  if (rootfs_mode && cmds.zip_target) {
    return fail("--zip-target packs a directory tree, but the target " + debug_quoted(lossy_path(target)) +
                " is a single file");
  }
  std::vector<fs::path> walk;
  if (!rootfs_mode) {
    CVK_TRY_ASSIGN(walk, walk_target_tree(target));
  }

  // Entries of an earlier run are replaced rather than added to, and the signature is empty while
  // the new one is made.
  manifest.signature.clear();
  manifest.files.clear();
  manifest.rootfs.reset();
  manifest.pre_install = cmds.pre_install;
  manifest.post_install = cmds.post_install;
  manifest.post_reboot = cmds.post_reboot;

  const bool zephyr = arguments::running_zephyr();
  const Compression compression = cmds.disable_compression || zephyr ? Compression::off : Compression::on;

  if (rootfs_mode) {
    CVK_TRY_ASSIGN(std::string name, target_name(target));
    CVK_TRY_ASSIGN(Payload payload, make_payload(target, compression));
    manifest.rootfs = manifest::RootfsEntry{std::move(name), lossy_path(payload.path), std::move(payload.hash),
                                            std::nullopt, std::nullopt};
  } else if (cmds.zip_target) {
    CVK_TRY_ASSIGN(fs::path archive, write_zip_archive(target, walk));
    CVK_TRY_ASSIGN(std::string hash, sha256_file_hex(archive));
    CVK_TRY_ASSIGN(std::string name, target_name(target));
    // Joining with "" leaves a trailing slash, so a base of "/opt" is recorded as the directory
    // "/opt/".
    manifest.files.push_back(manifest::FileEntry{std::move(name), cmds.file_base_path / "", lossy_path(archive),
                                                 std::move(hash), std::nullopt, std::nullopt, "archive"});
  } else {
    for (const fs::path& path : walk) {
      // Payloads left beside their assets by an earlier run are not assets. Those made in this
      // loop cannot turn up, as the walk was finished before it.
      if (path.extension() == ".corvanezstd") continue;
      auto below = components_below(path, target);
      if (!below) return fail("prefix not found");
      fs::path relative;
      // With target "tree" and base "/opt", "tree/bin/app" gives "bin/app" and so the destination
      // "/opt/bin/app".
      for (const std::string& component : *below) relative /= component;
      CVK_TRY_ASSIGN(Payload payload, make_payload(path, compression));
      manifest.files.push_back(manifest::FileEntry{lossy_path(path.filename()), cmds.file_base_path / relative,
                                                   lossy_path(payload.path), std::move(payload.hash),
                                                   std::nullopt, std::nullopt, std::nullopt});
    }
  }

  if (zephyr) {
    CVK_TRY_ASSIGN(manifest.signature, signing::sign_manifest_openssl(manifest));
  } else {
    CVK_TRY_ASSIGN(manifest.signature, signing::sign_manifest(manifest));
  }
  CVK_TRY(manifest::write_manifest(manifest));
  print_line("Manifest amended successfully");
  return {};
}

} // namespace cvk::assets
