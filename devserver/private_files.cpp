#include "private_files.hpp"

#include "util/text.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>
#include <vector>

namespace cvk::devserver {

namespace fs = std::filesystem;

namespace {

// "nobody (uid 65534)", or "uid 65534" for a user without a name.
std::string user_text(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  std::string id = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return std::string(found->pw_name) + " (" + id + ")";
  return id;
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Who besides the owner may write, as a message says it: "group", "others", "group and others".
std::string writers(mode_t mode) {
  bool group = (mode & S_IWGRP) != 0, others = (mode & S_IWOTH) != 0;
  return group && others ? "group and others" : group ? "group" : "others";
}

// A refusal carries EPERM, so that callers can tell it from a file that is missing or does not read.
Error refused(std::string_view what, const fs::path& path, const std::string& problem) {
  std::string head = "refusing ";
  if (!what.empty()) head += std::string(what) + " ";
  return Error::system(head + escaped_path(path) + ": " + problem, EPERM);
}

// What keeps the entry described by `st` from being trusted, or nothing: another owner, or write access
// for group or others.
std::optional<std::string> ownership_problem(const struct stat& st, const fs::path& path) {
  uid_t me = ::geteuid();
  if (st.st_uid != me)
    return "it is owned by " + user_text(st.st_uid) + ", not by " + user_text(me) + ", the user this server runs as";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "it is writable by " + writers(st.st_mode) + " (mode " + mode_text(st.st_mode) +
           "); make it private with chmod go-w " + escaped_path(path);
  return std::nullopt;
}

// A directory that the way to `dir` looks in must not let another user rename what it holds and put their own
// in its place: it belongs to root or to this user and is writable by nobody else (neither its group nor
// others), but for a sticky directory of root's such as /tmp, where nobody may rename what is not theirs.
Status check_looked_in(const fs::path& above, const struct stat& st, const fs::path& dir, std::string_view what) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return fail(refused(
        what, dir, escaped_path(above) + " above it is owned by " + user_text(st.st_uid) + ", who could move it away"));
  bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  bool sticky_of_root = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  if (shared && !sticky_of_root) {
    std::string problem = escaped_path(above) + " above it is writable by " + writers(st.st_mode) + " (mode " +
                          mode_text(st.st_mode) + ")";
    problem += (st.st_mode & S_ISVTX) != 0 ? ", and only a sticky directory of root's (as /tmp) may be so"
                                           : ", who could move it away";
    return fail(refused(what, dir, problem));
  }
  return {};
}

// Where the way to a directory leads: the real path of the deepest part of it that exists (with what lstat(2)
// says of that), and the names that follow it, the first of which does not exist yet.
struct Way {
  fs::path real;
  struct stat st {};
  std::vector<std::string> missing;
};

// The most symbolic links one way may pass, as the system's own limit.
constexpr int k_max_links = 40;

// Follow `dir` as the system does, one name at a time, checking each directory looked in and each symbolic
// link met: a way that another user could change, now or later, is refused.
Result<Way> follow_way(const fs::path& dir, std::string_view what) {
  auto unreachable = [&](int errnum, const fs::path& path) {
    return fail_wrapped("cannot open the " + std::string(what), system_error(errnum, path));
  };
  std::error_code ec;
  fs::path start = fs::absolute(dir, ec);
  if (ec) return unreachable(ec.value(), dir);
  std::deque<std::string> names;
  for (const fs::path& name : start.relative_path())
    names.push_back(name.native());
  Way way;
  auto from_root = [&]() -> Status {
    way.real = "/";
    if (::stat("/", &way.st) != 0) return unreachable(errno, way.real);
    return {};
  };
  CVK_TRY(from_root());
  int links = 0;
  while (!names.empty()) {
    std::string name = std::move(names.front());
    names.pop_front();
    if (name.empty() || name == ".") continue;
    if (!S_ISDIR(way.st.st_mode)) return unreachable(ENOTDIR, way.real);
    if (name == "..") {
      way.real = way.real.parent_path();
      if (::lstat(way.real.c_str(), &way.st) != 0) return unreachable(errno, way.real);
      continue;
    }
    CVK_TRY(check_looked_in(way.real, way.st, dir, what));
    fs::path next = way.real / name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return unreachable(errno, next);
      // As mkdir -p makes them: the first one now, the rest (".." among them) as the way goes on.
      way.missing.push_back(std::move(name));
      for (std::string& rest : names)
        if (!rest.empty() && rest != ".") way.missing.push_back(std::move(rest));
      return way;
    }
    if (!S_ISLNK(st.st_mode)) {
      way.real = std::move(next);
      way.st = st;
      continue;
    }
    // A link that another user may point elsewhere would choose where the server keeps its keys.
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
      return fail(refused(what, dir,
                          escaped_path(next) + ", a symbolic link on the way to it, is owned by " +
                              user_text(st.st_uid) + ", who could point it elsewhere"));
    if (++links > k_max_links) return unreachable(ELOOP, dir);
    fs::path target = fs::read_symlink(next, ec);
    if (ec) return unreachable(ec.value(), next);
    if (target.is_absolute()) CVK_TRY(from_root());
    std::vector<std::string> parts;
    for (const fs::path& part : target.relative_path())
      parts.push_back(part.native());
    names.insert(names.begin(), parts.begin(), parts.end());
  }
  return way;
}

// The directory at the end of a way that exists: this user's, not writable by group or others.
Status check_way_end(const Way& way, const fs::path& dir, std::string_view what) {
  if (!S_ISDIR(way.st.st_mode)) return fail_wrapped("cannot open the " + std::string(what), system_error(ENOTDIR, dir));
  if (auto problem = ownership_problem(way.st, dir)) return fail(refused(what, dir, *problem));
  return {};
}

// Make the directory `dir` (mode 0700) unless something is there already.
Status make_directory(const fs::path& dir, MadeDirectories& made) {
  if (::mkdir(dir.c_str(), 0700) == 0)
    made.add(dir);
  else if (errno != EEXIST)
    return fail_wrapped("cannot create directory", system_error(errno, dir));
  return {};
}

// The problem of one entry met in a walk (not following links), as lstat(2) described it in `st`, or nothing.
std::optional<std::string> entry_problem(const fs::path& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link, and the server follows none in its own directories";
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return "it is neither a directory nor a regular file";
  return ownership_problem(st, path);
}

} // namespace

