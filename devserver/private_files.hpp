#pragma once

#include "util/error.hpp"
#include "util/files.hpp"

#include <filesystem>
#include <string>
#include <string_view>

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

// Make `dir` unless it exists (with its missing parents, mode 0700) and check that it can be trusted:
// a directory owned by this process's user, not writable by group or others, below directories that no
// other user can rename it out of. `what` names it in the error ("data directory").
Status ensure_private_directory(const std::filesystem::path& dir, std::string_view what);

// Make the directory `dir` unless it exists (mode 0700, never through a symbolic link) and check it and
// everything below it (not following links): only directories and regular files, each owned by this
// process's user and not writable by group or others. An error naming the first entry that is not.
Status ensure_private_tree(const std::filesystem::path& dir);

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
