/*
 * Keeps payloads, releases, keys, enrollment tokens and devices as files below one data directory.
 * Store::open() comes first: it makes and checks the directories, locks the root and sweeps away
 * what interrupted writes left. Data is written under a temporary name and then renamed into
 * place, so a reader finds whole files and folders. m_mutex guards the numbering of releases and
 * the loading of the signing key and the CA, and methods ending in "_locked" expect the caller to
 * hold it; uploads do without it, since each has a file and an id of its own.
 */
#include "store.hpp"

#include "certificates.hpp"
#include "private_files.hpp"

#include "manifest/json_reader.hpp"
#include "manifest/manifest.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <tuple>

namespace cvk::devserver {

namespace fs = std::filesystem;

namespace {

// Shared by the code that writes releases and the code that reads them; with other names, releases
// already on disk would no longer be found.
constexpr const char* k_release_file = "release_manifest.json";
constexpr const char* k_backup_file = "backup_manifest.json";

// Make a directory below the data directory (mode 0700) unless it exists.
Status make_dir(const fs::path& dir) {
  // An existing directory is no error: from its second release on, a tag set finds its folder
  // already there.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail_wrapped("cannot create directory", system_error(errno, dir));
  return {};
}

std::string quoted(const fs::path& path) { return debug_quoted(path.native()); }

// Call `take` with each entry of the directory `dir`, in the system's order; an error naming the directory
// when it cannot be listed (a missing one, with `missing_ok`, lists nothing).
template <typename Take> Status for_each_entry(const fs::path& dir, Take take, bool missing_ok = false) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory && missing_ok) return {};
  // On an error increment() sets `ec` and the loop ends, so the check after the loop covers
  // failures both at opening and on the way. An error from `take` ends the listing at once.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    CVK_TRY(take(*it));
  if (ec) return fail_wrapped("cannot list directory", system_error(ec.value(), dir));
  return {};
}

// Release folders are named by their sequence number, zero-padded so that they also sort by name.
std::string sequence_name(std::size_t n) {
  char text[32];
  // Release 7 becomes "0000000007". highest_sequence() accepts names of exactly this width, so the
  // two must change together.
  std::snprintf(text, sizeof text, "%010zu", n);
  return text;
}

// Returns 0 when there is no release or no folder yet; that is unambiguous because numbering
// starts at 1.
Result<std::size_t> highest_sequence(const fs::path& dir) {
  std::size_t highest = 0;
  CVK_TRY(for_each_entry(
      dir,
      [&](const fs::directory_entry& entry) -> Status {
        std::string name = entry.path().filename().string();
        // The length alone rules out "tags.json" with 9 characters and the ".incoming-XXXXXX"
        // folders with 16.
        if (name.size() != 10) return {};
        std::size_t n = 0;
        auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), n);
        // The whole name has to be digits: "0000000012" counts as 12, while "00000012ab" stops the
        // parser after 8 characters and is passed over.
        if (err == std::errc() && end == name.data() + name.size()) highest = std::max(highest, n);
        return {};
      },
      true));
  return highest;
}

// Write `files` into a fresh ".incoming-*" folder in `parent` and rename it to `target` whole, so that a
// reader (or a restart) sees all of them or none.
Status publish_folder(const fs::path& parent, const fs::path& target,
                      const std::vector<std::pair<const char*, std::string_view>>& files) {
  // The temporary folder is made next to the target because rename() works only within one file
  // system. mkdtemp() replaces the X's in this string, so afterwards it holds the real name.
  std::string pattern = (parent / ".incoming-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    // Saved at once, because building the path for the message could change errno.
    int err = errno;
    return fail_wrapped("cannot create directory", system_error(err, fs::path(pattern)));
  }
  fs::path temp(pattern);
  // Passes on the error that caused the failure. One from the removal itself is dropped, as the
  // next start sweeps the folder away.
  auto discard = [&](Error e) {
    std::error_code ec;
    fs::remove_all(temp, ec);
    return fail(std::move(e));
  };
  for (const auto& [name, text] : files)
    if (auto w = publish_own_file(temp / name, text, FileSecrecy::plain); !w) return discard(w.error());
  // The step that makes the folder visible under its final name. It fails when the target is a
  // folder that already holds files, so an existing release or device is not overwritten.
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return discard(Error::wrap("cannot rename " + quoted(temp) + " into place", system_error(errno, target)));
  return {};
}