MadeDirectories::~MadeDirectories() {
  // rmdir(2) removes only an empty directory: what somebody has put in one since is never lost.
  for (auto it = m_dirs.rbegin(); it != m_dirs.rend(); ++it)
    ::rmdir(it->c_str());
}

Status check_private_directory(const fs::path& dir, std::string_view what) {
  CVK_TRY_ASSIGN(Way way, follow_way(dir, what));
  // What is missing will be made in a directory that the way has looked in, and so checked.
  if (!way.missing.empty()) return {};
  return check_way_end(way, dir, what);
}

Result<fs::path> ensure_private_directory(const fs::path& dir, std::string_view what, MadeDirectories& made) {
  // One name at a time, each made in a directory just checked; the way is followed anew after each, so that
  // what another process made meanwhile (mkdir's EEXIST) is checked before anything is made in it.
  for (std::size_t made_here = 0;; ++made_here) {
    CVK_TRY_ASSIGN(Way way, follow_way(dir, what));
    if (way.missing.empty()) {
      CVK_TRY(check_way_end(way, dir, what));
      return way.real;
    }
    fs::path next = way.real / way.missing.front();
    if (::mkdir(next.c_str(), 0700) == 0)
      made.add(next);
    else if (errno != EEXIST || made_here > 4 * static_cast<std::size_t>(k_max_links))
      return fail_wrapped("cannot create directory", system_error(errno, next));
  }
}

