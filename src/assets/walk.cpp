#include "assets/walk.hpp"

#include "assets/naming.hpp"
#include "util/files.hpp"
#include "util/handle.hpp"

#include <cerrno>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace cvk::assets {
namespace {

namespace fs = std::filesystem;

using DirPtr = Handle<DIR, ::closedir>;

enum class Kind : unsigned char { directory, regular_file, other };

// One directory's entries in listing order: the names one after the other, and where each ends with its kind.
// One listing is kept per depth and reused for every directory at that depth.
struct Listing {
  std::string names;
  std::vector<std::pair<std::size_t, Kind>> entries;
};

// The directory is read whole and closed before its subdirectories are opened, so that a deep tree does not
// hold one descriptor per level.
Status list_directory(const fs::path& dir, Listing& out) {
  out.names.clear();
  out.entries.clear();
  DirPtr handle(::opendir(dir.c_str()));
  if (!handle) return fail(last_system_error(dir));
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(last_system_error(dir));
      return {};
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Kind kind = entry->d_type == DT_DIR ? Kind::directory : entry->d_type == DT_REG ? Kind::regular_file : Kind::other;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(handle.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(last_system_error(dir / entry->d_name));
      }
      kind = S_ISDIR(st.st_mode) ? Kind::directory : S_ISREG(st.st_mode) ? Kind::regular_file : Kind::other;
    }
    // A temporary file of a publication in progress, or left by an interrupted run, is nobody's asset; a
    // compressed payload is what an earlier prepare made of one, possibly of a file deleted since.
    if (kind != Kind::directory && (is_pending_file_name(name) || is_compressed_payload_name(name))) continue;
    out.names.append(name);
    out.entries.emplace_back(out.names.size(), kind);
  }
}

class Walker {
public:
  Walker(std::string& names, std::vector<std::size_t>& ends, std::vector<bool>& regular)
      : m_names(names), m_ends(ends), m_regular(regular) {}

  // Walk the directory `dir` at `depth` below the target; m_relative holds its path below the target.
  Status walk(const fs::path& dir, std::size_t depth) {
    if (m_listings.size() <= depth) m_listings.resize(depth + 1);
    Listing& listing = m_listings[depth]; // a deque: deeper levels added meanwhile leave it in place
    CVK_TRY(list_directory(dir, listing));
    const std::size_t prefix = m_relative.size();
    std::size_t begin = 0;
    for (const auto& [end, kind] : listing.entries) {
      const std::string_view name = std::string_view(listing.names).substr(begin, end - begin);
      begin = end;
      if (prefix > 0) m_relative += '/';
      m_relative += name;
      if (kind == Kind::directory) {
        CVK_TRY(walk(dir / name, depth + 1));
      } else {
        m_names += m_relative;
        m_ends.push_back(m_names.size());
        m_regular.push_back(kind == Kind::regular_file);
      }
      m_relative.resize(prefix);
    }
    return {};
  }

private:
  std::string& m_names;
  std::vector<std::size_t>& m_ends;
  std::vector<bool>& m_regular;
  std::deque<Listing> m_listings;
  std::string m_relative;
};

} // namespace

std::string_view WalkList::directory(std::size_t index) const {
  const std::string_view path = relative(index);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::vector<fs::path> WalkList::paths() const {
  std::vector<fs::path> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i)
    out.push_back(path(i));
  return out;
}

Result<WalkList> walk_target_tree(const fs::path& dir) {
  WalkList list(dir);
  Walker walker(list.m_names, list.m_ends, list.m_regular);
  CVK_TRY(walker.walk(dir, 0));
  return list;
}

} // namespace cvk::assets
