#include "util/files.hpp"

#include "util/random.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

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
  if (fd < 0) return fail(last_system_error(path));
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
  if (S_ISDIR(mode)) return fail(system_error(EISDIR, path));
  return fail(debug_quoted(lossy_path(path)) + " is " + kind_of(mode) + ", not a regular file");
}

} // namespace

Result<Fd> open_regular_file(const std::filesystem::path& path, struct stat* info, Listed listed) {
  // The kind is checked before opening, so that a device node is never opened, unless the directory listing
  // has just said it is a regular file (a tree's walk); O_NONBLOCK keeps the open from waiting for a writer
  // should a FIFO have taken the file's place since.
  if (listed == Listed::unknown) {
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) return fail(last_system_error(path));
    if (!S_ISREG(before.st_mode)) return not_regular(path, before.st_mode);
  }
  CVK_TRY_ASSIGN(Fd fd, open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_system_error(path));
  if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
  // Reads of a regular file do not heed O_NONBLOCK; it is cleared all the same where the call costs little
  // beside the others (of the flags F_SETFL changes, the open set only O_NONBLOCK), and left where a tree of
  // many small files is read.
  if (listed == Listed::unknown && ::fcntl(fd.get(), F_SETFL, 0) != 0) return fail(last_system_error(path));
  if (info != nullptr) *info = st;
  return fd;
}

Result<std::size_t> FdSource::read(char* buffer, std::size_t size) {
  auto n = read_some(m_fd.get(), buffer, size);
  if (!n && !m_path.empty()) return fail(about_file(std::move(n).error(), m_path));
  return n;
}

Status FdSink::write(std::string_view bytes) {
  Status written = write_all(m_fd, bytes);
  if (!written && !m_path.empty()) return fail(about_file(std::move(written).error(), m_path));
  return written;
}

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
    auto n = read_some(fd.get(), buffer, sizeof buffer);
    if (!n) return fail(about_file(std::move(n).error(), path));
    if (*n == 0) break;
    data.append(buffer, *n);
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

void testing::fail_next(FileStep step, int errnum) { s_failures[static_cast<int>(step)].store(errnum); }

std::filesystem::path temporary_name_pattern(const std::filesystem::path& target) {
  const std::string name = target.filename().native();
  std::string temp = "." + name.substr(0, k_temp_prefix_bytes);
  temp += k_temp_marker;
  temp += kept_extension(name);
  std::filesystem::path dir = target.parent_path();
  return (dir.empty() ? std::filesystem::path(".") : dir) / temp;
}