Status ensure_private_tree(const fs::path& dir, MadeDirectories& made) {
  CVK_TRY(make_directory(dir, made));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(system_error(errno, dir));
  if (auto problem = entry_problem(dir, st)) return fail(refused("", dir, *problem));
  if (!S_ISDIR(st.st_mode)) return fail(refused("", dir, "it is not a directory"));
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  // The directory being listed when the listing fails: the one just met, which the walk enters next, or the
  // one that holds the entry just met.
  fs::path listing = dir;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) != 0) return fail(system_error(errno, it->path()));
    if (auto problem = entry_problem(it->path(), st)) return fail(refused("", it->path(), *problem));
    listing = S_ISDIR(st.st_mode) ? it->path() : it->path().parent_path();
  }
  if (ec) return fail_wrapped("cannot list directory", system_error(ec.value(), listing));
  return {};
}

bool is_refusal(const Error& error) { return error.system_code() == EPERM; }

Result<bool> entry_exists(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(system_error(errno, path));
}

Result<Fd> open_own_file(const fs::path& path, FileSecrecy secrecy) {
  // Non-blocking, so that a FIFO planted in place of a file cannot hold the server up.
  auto opened = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!opened) {
    if (opened.error().system_code() == ELOOP)
      return fail(refused("", path, "it is a symbolic link, and the server follows none in its own directories"));
    return fail(about_file(opened.error(), path));
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return fail(system_error(errno, path));
  if (!S_ISREG(st.st_mode)) return fail(refused("", path, "it is not a regular file"));
  if (auto problem = ownership_problem(st, path)) return fail(refused("", path, *problem));
  if (secrecy == FileSecrecy::secret && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return fail(refused("", path,
                        "the private key in it is open to others (mode " + mode_text(st.st_mode) +
                            "); make it private with chmod 600 " + escaped_path(path)));
  return std::move(*opened);
}

Result<std::string> read_own_file(const fs::path& path, FileSecrecy secrecy) {
  CVK_TRY_ASSIGN(Fd fd, open_own_file(path, secrecy));
  std::string text;
  char buffer[16384];
  for (;;) {
    auto n = read_some(fd.get(), buffer, sizeof buffer);
    if (!n) return fail_wrapped("cannot read", about_file(n.error(), path));
    if (*n == 0) return text;
    text.append(buffer, *n);
  }
}

Status publish_own_file(const fs::path& path, std::string_view text, FileSecrecy secrecy, WriteMode mode) {
  auto written = [&]() -> Status {
    CVK_TRY_ASSIGN(PendingFile file, PendingFile::create(path, secrecy == FileSecrecy::secret ? FileAccess::owner_only
                                                                                              : FileAccess::shared));
    mode_t bits = secrecy == FileSecrecy::shared ? 0644 : 0600;
    if (::fchmod(file.fd(), bits) != 0) return fail(last_system_error());
    CVK_TRY(write_all(file.fd(), text));
    if (mode == WriteMode::exclusive) return file.commit_exclusive();
    return file.commit(Durability::synced);
  }();
  if (!written) return fail_wrapped("cannot write", about_file(std::move(written).error(), path));
  return {};
}

std::optional<std::string> secret_file_problem(const fs::path& path) {
  struct stat st {};
  // What is not a file on disk (a terminal, an anonymous pipe) is read once and holds nothing for later.
  if (::stat(path.c_str(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))) return std::nullopt;
  uid_t me = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != me)
    return "it is owned by " + user_text(st.st_uid) + ", who could change it, not by " + user_text(me) +
           ", the user this server runs as";
  auto classes = [](mode_t group_bit, mode_t others_bit, mode_t mode) {
    return writers(((mode & group_bit) != 0 ? S_IWGRP : 0) | ((mode & others_bit) != 0 ? S_IWOTH : 0));
  };
  bool readable = (st.st_mode & (S_IRGRP | S_IROTH)) != 0, writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!readable && !writable) return std::nullopt;
  std::string read_by = classes(S_IRGRP, S_IROTH, st.st_mode), written_by = classes(S_IWGRP, S_IWOTH, st.st_mode);
  std::string access = readable && writable && read_by == written_by ? "readable and writable by " + read_by
                       : readable && writable ? "readable by " + read_by + " and writable by " + written_by
                       : readable             ? "readable by " + read_by
                                              : "writable by " + written_by;
  return "it is " + access + " (mode " + mode_text(st.st_mode) + "); make it private with chmod 600 " +
         escaped_path(path);
}

} // namespace cvk::devserver
