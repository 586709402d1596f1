#include "util/files.hpp"

#include "util/text.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvk {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (m_fd >= 0) ::close(m_fd);
}

Status Fd::close() {
  int fd = std::exchange(m_fd, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(last_system_error());
  return {};
}

Result<Fd> open_file(const std::filesystem::path& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_system_error());
  return Fd(fd);
}

namespace {

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a file";
}

std::unexpected<Error> not_regular(const std::filesystem::path& path, mode_t mode) {
  if (S_ISDIR(mode)) return fail_wrapped("cannot read " + debug_quoted(lossy_path(path)), system_error(EISDIR));
  return fail(debug_quoted(lossy_path(path)) + " is " + kind_of(mode) + ", not a regular file");
}

} // namespace

Result<Fd> open_regular_file(const std::filesystem::path& path, struct stat* info) {
  // The kind is checked before opening, so that a device node is never opened; O_NONBLOCK keeps the open from
  // waiting for a writer should a FIFO have taken the file's place since.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return fail(last_system_error());
  if (!S_ISREG(before.st_mode)) return not_regular(path, before.st_mode);
  CVK_TRY_ASSIGN(Fd fd, open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_system_error());
  if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
  // Of the flags F_SETFL changes, the open set only O_NONBLOCK: clearing them all clears it alone.
  if (::fcntl(fd.get(), F_SETFL, 0) != 0) return fail(last_system_error());
  if (info != nullptr) *info = st;
  return fd;
}

Result<std::size_t> FdSource::read(char* buffer, std::size_t size) { return read_some(m_fd.get(), buffer, size); }

Status FdSink::write(std::string_view bytes) { return write_all(m_fd, bytes); }

Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_system_error());
  }
}

Result<std::string> read_file(const std::filesystem::path& path) {
  CVK_TRY_ASSIGN(Fd fd, open_file(path, O_RDONLY));
  std::string data;
  char buffer[65536];
  for (;;) {
    CVK_TRY_ASSIGN(std::size_t n, read_some(fd.get(), buffer, sizeof buffer));
    if (n == 0) break;
    data.append(buffer, n);
  }
  return data;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error());
    }
    if (n == 0) return fail("writer will not accept any more data");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// The process's umask, read once: reading it by setting it (the only portable way) must not race with files
// being created on other threads, so the value is taken before the first file and kept.
mode_t current_umask() {
  static const mode_t s_mask = [] {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }();
  return s_mask;
}

// One pending failure per step, armed by tests.
// Atomic: files are published from several threads at once (payloads).
std::atomic<int> s_failures[3] = {0, 0, 0};

// The errno to fail `step` with now, or 0 to go ahead.
int injected_failure(testing::FileStep step) { return s_failures[static_cast<int>(step)].exchange(0); }

// The system calls that publish a file, each of which a test can make fail.
int flush_to_disk(int fd) {
  if (int err = injected_failure(testing::FileStep::flush)) {
    errno = err;
    return -1;
  }
  return ::fsync(fd);
}

int rename_over(const char* from, const char* to) {
  if (int err = injected_failure(testing::FileStep::rename)) {
    errno = err;
    return -1;
  }
  return ::rename(from, to);
}

int link_at(const char* from, const char* to) {
  if (int err = injected_failure(testing::FileStep::link)) {
    errno = err;
    return -1;
  }
  return ::link(from, to);
}

constexpr std::size_t k_temp_prefix_bytes = 64;
constexpr std::size_t k_temp_extension_bytes = 16;
constexpr std::string_view k_temp_marker = ".tmp-XXXXXX";

// The target's extension (".json", ".corvanezstd"), kept at the end of its temporary name so that a
// temporary file left by a killed process is recognised by its kind: the walk of prepare skips compressed
// payloads by their extension. Long extensions are left out to keep the name short.
std::string_view kept_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot > k_temp_extension_bytes) return {};
  return std::string_view(name).substr(dot);
}

} // namespace

mode_t shared_file_mode() { return 0666 & ~current_umask(); }

void testing::fail_next(FileStep step, int errnum) { s_failures[static_cast<int>(step)].store(errnum); }

std::filesystem::path temporary_name_pattern(const std::filesystem::path& target) {
  const std::string name = target.filename().native();
  std::string temp = "." + name.substr(0, k_temp_prefix_bytes);
  temp += k_temp_marker;
  temp += kept_extension(name);
  std::filesystem::path dir = target.parent_path();
  return (dir.empty() ? std::filesystem::path(".") : dir) / temp;
}