bool is_pending_file_name(std::string_view name) {
  constexpr std::string_view k_marker = ".tmp-";
  constexpr std::size_t k_random = 6;
  if (!name.starts_with('.')) return false;
  const std::size_t marker = name.rfind(k_marker);
  if (marker == std::string_view::npos || marker == 0) return false;
  const std::string_view prefix = name.substr(1, marker - 1);
  std::string_view rest = name.substr(marker + k_marker.size());
  if (rest.size() < k_random) return false;
  for (char c : rest.substr(0, k_random)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  const std::string_view extension = rest.substr(k_random);
  if (!extension.empty()) {
    if (extension.front() != '.' || extension.size() > k_temp_extension_bytes ||
        extension.find('.', 1) != std::string_view::npos) {
      return false;
    }
  }
  // The prefix is the target's name, cut after its first bytes; a whole name ends with the kept extension.
  if (prefix.empty() || prefix.size() > k_temp_prefix_bytes) return false;
  return prefix.size() == k_temp_prefix_bytes || prefix.ends_with(extension);
}

// The temporary files being written, for the signal handler that removes them: a list of slots that only
// grows (to the most files ever pending at once) and is walked without locks. A slot is free, taken by its
// owner (filling or emptying it), holding a path, or taken by the handler.
struct PendingSlot {
  std::atomic<int> state{1};
  char path[PATH_MAX] = {};
  // A batch instead of one file: what removes its temporary files (without allocating: the handler calls it).
  void (*remove)(const void* batch) = nullptr;
  const void* batch = nullptr;
  PendingSlot* next = nullptr;
};

namespace {

enum SlotState : int { k_slot_free, k_slot_owned, k_slot_pending, k_slot_removing };

std::atomic<PendingSlot*> s_pending_slots{nullptr};

// Take a free slot (or add one) and hold it; filled by the caller, then published with k_slot_pending.
PendingSlot* take_slot() {
  PendingSlot* slot = nullptr;
  for (PendingSlot* s = s_pending_slots.load(std::memory_order_acquire); s != nullptr && slot == nullptr; s = s->next) {
    int expected = k_slot_free;
    if (s->state.compare_exchange_strong(expected, k_slot_owned, std::memory_order_acquire)) slot = s;
  }
  if (slot == nullptr) {
    slot = new PendingSlot; // kept for the life of the process, and reused
    slot->next = s_pending_slots.load(std::memory_order_relaxed);
    while (!s_pending_slots.compare_exchange_weak(slot->next, slot, std::memory_order_release)) {
    }
  }
  return slot;
}

PendingSlot* register_pending(const std::string& path) {
  if (path.size() >= PATH_MAX) return nullptr;
  PendingSlot* slot = take_slot();
  std::memcpy(slot->path, path.c_str(), path.size() + 1);
  slot->remove = nullptr;
  slot->batch = nullptr;
  slot->state.store(k_slot_pending, std::memory_order_release);
  return slot;
}

PendingSlot* register_batch(void (*remove)(const void*), const void* batch) {
  PendingSlot* slot = take_slot();
  slot->path[0] = '\0';
  slot->remove = remove;
  slot->batch = batch;
  slot->state.store(k_slot_pending, std::memory_order_release);
  return slot;
}

// Give the slot back; false when the interrupt handler has taken it (the process is ending, and what the slot
// names is left to the handler).
bool unregister_pending(PendingSlot* slot) {
  if (slot == nullptr) return true;
  int expected = k_slot_pending;
  if (!slot->state.compare_exchange_strong(expected, k_slot_owned, std::memory_order_acquire)) return false;
  slot->state.store(k_slot_free, std::memory_order_release);
  return true;
}

constexpr int k_cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction s_previous_actions[std::size(k_cleanup_signals)];
std::atomic<int> s_cleanup_depth{0}; // how many CleanupOnInterrupt exist, one inside another

extern "C" void remove_pending_and_exit(int signal_number) {
  for (PendingSlot* s = s_pending_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    int expected = k_slot_pending;
    if (!s->state.compare_exchange_strong(expected, k_slot_removing, std::memory_order_acquire)) continue;
    if (s->remove != nullptr) {
      s->remove(s->batch);
    } else {
      ::unlink(s->path);
    }
  }
  ::_exit(128 + signal_number);
}

// Six letters or digits, as mkstemp would choose them, from a generator seeded once per thread.
void fill_random_name(char* out) {
  static constexpr std::string_view k_letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::uint64_t state = [] {
    std::uint64_t seed = 0;
    random_bytes(&seed, sizeof seed);
    return seed | 1;
  }();
  for (int i = 0; i < 6; ++i) {
    // splitmix64
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    out[i] = k_letters[z % k_letters.size()];
  }
}

} // namespace

CleanupOnInterrupt::CleanupOnInterrupt() {
  if (s_cleanup_depth.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  struct sigaction action {};
  action.sa_handler = remove_pending_and_exit;
  sigfillset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(k_cleanup_signals); ++i)
    ::sigaction(k_cleanup_signals[i], &action, &s_previous_actions[i]);
}

CleanupOnInterrupt::~CleanupOnInterrupt() {
  if (s_cleanup_depth.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  for (std::size_t i = 0; i < std::size(k_cleanup_signals); ++i)
    ::sigaction(k_cleanup_signals[i], &s_previous_actions[i], nullptr);
}

UndoOnInterrupt::UndoOnInterrupt(void (*undo)(const void* context), const void* context)
    : m_slot(register_batch(undo, context)) {}

// Should the handler (on another thread) have taken the slot, it may still be reading what the context names,
// and it ends the process when it is done: this thread waits for that rather than let the context go.
UndoOnInterrupt::~UndoOnInterrupt() {
  if (unregister_pending(m_slot)) return;
  for (;;)
    ::pause();
}

PendingFile::PendingFile(Fd fd, std::filesystem::path target, std::filesystem::path temp, PendingSlot* slot)
    : m_fd(std::move(fd)), m_target(std::move(target)), m_temp(std::move(temp)), m_slot(slot) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : m_fd(std::move(other.m_fd)), m_target(std::move(other.m_target)), m_temp(std::move(other.m_temp)),
      m_done(std::exchange(other.m_done, true)), m_slot(std::exchange(other.m_slot, nullptr)) {}

PendingFile::~PendingFile() {
  if (!m_done) ::unlink(m_temp.c_str());
  unregister_pending(m_slot);
}

// The name is made here rather than by mkstemp, so that the file is created with the mode it is to have (the
// umask applied by the system) and needs no chmod afterwards.
Result<PendingFile> PendingFile::create(const std::filesystem::path& target, FileAccess access) {
  return create(target, access == FileAccess::shared ? mode_t{0666} : mode_t{0600});
}

Result<PendingFile> PendingFile::create(const std::filesystem::path& target, mode_t mode) {
  std::string name = temporary_name_pattern(target).native();
  const std::size_t suffix = kept_extension(target.filename().native()).size();
  char* const random = name.data() + name.size() - suffix - k_temp_marker.size() + k_temp_marker.find('X');
  for (int attempt = 0;; ++attempt) {
    fill_random_name(random);
    // The name is known to the interrupt handler before the file exists: a signal that this thread takes on
    // its way back from open, before it could note the file, still finds it. (Should the name be taken, the
    // handler could meet another run's temporary file of the same target under it for this moment.)
    PendingSlot* slot = register_pending(name);
    int raw;
    do {
      raw = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (raw < 0 && errno == EINTR);
    if (raw >= 0) return PendingFile(Fd(raw), target, std::move(name), slot);
    unregister_pending(slot); // no system call: errno stays the open's
    if (errno != EEXIST || attempt == 100) return fail(last_system_error(target));
  }
}

Status PendingFile::copy_permissions_of(const std::filesystem::path& existing) {
  struct stat info {};
  if (::stat(existing.c_str(), &info) != 0) return {};
  // The owner first: changing it may clear set-id bits, which the mode then restores.
  if (::fchown(m_fd.get(), info.st_uid, info.st_gid) != 0 && errno != EPERM) return fail(last_system_error(m_target));
  if (::fchmod(m_fd.get(), info.st_mode & 07777) != 0) return fail(last_system_error(m_target));
  return {};
}

Status PendingFile::write(std::string_view bytes) {
  Status written = write_all(m_fd.get(), bytes);
  if (!written) return fail(about_file(std::move(written).error(), m_target));
  return written;
}

Status PendingFile::flush_and_close(Durability durability) {
  if (durability == Durability::synced && flush_to_disk(m_fd.get()) != 0) return fail(last_system_error(m_target));
  Status closed = m_fd.close();
  if (!closed) return fail(about_file(std::move(closed).error(), m_target));
  return closed;
}

Status PendingFile::commit(Durability durability) {
  CVK_TRY(flush_and_close(durability));
  if (rename_over(m_temp.c_str(), m_target.c_str()) != 0) return fail(last_system_error(m_target));
  m_done = true;
  unregister_pending(std::exchange(m_slot, nullptr));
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
  if (!links_unsupported(err)) return fail(system_error(err, m_target));

  // Without hard links: create the target itself exclusively and write it in place from the finished
  // temporary file. A failure removes what this call created, never anything that was there before.
  struct stat info {};
  if (::stat(m_temp.c_str(), &info) != 0) return fail(last_system_error(m_target));
  CVK_TRY_ASSIGN(Fd out, open_file(m_target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, info.st_mode & 07777));
  auto copied = [&]() -> Status {
    CVK_TRY_ASSIGN(std::string text, read_file(m_temp));
    CVK_TRY(write_all(out.get(), text));
    if (flush_to_disk(out.get()) != 0) return fail(last_system_error());
    return out.close();
  }();
  if (!copied) ::unlink(m_target.c_str());
  if (!copied) return fail(about_file(std::move(copied).error(), m_target));
  return copied;
}

// A directory a batch wrote in, kept in a list that only grows while the batch lives, so that the interrupt
// handler can walk it without locks.
struct PendingBatch::Directory {
  Directory* next = nullptr;
  std::unique_ptr<char[]> path;
};

namespace {

// Whether `name` is a temporary name with the random part `token`: "." at the start and ".tmp-" and the
// token inside. No allocation: the interrupt handler calls it.
bool has_token(const char* name, const char* token) {
  if (name[0] != '.') return false;
  constexpr char k_marker[] = ".tmp-";
  for (const char* at = name; *at != '\0'; ++at) {
    std::size_t i = 0;
    while (k_marker[i] != '\0' && at[i] == k_marker[i])
      ++i;
    if (k_marker[i] != '\0') continue;
    std::size_t j = 0;
    while (token[j] != '\0' && at[i + j] == token[j])
      ++j;
    if (token[j] == '\0' && (at[i + j] == '\0' || at[i + j] == '.')) return true;
  }
  return false;
}

// Remove the files of `dir` whose names carry `token`, reading the directory with the system call itself: the
// interrupt handler calls this, where neither opendir nor malloc may be used.
void remove_token_files(const char* dir, const char* token) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) char buffer[8192];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), then the name.
      unsigned short length;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      const char* name = buffer + at + 19;
      if (has_token(name, token)) ::unlinkat(fd, name, 0);
      at += length;
    }
  }
  ::close(fd);
}

} // namespace