// The tags of a tags.json file: a list of strings.
Result<std::vector<std::string>> read_tag_list(std::string_view text) {
  namespace json = manifest::json;
  json::Cursor cursor(text);
  std::vector<std::string> tags;
  // The JSON reader has an error type of its own. Gathering the steps in a lambda lets each return
  // that type, and the conversion to this program's error happens once, below.
  auto read = [&]() -> json::ReadStatus {
    if (cursor.peek_token() != '[') return std::unexpected(cursor.error_peek("expected a list of tags"));
    if (auto entered = cursor.enter(); !entered) return entered;
    bool first = true;
    for (;;) {
      auto more = cursor.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (cursor.peek_token() != '"') return std::unexpected(cursor.error_peek("expected a tag"));
      // Steps over the opening quote that was just seen; the string is read from the character
      // after it.
      cursor.bump();
      auto tag = cursor.read_string();
      if (!tag) return std::unexpected(tag.error());
      tags.push_back(std::move(*tag));
    }
  };
  if (auto read_list = read(); !read_list) return fail("malformed tags.json: " + read_list.error().message);
  return tags;
}

// Accepts the form that release_dir() gives its folders, a SHA-256 digest as 64 lower-case hex
// digits. Keys passed in by callers become part of a path, and this check keeps "/" and ".." out
// of it.
bool is_tag_set_key(std::string_view key) {
  return key.size() == 64 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// UTC in a fixed-width form such as "2001-02-03T04:05:06Z", so that comparing two texts compares
// their times. devices() sorts by it.
std::string now_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

} // namespace

// An upload that was not committed takes its temporary file with it, whichever way it ended. An
// empty path means that this object has no file to remove.
IncomingFile::~IncomingFile() {
  if (!m_committed && !m_path.empty()) ::unlink(m_path.c_str());
}

Status IncomingFile::write(std::string_view data) {
  if (auto written = write_all(m_fd.get(), data); !written) return fail(about_file(std::move(written).error(), m_path));
  return {};
}