PendingFile::PendingFile(Fd fd, std::filesystem::path target, std::filesystem::path temp)
    : m_fd(std::move(fd)), m_target(std::move(target)), m_temp(std::move(temp)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : m_fd(std::move(other.m_fd)), m_target(std::move(other.m_target)), m_temp(std::move(other.m_temp)),
      m_done(std::exchange(other.m_done, true)) {}

PendingFile::~PendingFile() {
  if (!m_done) ::unlink(m_temp.c_str());
}

Result<PendingFile> PendingFile::create(const std::filesystem::path& target, FileAccess access) {
  std::string pattern = temporary_name_pattern(target).native();
  const int suffix = static_cast<int>(kept_extension(target.filename().native()).size());
  int raw;
  do {
    raw = ::mkostemps(pattern.data(), suffix, O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(last_system_error());
  PendingFile file(Fd(raw), target, pattern);
  // mkstemp creates the file 0600; give a shared file the mode a plain create would.
  if (access == FileAccess::shared && ::fchmod(file.fd(), shared_file_mode()) != 0) {
    return fail(last_system_error());
  }
  return file;
}

Status PendingFile::copy_permissions_of(const std::filesystem::path& existing) {
  struct stat info {};
  if (::stat(existing.c_str(), &info) != 0) return {};
  // The owner first: changing it may clear set-id bits, which the mode then restores.
  if (::fchown(m_fd.get(), info.st_uid, info.st_gid) != 0 && errno != EPERM) return fail(last_system_error());
  if (::fchmod(m_fd.get(), info.st_mode & 07777) != 0) return fail(last_system_error());
  return {};
}

Status PendingFile::flush_and_close(Durability durability) {
  if (durability == Durability::synced && flush_to_disk(m_fd.get()) != 0) return fail(last_system_error());
  return m_fd.close();
}

Status PendingFile::commit(Durability durability) {
  CVK_TRY(flush_and_close(durability));
  if (rename_over(m_temp.c_str(), m_target.c_str()) != 0) return fail(last_system_error());
  m_done = true;
  return {};
}

namespace {

// File systems without hard links (vfat, some network shares) refuse link(2) with one of these.
bool links_unsupported(int err) { return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP; }

} // namespace

Status PendingFile::commit_exclusive() {
  CVK_TRY(flush_and_close(Durability::synced));
  if (link_at(m_temp.c_str(), m_target.c_str()) == 0) return {}; // the destructor removes the temporary name
  const int err = errno;
  if (!links_unsupported(err)) return fail(system_error(err));

  // Without hard links: create the target itself exclusively and write it in place from the finished
  // temporary file. A failure removes what this call created, never anything that was there before.
  struct stat info {};
  if (::stat(m_temp.c_str(), &info) != 0) return fail(last_system_error());
  CVK_TRY_ASSIGN(Fd out, open_file(m_target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, info.st_mode & 07777));
  auto copied = [&]() -> Status {
    CVK_TRY_ASSIGN(std::string text, read_file(m_temp));
    CVK_TRY(write_all(out.get(), text));
    if (flush_to_disk(out.get()) != 0) return fail(last_system_error());
    return out.close();
  }();
  if (!copied) ::unlink(m_target.c_str());
  return copied;
}

std::filesystem::path write_destination(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(current, ec);
    if (ec) return current;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current;
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view text, WriteMode mode,
                         FileAccess access) {
  const std::filesystem::path destination = mode == WriteMode::replace ? write_destination(target) : target;
  CVK_TRY_ASSIGN(PendingFile file, PendingFile::create(destination, access));
  // A secret stays readable by the owner alone, whatever the file it replaces allowed.
  if (mode == WriteMode::replace && access == FileAccess::shared) CVK_TRY(file.copy_permissions_of(destination));
  CVK_TRY(write_all(file.fd(), text));
  if (mode == WriteMode::exclusive) return file.commit_exclusive();
  return file.commit(Durability::synced);
}

Status refuse_existing_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    return fail("File " + lossy_path(path) + " already exists -- refusing to overwrite it");
  }
  return {};
}

void remove_stale_file(const std::filesystem::path& path) { (void)::unlink(path.c_str()); }

std::filesystem::path temp_files_directory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

Result<TempDirectory> TempDirectory::create(std::string_view prefix) {
  std::string pattern = (temp_files_directory() / (std::string(prefix) + "XXXXXX")).native();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(last_system_error());
  return TempDirectory(std::move(pattern));
}

TempDirectory::~TempDirectory() {
  if (m_path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

} // namespace cvk