namespace {
std::atomic<std::uint64_t> s_batch_serials{0};
} // namespace

PendingBatch::PendingBatch()
    : m_serial(s_batch_serials.fetch_add(1, std::memory_order_relaxed) + 1), m_directories(nullptr) {
  fill_random_name(m_token);
  m_slot = register_batch(
      [](const void* self) {
        const auto* batch = static_cast<const PendingBatch*>(self);
        batch->remove_temporaries();
      },
      this);
}

std::unique_ptr<PendingBatch> PendingBatch::create() { return std::unique_ptr<PendingBatch>(new PendingBatch()); }

PendingBatch::~PendingBatch() {
  if (!m_published && size() > 0) remove_temporaries();
  // Taken by the interrupt handler: the process is ending, and the list is left to the handler.
  if (!unregister_pending(m_slot)) return;
  for (Directory* d = m_directories.load(std::memory_order_acquire); d != nullptr;) {
    std::unique_ptr<Directory> owned(d);
    d = d->next;
  }
}

void PendingBatch::remove_temporaries() const {
  for (const Directory* d = m_directories.load(std::memory_order_acquire); d != nullptr; d = d->next)
    remove_token_files(d->path.get(), m_token);
}

std::filesystem::path PendingBatch::temporary_name(const std::filesystem::path& target) const {
  std::string name = temporary_name_pattern(target).native();
  const std::string target_name = target.filename().native();
  const std::size_t suffix = kept_extension(target_name).size();
  name.replace(name.size() - suffix - k_temp_marker.size() + k_temp_marker.find('X'), 6, m_token);
  // The random part is the batch's, so two long names that begin alike would get one temporary name: the end of
  // the kept part of the name is then a digest of the whole name (FNV-1a), which tells them apart.
  if (target_name.size() > k_temp_prefix_bytes) {
    std::uint64_t digest = 0xcbf29ce484222325u;
    for (unsigned char c : target_name)
      digest = (digest ^ c) * 0x100000001b3u;
    static constexpr char k_hex[] = "0123456789abcdef";
    char* end = name.data() + name.size() - suffix - k_temp_marker.size();
    for (int i = 1; i <= 16; ++i, digest >>= 4)
      end[-i] = k_hex[digest & 0xf];
  }
  return name;
}

