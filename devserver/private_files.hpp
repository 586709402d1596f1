#pragma once

#include "util/error.hpp"
#include "util/files.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvk::devserver {

// The server keeps private keys in its data directory and in the development CA's directory, and trusts
// what it finds there. So it trusts only what no other local user can have put there or changed: every
// directory and file must belong to the user the server runs as and be writable by nobody else, nothing
// in them may be a symbolic link, and the directories above them must not let another user move them away.
// A place that is not so is refused with a message naming it and what is wrong, as ssh refuses its keys.

// What a file holds, which sets the mode it is written with and the access it may give others.
enum class FileSecrecy {
  secret, // a private key: 0600, refused when others may read it
  plain,  // a record or manifest: 0600 (the server's data is for its user)
  shared, // a certificate that clients are given: 0644
};

// The directories that one start of the server made: removed again (those still empty, the last made
// first) when it is destroyed, unless the start went through and kept them.
class MadeDirectories {
public:
  MadeDirectories() = default;
  MadeDirectories(const MadeDirectories&) = delete;
  MadeDirectories& operator=(const MadeDirectories&) = delete;
  ~MadeDirectories();

  void add(std::filesystem::path dir) { m_dirs.push_back(std::move(dir)); }
  // The start went through: what it made stays.
  void keep() { m_dirs.clear(); }

private:
  std::vector<std::filesystem::path> m_dirs;
};

// Check, making nothing, that `dir` can be trusted as far as it exists: the way to it is followed name by name
// as the system follows it, and every directory looked in must belong to root or to this process's user and
// be writable by nobody else (but for a sticky directory of root's, as /tmp), every symbolic link met must be
// this user's or root's, and `dir` itself, when it exists, a directory of this user's that its group and
// others may not write. `what` names it in the error ("data directory").
Status check_private_directory(const std::filesystem::path& dir, std::string_view what);

// Make `dir` unless it exists (with its missing parents, mode 0700, each recorded in `made`), check it as
// check_private_directory does, and return its real path: the server works under that path from then on,
// where no other user can lead it elsewhere, whatever becomes of a symbolic link in `dir`.
Result<std::filesystem::path> ensure_private_directory(const std::filesystem::path& dir, std::string_view what,
                                                       MadeDirectories& made);

// Make the directory `dir` unless it exists (mode 0700, never through a symbolic link, recorded in `made`) and
// check it and everything below it (not following links): only directories and regular files, each owned by
// this process's user and not writable by group or others. An error naming the first entry that is not.
Status ensure_private_tree(const std::filesystem::path& dir, MadeDirectories& made);

// What makes the file at `path` (followed through links), which holds a secret, unfit for it, or nothing: a
// regular file or named pipe that its group or others may read or write, or that belongs to a user other than
// root and this process's. Nothing either when it cannot be looked at (reading it will tell why).
std::optional<std::string> secret_file_problem(const std::filesystem::path& path);

// Whether `error` is the refusal of a directory or file that cannot be trusted (not a missing one).
bool is_refusal(const Error& error);

// Whether something is at `path` (a symbolic link counts, whether or not it leads anywhere).
Result<bool> entry_exists(const std::filesystem::path& path);

// Open a file of the server's own for reading: never through a symbolic link, and only a regular file
// owned by this process's user and not writable by group or others (with FileSecrecy::secret, nor
// readable by them). An error naming the file and what is wrong.
Result<Fd> open_own_file(const std::filesystem::path& path, FileSecrecy secrecy);

// The whole text of a file opened with open_own_file.
Result<std::string> read_own_file(const std::filesystem::path& path, FileSecrecy secrecy);

// Publish `text` at `path`: written to a temporary file beside it, created exclusively with the mode of
// `secrecy`, then renamed over `path` (WriteMode::replace: a symbolic link there is replaced, never
// written through) or linked to it (WriteMode::exclusive: fails with EEXIST when anything is there).
Status publish_own_file(const std::filesystem::path& path, std::string_view text, FileSecrecy secrecy,
                        WriteMode mode = WriteMode::replace);

} // namespace cvk::devserver