Result<std::unique_ptr<Store>> Store::open(const fs::path& data_dir, MadeDirectories& made) {
  // From here on the server works under the directory's real path only, so that a symbolic link on the way,
  // changed while it runs, leads it nowhere else.
  CVK_TRY_ASSIGN(fs::path root, ensure_private_directory(data_dir, "data directory", made));
  auto dir = open_file(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!dir) return fail_wrapped("cannot open the data directory", about_file(dir.error(), root));
  // One server per data directory: a second one would take the first one's uploads in progress for
  // leftovers. The lock ends with the process, however it ends.
  if (::flock(dir->get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means that somebody else holds the lock; any other error says nothing about a
    // second server and is reported as it is.
    if (errno == EWOULDBLOCK)
      return fail("data directory " + escaped_path(data_dir) + " is in use by another cvk-devserver");
    return fail_wrapped("cannot lock the data directory", system_error(errno, root));
  }
  // Everything the server keeps is checked once, before it is trusted: a key, a CA or a manifest that
  // another user could have put or changed there is refused with the server.
  for (const char* sub : {"files", "files/.incoming", "releases", "signing", "ca", "enrollment_tokens", "devices"})
    CVK_TRY(ensure_private_tree(root / sub, made));
  auto store = std::make_unique<Store>(root);
  // The lock lasts only as long as this descriptor stays open, so it moves into the store instead
  // of closing when this function returns. It must be held before the sweep below, which would
  // otherwise delete the uploads of a running server.
  store->m_lock = std::move(*dir);
  CVK_TRY(store->remove_leftovers());
  return store;
}

// May run only before the first request and under the directory's lock, because it cannot tell an
// abandoned write from one in progress.
Status Store::remove_leftovers() {
  // `whole` removes a folder with its contents. Without it a folder goes only if it is empty, so a
  // payload is not deleted by mistake.
  auto remove = [](const fs::path& path, bool whole) -> Status {
    std::error_code ec;
    if (whole)
      fs::remove_all(path, ec);
    else
      fs::remove(path, ec);
    if (ec) return fail_wrapped("cannot remove what an interrupted write left", system_error(ec.value(), path));
    return {};
  };
  // Payloads left half-received by a server that was stopped mid-upload are of no use.
  CVK_TRY(for_each_entry(m_root / "files/.incoming",
                         [&](const fs::directory_entry& entry) { return remove(entry.path(), false); }));
  // A payload folder is made just before its file is moved in; one left empty is of no use either.
  CVK_TRY(for_each_entry(m_root / "files", [&](const fs::directory_entry& entry) -> Status {
    std::error_code ec;
    // ".incoming" is a standing directory, and usually empty after the loop above, so it has to be
    // left out by name. An entry that cannot be examined is left alone, as both checks are then
    // false.
    if (entry.path().filename() != ".incoming" && entry.is_directory(ec) && fs::is_empty(entry.path(), ec))
      return remove(entry.path(), false);
    return {};
  }));
  // Releases and devices are written into ".incoming-*" folders and atomic writes into ".NAME.tmp-*" files;
  // either one left behind belongs to a write that never finished.
  auto sweep = [&](const fs::path& dir) {
    return for_each_entry(dir, [&](const fs::directory_entry& entry) -> Status {
      std::string name = entry.path().filename().string();
      if (name.starts_with(".incoming-") || (name.starts_with(".") && name.find(".tmp-") != std::string::npos))
        return remove(entry.path(), true);
      return {};
    });
  };
  for (const char* sub : {"releases", "signing", "ca", "enrollment_tokens", "devices"})
    CVK_TRY(sweep(m_root / sub));
  // One level deeper: new releases and tags.json are written inside the folder of their tag set,
  // where the sweep above does not look.
  for (const char* sub : {"releases", "devices"})
    CVK_TRY(for_each_entry(m_root / sub, [&](const fs::directory_entry& entry) -> Status {
      std::error_code ec;
      return entry.is_directory(ec) ? sweep(entry.path()) : Status{};
    }));
  return {};
}

// Needs no lock, as mkstemp() picks a name nobody else has and opens the file for its owner only.
// The file lies below "files", so committing it is a rename within one file system.
Result<IncomingFile> Store::begin_upload() {
  std::string pattern = (m_root / "files/.incoming/upload-XXXXXX").string();
  int raw = ::mkstemp(pattern.data());
  if (raw < 0) {
    int err = errno;
    return fail_wrapped("cannot create the upload's file", system_error(err, m_root / "files/.incoming"));
  }
  return IncomingFile(Fd(raw), fs::path(pattern));
}

Result<std::string> Store::commit_upload(IncomingFile& file, std::string_view name) {
  // Closed before the rename, because some write errors are reported only at this point; a payload
  // with such an error must not get an id. On each early return the file stays uncommitted and its
  // destructor removes it.
  if (auto closed = file.m_fd.close(); !closed)
    return fail_wrapped("cannot write", about_file(std::move(closed).error(), file.m_path));
  // 16 random bytes make 32 hex digits, the length that the server's download paths require.
  CVK_TRY_ASSIGN(std::string id, random_hex(16));
  fs::path dir = m_root / "files" / id;
  // An id that is already taken shows as an error here, so two payloads never share a folder.
  if (::mkdir(dir.c_str(), 0700) != 0) return fail_wrapped("cannot create directory", system_error(errno, dir));
  if (::rename(file.m_path.c_str(), (dir / name).c_str()) != 0) {
    // Kept for the message, since the rmdir() below may overwrite errno.
    int err = errno;
    Error e = system_error(err, dir / name);
    ::rmdir(dir.c_str());
    return fail_wrapped("cannot rename " + quoted(file.m_path) + " into place", std::move(e));
  }
  // From here on the file belongs to the store, and the destructor of `file` must leave it alone.
  file.m_committed = true;
  return id;
}

std::optional<fs::path> Store::payload_path(std::string_view id, std::string_view name) const {
  fs::path path = m_root / "files" / std::string(id) / std::string(name);
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link counts as missing, as does anything else
  // that is not a regular file. The caller must have checked the id and the name, which go into
  // the path as they are.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

fs::path Store::release_dir(const std::vector<std::string>& tags) const {
  // Tags may hold any text, so the folder is named by a digest of the set; tags.json says which set it is.
  std::string joined;
  // The line break keeps the tags apart: "ab" alone gives "ab\n", while "a" and "b" give "a\nb\n".
  // This relies on tags without control characters, and on their being sorted and free of
  // duplicates, or the same set would lead to different folders.
  for (const auto& tag : tags)
    joined += tag + '\n';
  return m_root / "releases" / sha256_hex(joined);
}

Status Store::add_release(const std::vector<std::string>& tags, std::string_view release_manifest,
                          const std::optional<std::string>& backup_manifest) {
  // Held from here until the folder is renamed into place; otherwise two releases for the same
  // tags could pick the same number.
  std::lock_guard lock(m_mutex);
  fs::path dir = release_dir(tags);
  CVK_TRY(make_dir(dir));
  CVK_TRY_ASSIGN(bool known, entry_exists(dir / "tags.json"));
  // Checked separately from the folder, which can exist without this file if an earlier call
  // stopped in between. Writing it before the release means that tag_set() can find every release
  // that gets published.
  if (!known) {
    std::string list = "[";
    for (std::size_t i = 0; i < tags.size(); ++i)
      list += (i ? "," : "") + json_string(tags[i]);
    CVK_TRY(publish_own_file(dir / "tags.json", list + "]\n", FileSecrecy::plain));
  }
  std::vector<std::pair<const char*, std::string_view>> files = {{k_release_file, release_manifest}};
  if (backup_manifest) files.emplace_back(k_backup_file, *backup_manifest);
  // `files` holds only views, so this text needs a variable that lives until publish_folder() has
  // returned.
  std::string received = "{\"received\":" + json_string(now_text()) + "}\n";
  files.emplace_back("meta.json", received);
  CVK_TRY_ASSIGN(std::size_t highest, highest_sequence(dir));
  // One more than the highest number, not than the count: an empty folder starts with 1, and after
  // 1 and 3 comes 4. The newest release thus always has the highest number.
  return publish_folder(dir, dir / sequence_name(highest + 1), files);
}

Result<std::optional<std::string>> Store::latest_manifest(const std::vector<std::string>& tags) {
  std::lock_guard lock(m_mutex);
  fs::path dir = release_dir(tags);
  CVK_TRY_ASSIGN(std::size_t highest, highest_sequence(dir));
  if (highest == 0) return std::optional<std::string>();
  CVK_TRY_ASSIGN(std::string text, read_own_file(dir / sequence_name(highest) / k_release_file, FileSecrecy::plain));
  return std::optional<std::string>(std::move(text));
}

Result<std::size_t> Store::release_count(const std::vector<std::string>& tags) {
  std::lock_guard lock(m_mutex);
  return highest_sequence(release_dir(tags));
}

Result<std::optional<TagSetRecord>> Store::tag_set(std::string_view key) {
  // A malformed key gives the same empty result as an unknown one, so callers need no check of
  // their own.
  if (!is_tag_set_key(key)) return std::optional<TagSetRecord>();
  std::lock_guard lock(m_mutex);
  fs::path dir = m_root / "releases" / std::string(key);
  CVK_TRY_ASSIGN(bool found, entry_exists(dir / "tags.json"));
  if (!found) return std::optional<TagSetRecord>();
  CVK_TRY_ASSIGN(std::string text, read_own_file(dir / "tags.json", FileSecrecy::plain));
  TagSetRecord set;
  set.key = std::string(key);
  CVK_TRY_ASSIGN(set.tags, read_tag_list(text));
  // This is the highest sequence number; it equals the number of releases as long as no folder is
  // missing from the series.
  CVK_TRY_ASSIGN(set.releases, highest_sequence(dir));
  return std::optional<TagSetRecord>(std::move(set));
}

Result<std::vector<TagSetRecord>> Store::tag_sets() {
  std::vector<std::string> keys;
  // Done without m_mutex, because tag_set() takes it for each key below. The list is therefore no
  // single snapshot: a release added meanwhile may or may not show.
  CVK_TRY(for_each_entry(m_root / "releases", [&](const fs::directory_entry& entry) -> Status {
    std::string name = entry.path().filename().string();
    if (is_tag_set_key(name)) keys.push_back(std::move(name));
    return {};
  }));
  std::sort(keys.begin(), keys.end());
  std::vector<TagSetRecord> sets;
  for (const auto& key : keys) {
    CVK_TRY_ASSIGN(auto set, tag_set(key));
    // Leaves out a tag set whose folder was made but whose first release was never completed.
    if (set && set->releases > 0) sets.push_back(std::move(*set));
  }
  return sets;
}

Result<std::optional<ReleaseRecord>> Store::release(std::string_view key, std::size_t sequence) {
  // 0 is what highest_sequence() gives for "none", so it never names a release.
  if (!is_tag_set_key(key) || sequence == 0) return std::optional<ReleaseRecord>();
  std::lock_guard lock(m_mutex);
  fs::path dir = m_root / "releases" / std::string(key) / sequence_name(sequence);
  CVK_TRY_ASSIGN(bool found, entry_exists(dir / k_release_file));
  if (!found) return std::optional<ReleaseRecord>();
  ReleaseRecord record;
  record.sequence = sequence;
  CVK_TRY_ASSIGN(record.manifest, read_own_file(dir / k_release_file, FileSecrecy::plain));
  CVK_TRY_ASSIGN(bool has_backup, entry_exists(dir / k_backup_file));
  // The backup is optional; without its file the field stays empty, which is no error. The
  // manifest and meta.json, by contrast, must be readable for the record to be returned.
  if (has_backup) {
    CVK_TRY_ASSIGN(std::string backup, read_own_file(dir / k_backup_file, FileSecrecy::plain));
    record.backup = std::move(backup);
  }
  CVK_TRY_ASSIGN(std::string meta, read_own_file(dir / "meta.json", FileSecrecy::plain));
  auto fields = manifest::read_string_record(meta, "release record", {"received"});
  if (!fields) return fail_wrapped("cannot read " + quoted(dir / "meta.json"), fields.error());
  // The values come in the order of the names asked for, so index 0 is "received".
  record.received = std::move((*fields)[0]);
  return std::optional<ReleaseRecord>(std::move(record));
}

std::optional<std::uint64_t> Store::payload_size(std::string_view id, std::string_view name) const {
  auto path = payload_path(id, name);
  struct stat st {};
  // The file may vanish between the check in payload_path() and this second look, so the result is
  // tested again.
  if (!path || ::lstat(path->c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::vector<DeviceRecord>> Store::devices() {
  std::vector<DeviceRecord> devices;
  std::lock_guard lock(m_mutex);
  CVK_TRY(for_each_entry(m_root / "devices", [&](const fs::directory_entry& entry) -> Status {
    if (entry.path().filename().string().starts_with(".")) return {}; // a registration being written
    fs::path file = entry.path() / "device.json";
    CVK_TRY_ASSIGN(std::string text, read_own_file(file, FileSecrecy::plain));
    auto fields = manifest::read_string_record(text, "device record", {"id", "label", "created"});
    // A single unreadable record fails the whole listing, and the error names the file.
    if (!fields) return fail_wrapped("cannot read " + quoted(file), fields.error());
    devices.push_back({std::move((*fields)[0]), std::move((*fields)[1]), std::move((*fields)[2])});
    return {};
  }));
  std::sort(devices.begin(), devices.end(), [](const DeviceRecord& a, const DeviceRecord& b) {
    // Times have a resolution of one second, so the id decides between devices registered within
    // the same second and keeps the order stable.
    return std::tie(a.created, a.id) < std::tie(b.created, b.id);
  });
  return devices;
}

Result<std::size_t> Store::enrollment_token_count() {
  std::size_t count = 0;
  CVK_TRY(for_each_entry(m_root / "enrollment_tokens", [&](const fs::directory_entry& entry) -> Status {
    std::string name = entry.path().filename().string();
    // Names starting with a dot are tokens still being written and do not count yet.
    if (!name.starts_with(".") && name.ends_with(".json")) ++count;
    return {};
  }));
  return count;
}

Result<std::optional<bool>> Store::verify(std::string_view message, std::string_view signature) {
  const EVP_PKEY* key = nullptr;
  {
    std::lock_guard lock(m_mutex);
    CVK_TRY_ASSIGN(key, load_signing_key_locked());
  }
  // An empty result means that there is no key to check against, which is not the same as false, a
  // signature that does not match.
  if (key == nullptr) return std::optional<bool>();
  return std::optional<bool>(verify_ecdsa_p256_hex(*key, message, signature));
}

// The caller must hold m_mutex. A null pointer means that no key was made yet; this is not
// remembered, so the next call looks for the file again. A pointer to a key stays valid after the
// lock is released, because m_signing_key is set only while it is empty.
Result<const EVP_PKEY*> Store::load_signing_key_locked() {
  if (m_signing_key) return m_signing_key.get();
  fs::path path = m_root / "signing/ota_signing_key.pem";
  CVK_TRY_ASSIGN(bool found, entry_exists(path));
  if (!found) return static_cast<const EVP_PKEY*>(nullptr);
  auto pem = read_own_file(path, FileSecrecy::secret);
  if (!pem) return fail_wrapped("cannot read the signing key", pem.error());
  auto key = read_p256_private_key(*pem);
  if (!key) return fail_wrapped("cannot read the signing key " + quoted(path), key.error());
  m_signing_key = std::move(*key);
  return m_signing_key.get();
}

Result<std::optional<std::string>> Store::signing_public_key() {
  std::lock_guard lock(m_mutex);
  CVK_TRY_ASSIGN(const EVP_PKEY* key, load_signing_key_locked());
  if (key == nullptr) return std::optional<std::string>();
  CVK_TRY_ASSIGN(std::string body, public_key_base64_der(*key));
  return std::optional<std::string>(std::move(body));
}

Result<bool> Store::ensure_signing_key() {
  // Held over both the look for a key and its making, so that two calls at once cannot each
  // generate one. The result is true only for the call that made the key.
  std::lock_guard lock(m_mutex);
  CVK_TRY_ASSIGN(const EVP_PKEY* existing, load_signing_key_locked());
  if (existing != nullptr) return false;
  CVK_TRY_ASSIGN(Pkey key, generate_p256_key());
  CVK_TRY_ASSIGN(std::string pem, private_key_pem(*key));
  // Exclusive: a key pair, once made, is never replaced behind the back of devices that trust it.
  CVK_TRY(publish_own_file(m_root / "signing/ota_signing_key.pem", pem, FileSecrecy::secret, WriteMode::exclusive));
  // Set only after the file was written; a key that could not be saved must not sign anything, as
  // it would be gone after a restart.
  m_signing_key = std::move(key);
  return true;
}

Result<std::optional<std::string>> Store::sign(std::string_view message) {
  const EVP_PKEY* key = nullptr;
  {
    std::lock_guard lock(m_mutex);
    CVK_TRY_ASSIGN(key, load_signing_key_locked());
  }
  // The key is never replaced once loaded, so signing needs no lock.
  if (key == nullptr) return std::optional<std::string>();
  CVK_TRY_ASSIGN(std::string signature, sign_ecdsa_p256_hex(*key, message));
  return std::optional<std::string>(std::move(signature));
}

Status Store::load_ca_locked() {
  // The CA is loaded or made at the first registration, and then kept. After a failure m_ca stays
  // empty, so the next registration tries again.
  if (m_ca) return {};
  CVK_TRY_ASSIGN(CertifiedKey ca, load_or_make_ca(m_root / "ca", "cvk-devserver development CA"));
  m_ca = std::move(ca);
  return {};
}

Result<std::string> Store::create_enrollment_token(std::string_view name) {
  CVK_TRY_ASSIGN(std::string token, random_hex(32));
  std::string record = "{\"name\":" + json_string(name) + ",\"created\":" + json_string(now_text()) + "}\n";
  // Only a digest of the token is kept, as a server would keep it.
  std::lock_guard lock(m_mutex);
  // The file is named by the token's digest and holds only the name and the time. The caller gets
  // the sole copy of the token, which cannot be recovered from what is stored.
  CVK_TRY(publish_own_file(m_root / "enrollment_tokens" / (sha256_hex(token) + ".json"), record, FileSecrecy::plain,
                           WriteMode::exclusive));
  return token;
}

Result<DeviceRegistration> Store::register_device(std::string_view label) {
  DeviceRegistration reg;
  CVK_TRY_ASSIGN(reg.id, random_hex(16));
  CVK_TRY_ASSIGN(reg.device_token, random_hex(32));
  // Generated before the lock is taken, as it touches nothing shared and would only make other
  // requests wait.
  CVK_TRY_ASSIGN(Pkey key, generate_p256_key());
  CVK_TRY_ASSIGN(reg.private_key_pem, private_key_pem(*key));
  std::lock_guard lock(m_mutex);
  // Must succeed before the next step, which dereferences m_ca.
  CVK_TRY(load_ca_locked());
  CVK_TRY_ASSIGN(Certificate cert, issue_device_certificate(*key, reg.id, *m_ca->certificate, *m_ca->key));
  CVK_TRY_ASSIGN(reg.certificate_pem, certificate_pem(*cert));
  std::string record = "{\"id\":" + json_string(reg.id) + ",\"label\":" + json_string(label) +
                       ",\"device_token_sha256\":" + json_string(sha256_hex(reg.device_token)) +
                       ",\"created\":" + json_string(now_text()) + "}\n";
  // The certificate and the record appear together under the device's id, so devices() finds no
  // half-written device. The private key is not among the files and leaves only with the returned
  // registration.
  CVK_TRY(publish_folder(m_root / "devices", m_root / "devices" / reg.id,
                         {{"certificate.pem", reg.certificate_pem}, {"device.json", record}}));
  return reg;
}

} // namespace cvk::devserver