void PendingBatch::note_directory(const std::filesystem::path& dir) {
  // A thread mostly writes one directory's files in a row: the one it noted last needs no lock. Batches are told
  // apart by a number of their own, never reused (an address can be).
  thread_local std::uint64_t last_batch = 0;
  thread_local std::string last_directory;
  if (last_batch == m_serial && last_directory == dir.native()) return;
  last_batch = m_serial;
  last_directory = dir.native();
  std::lock_guard lock(m_mutex);
  if (!m_known.insert(dir.native()).second) return;
  auto node = std::make_unique<Directory>();
  node->path = std::make_unique<char[]>(dir.native().size() + 1);
  std::memcpy(node->path.get(), dir.c_str(), dir.native().size() + 1);
  node->next = m_directories.load(std::memory_order_relaxed);
  m_directories.store(node.release(), std::memory_order_release);
}

Result<Fd> PendingBatch::create_file(const std::filesystem::path& target, mode_t mode) {
  const std::filesystem::path temp = temporary_name(target);
  // Known to the interrupt handler before the file exists, as a PendingFile's name is.
  note_directory(temp.parent_path());
  int raw;
  do {
    raw = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  // EEXIST: a file with this batch's random part, left by another run; it is named, to be removed by hand.
  if (raw < 0) return fail(last_system_error(errno == EEXIST ? temp : target));
  m_created.fetch_add(1, std::memory_order_acq_rel);
  return Fd(raw);
}

Status PendingBatch::publish(std::size_t count, const std::function<std::filesystem::path(std::size_t)>& target,
                             unsigned threads) {
  if (count != size()) {
    return fail("internal error: " + std::to_string(count) + " files to publish, " + std::to_string(size()) +
                " written");
  }
  // Renames in different directories go on at once; the first failure by index is the one reported.
  constexpr std::size_t k_chunk = 256;
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::size_t failed_at = count;
  std::optional<Error> failure;
  auto work = [&] {
    for (;;) {
      const std::size_t begin = next.fetch_add(k_chunk, std::memory_order_relaxed);
      if (begin >= count) return;
      {
        std::lock_guard lock(failure_mutex);
        if (failed_at < begin) return;
      }
      for (std::size_t i = begin; i < std::min(count, begin + k_chunk); ++i) {
        const std::filesystem::path to = target(i);
        if (rename_over(temporary_name(to).c_str(), to.c_str()) == 0) continue;
        Error error = last_system_error(to);
        std::lock_guard lock(failure_mutex);
        if (i < failed_at) {
          failed_at = i;
          failure = std::move(error);
        }
        return;
      }
    }
  };
  threads = static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, (count + k_chunk - 1) / k_chunk));
  {
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < threads; ++i) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    work();
  }
  if (failure) return fail(std::move(*failure));
  m_published = true;
  return {};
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
  CVK_TRY(file.write(text));
  if (mode == WriteMode::exclusive) return file.commit_exclusive();
  return file.commit(Durability::synced);
}

mode_t file_creation_mask() {
  // umask(2) reads the mask only by setting another, which a file that another thread creates meanwhile would get.
  constexpr mode_t k_unknown = 077;
  const Fd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!status) return k_unknown;
  char text[4096];
  auto got = read_some(status.get(), text, sizeof text - 1);
  if (!got) return k_unknown;
  text[*got] = '\0';
  const char* line = std::strstr(text, "\nUmask:");
  if (line == nullptr) return k_unknown;
  char* end = nullptr;
  const unsigned long mask = std::strtoul(line + 7, &end, 8);
  if (end == line + 7 || mask > 0777) return k_unknown;
  return static_cast<mode_t>(mask);
}

Status refuse_existing_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    return fail("File " + lossy_path(path) + " already exists -- refusing to overwrite it");
  }
  return {};
}

Status create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& component : dir) {
    partial /= component;
    if (component.empty() || component == "/") continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(system_error(err == EEXIST ? ENOTDIR : err, partial));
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
  if (::mkdtemp(pattern.data()) == nullptr) return fail(last_system_error(temp_files_directory()));
  return TempDirectory(std::move(pattern));
}

TempDirectory::~TempDirectory() {
  if (m_path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

} // namespace cvk
