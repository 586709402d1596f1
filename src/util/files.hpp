#pragma once

#include "util/error.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_set>

namespace cvk {

// An owned file descriptor, closed on destruction.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  int release() { return std::exchange(m_fd, -1); }
  // Close now and report a failure of close(2).
  Status close();

private:
  int m_fd = -1;
};

// Bytes read in order from somewhere: a local file, or a download in progress.
class ByteSource {
public:
  virtual ~ByteSource() = default;
  // Read up to `size` bytes; 0 at the end; the source's error on failure.
  virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

// The bytes of an open file, from where it stands; a failure to read names `path` when one is given.
class FdSource final : public ByteSource {
public:
  explicit FdSource(Fd fd, std::filesystem::path path = {}) : m_fd(std::move(fd)), m_path(std::move(path)) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override;

private:
  Fd m_fd;
  std::filesystem::path m_path;
};

// Bytes written in order to somewhere: a file, a text in memory, a digest.
class ByteSink {
public:
  virtual ~ByteSink() = default;
  // Take all of `bytes`; the sink's error on failure.
  virtual Status write(std::string_view bytes) = 0;
};

// Appends what is written to a text in memory.
class StringSink final : public ByteSink {
public:
  explicit StringSink(std::string& out) : m_out(&out) {}
  Status write(std::string_view bytes) override {
    m_out->append(bytes);
    return {};
  }

private:
  std::string* m_out;
};

// Writes to an open file descriptor, which stays open; a failure to write names `path` when one is given.
class FdSink final : public ByteSink {
public:
  explicit FdSink(int fd, std::filesystem::path path = {}) : m_fd(fd), m_path(std::move(path)) {}
  Status write(std::string_view bytes) override;

private:
  int m_fd;
  std::filesystem::path m_path;
};

// Counts what is written and keeps none of it.
class CountingSink final : public ByteSink {
public:
  Status write(std::string_view bytes) override {
    m_size += bytes.size();
    return {};
  }
  std::uint64_t size() const { return m_size; }

private:
  std::uint64_t m_size = 0;
};

// Open `path` with open(2) flags; the system error naming `path` on failure.
Result<Fd> open_file(const std::filesystem::path& path, int flags, int mode = 0666);

// What a directory listing said of a file before it is opened.
enum class Listed {
  unknown,      // nothing: its kind is asked for first, so that a device is never opened
  regular_file, // a regular file: opened at once, and its kind checked on the open file
};

// Open `path` (symbolic links followed) for reading when it is a regular file, and fill `info` with its
// metadata when given. Anything else fails at once, without waiting for a writer or touching a device:
// "<path> is a FIFO, not a regular file" and the like; a directory fails as reading it would ("Is a
// directory"), wrapped in "cannot read <path>". The system error when it cannot be opened.
Result<Fd> open_regular_file(const std::filesystem::path& path, struct stat* info = nullptr,
                             Listed listed = Listed::unknown);

// Read a whole file into memory; the system error naming `path` on failure.
Result<std::string> read_file(const std::filesystem::path& path);

// Write all of `data` to `fd`, retrying short and interrupted writes; the system error on failure.
Status write_all(int fd, std::string_view data);

// Read up to `size` bytes, retrying interrupted reads; 0 at end of file; the system error on failure.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size);

enum class WriteMode {
  replace,   // an existing file at the target is replaced
  exclusive, // an existing entry at the target makes the write fail with EEXIST and is left untouched
};

enum class FileAccess {
  shared,     // the mode a plain create gives (0666 less the umask)
  owner_only, // 0600: the file holds a secret such as a private key
};

enum class Durability {
  synced,   // flushed to disk before it is published: the file survives a crash as it was written
  unsynced, // published as soon as it is written whole (files that can be made again)
};

struct PendingSlot;

// A file written under a temporary name in the directory of its target and published by renaming it over
// the target, so that the target never holds a partial file. The temporary file is created exclusively (never
// through a link) with a short name, so every valid target name can be written; a file that is dropped
// without `commit` is removed. Its errors name the target.
class PendingFile {
public:
  // Create the temporary file for `target`, with the mode that `access` names; the system error on failure.
  static Result<PendingFile> create(const std::filesystem::path& target, FileAccess access = FileAccess::shared);
  // The same with the permission bits `mode` (less the umask).
  static Result<PendingFile> create(const std::filesystem::path& target, mode_t mode);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  int fd() const { return m_fd.get(); }
  const std::filesystem::path& target() const { return m_target; }
  const std::filesystem::path& temp_path() const { return m_temp; }

