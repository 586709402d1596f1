#include "assets/walk.hpp"

#include "util/handle.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace cvk::assets {
namespace {

namespace fs = std::filesystem;

using DirPtr = Handle<DIR, ::closedir>;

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
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(last_system_error());
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool directory = entry->d_type == DT_DIR;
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

} // namespace

Result<std::vector<fs::path>> walk_target_tree(const fs::path& dir) {
  std::vector<fs::path> out;
  CVK_TRY(walk_into(dir, out));
  return out;
}

} // namespace cvk::assets