  // Append all of `bytes`; the system error naming the target on failure.
  Status write(std::string_view bytes);

  // Give the file the permission bits (and, where the process may, the owner) of `existing`.
  Status copy_permissions_of(const std::filesystem::path& existing);
  // Flush (as `durability` asks), close and rename over the target, which is replaced whatever it is (a
  // symbolic link at the target is replaced, not written through). The system error on failure; the
  // temporary file is then removed.
  Status commit(Durability durability = Durability::synced);
  // Flush, close and link the file at the target, failing with EEXIST when anything is there already.
  Status commit_exclusive();

private:
  PendingFile(Fd fd, std::filesystem::path target, std::filesystem::path temp, PendingSlot* slot);
  Status flush_and_close(Durability durability);

  Fd m_fd;
  std::filesystem::path m_target;
  std::filesystem::path m_temp;
  bool m_done = false;
  PendingSlot* m_slot = nullptr; // where the temporary name is known to the interrupt handler
};

// Files written under temporary names and published together, once a run has done all its work: each file is
// written whole under a temporary name in the directory of its target (as `PendingFile` names it), and none
// replaces its target before `publish`. The temporary names of one batch share their random part, so that the
// batch keeps the directories it wrote in and no name per file: a tree of 100,000 files costs it a few bytes
// per directory. Dropped unpublished, it removes its temporary files; so does an interrupt while a
// `CleanupOnInterrupt` exists.
class PendingBatch {
public:
  // Make an empty batch.
  static std::unique_ptr<PendingBatch> create();
  PendingBatch(const PendingBatch&) = delete;
  PendingBatch& operator=(const PendingBatch&) = delete;
  ~PendingBatch();

  // Create the temporary file of `target` exclusively (with `mode` less the umask), for its caller to write and
  // close; the system error naming `target` on failure. Threads may create files at once.
  Result<Fd> create_file(const std::filesystem::path& target, mode_t mode = 0666);
  // How many files were created.
  std::size_t size() const { return m_created.load(std::memory_order_acquire); }

  // Rename the temporary file of each of the `count` targets that `target` gives by index (every file this
  // batch created) over its target, on `threads` threads; the first failure by index, naming its target,
  // stops the rest (what was renamed stays published, the others are removed with the batch).
  Status publish(std::size_t count, const std::function<std::filesystem::path(std::size_t)>& target,
                 unsigned threads = 1);

  // The temporary name of `target` in this batch.
  std::filesystem::path temporary_name(const std::filesystem::path& target) const;

private:
  struct Directory;
  PendingBatch();
  void note_directory(const std::filesystem::path& dir);
  void remove_temporaries() const;

  std::uint64_t m_serial;                // this batch's number in the process, from 1
  char m_token[7] = {};                  // the random part of every temporary name of the batch
  std::atomic<Directory*> m_directories; // where temporary files were created, for the interrupt handler too
  std::mutex m_mutex;                    // guards m_known
  std::unordered_set<std::string> m_known;
  std::atomic<std::size_t> m_created{0};
  bool m_published = false;
  PendingSlot* m_slot = nullptr; // where the batch is known to the interrupt handler
};

// While it exists, SIGINT, SIGTERM and SIGHUP remove the temporary files of every PendingFile and PendingBatch
// not yet published or dropped, and undo what each UndoOnInterrupt names, then end the process with status 128
// plus the signal's number; the handlers that were there before come back when it goes away. One inside
// another (a command that runs another's steps) changes nothing: the outermost installs and restores.
class CleanupOnInterrupt {
public:
  CleanupOnInterrupt();
  CleanupOnInterrupt(const CleanupOnInterrupt&) = delete;
  CleanupOnInterrupt& operator=(const CleanupOnInterrupt&) = delete;
  ~CleanupOnInterrupt();
};

// Something a run made that an interrupt is to take away again, such as a file it wrote in place: while it
// exists, the handler of CleanupOnInterrupt calls `undo(context)`, which must be async-signal-safe (no
// allocation, no locks; `lstat` and `unlink` are fine).
class UndoOnInterrupt {
public:
  UndoOnInterrupt(void (*undo)(const void* context), const void* context);
  UndoOnInterrupt(const UndoOnInterrupt&) = delete;
  UndoOnInterrupt& operator=(const UndoOnInterrupt&) = delete;
  ~UndoOnInterrupt();

private:
  PendingSlot* m_slot;
};

// The temporary name used for `target`: in the same directory, "." followed by at most the first 64 bytes
// of the target's name, ".tmp-XXXXXX" (the mkstemp pattern) and the target's extension when it has a short
// one, so that a leftover temporary file keeps its kind (".json", ".corvanezstd").
std::filesystem::path temporary_name_pattern(const std::filesystem::path& target);

// Whether `name` has the form of a temporary name of `temporary_name_pattern` ("." and the target's name,
// ".tmp-", six letters or digits, the kept extension): a file being written, or left by a run that was killed.
bool is_pending_file_name(std::string_view name);

// Publish `text` as the whole content of `target` through a PendingFile, flushed to disk first. With
// WriteMode::replace a symbolic link at `target` is followed (the linked file is replaced and the link kept)
// and an existing file keeps its permission bits (and owner, where the process may set it) unless the new
// text is FileAccess::owner_only; with
// WriteMode::exclusive nothing at `target` is ever replaced (EEXIST), also on file systems without hard
// links. The system error on failure; the temporary file is removed.
Status write_file_atomic(const std::filesystem::path& target, std::string_view text,
                         WriteMode mode = WriteMode::replace, FileAccess access = FileAccess::shared);

// The file a write to `path` lands in: a symbolic link at `path` is followed, so that publishing new text
// by rename replaces the linked file and keeps the link, as writing through the link would.
std::filesystem::path write_destination(const std::filesystem::path& path);

// Fail with "File <path> already exists -- refusing to overwrite it" when anything exists at `path`
// (symbolic links followed).
Status refuse_existing_file(const std::filesystem::path& path);

// The process's umask, as /proc/self/status tells it without changing it; 077 when it cannot be read.
mode_t file_creation_mask();

// Create `dir` and its missing parents, those made here with mode 0700 (they are to hold a secret key); an
// existing directory is no error, and the empty path is the current directory. The system error naming the
// directory that could not be made ("Not a directory" when something else is in its place).
Status create_private_directories(const std::filesystem::path& dir);

// Delete the file at `path`, ignoring any failure (a missing file is the usual case).
void remove_stale_file(const std::filesystem::path& path);

// The directory for temporary files: $TMPDIR when set and not empty, else "/tmp".
std::filesystem::path temp_files_directory();

// A private directory (mode 0700) for the temporary files of one run, made with mkdtemp in the temporary
// files directory; it is removed with everything in it when dropped.
class TempDirectory {
public:
  // Make "<prefix>XXXXXX" in the temporary files directory; the system error on failure.
  static Result<TempDirectory> create(std::string_view prefix);

  TempDirectory(TempDirectory&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
  TempDirectory& operator=(TempDirectory&&) = delete;
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory();

  const std::filesystem::path& path() const { return m_path; }

private:
  explicit TempDirectory(std::filesystem::path path) : m_path(std::move(path)) {}
  std::filesystem::path m_path;
};

namespace testing {
// The steps of publishing a file at which a test can make the system call fail (a rename of a PendingBatch too).
enum class FileStep { flush, rename, link };
// Make the next `step` fail with `errnum` (once), as if the system had refused it (tests only).
void fail_next(FileStep step, int errnum);
} // namespace testing

} // namespace cvk
