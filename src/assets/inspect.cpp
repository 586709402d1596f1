#include "assets/inspect.hpp"

#include "assets/crc32.hpp"
#include "assets/sha256.hpp"
#include "assets/zip_format.hpp"
#include "util/handle.hpp"
#include "util/text.hpp"
#include "util/trailing_sha256.hpp"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace cvk::assets {

namespace {

// Memory is this buffer, the decoder's and the ZIP checker's fixed buffers, and 24 bytes for each entry that an
// archive holds (to find two of one name): nothing a payload declares sizes an allocation. Checking runs as fast
// through 64 KiB as through larger buffers.
constexpr std::size_t k_buffer_size = 64 * 1024;

// The largest window a zstd frame may ask the decoder to keep (128 MiB): the limit that decoders apply by
// default, so a frame above it is one that devices refuse too.
constexpr int k_zstd_window_log_max = 27;

// The longest zstd frame header: magic number, descriptor, window, dictionary id and content size.
constexpr std::size_t k_zstd_header_max = 18;

// The magic number that begins every zstd frame (0xFD2FB528, little-endian).
constexpr std::string_view k_zstd_magic{"\x28\xB5\x2F\xFD", 4};

using DctxPtr = Handle<ZSTD_DCtx, ZSTD_freeDCtx>;

// A content problem of the payload: the check stops there, and the rest of the payload is only hashed.
struct Problem {
  std::string text;
};

// The source behind one fixed buffer, hashing and counting every byte that is taken from it.
class Reader {
public:
  static Result<Reader> create(ByteSource& source, std::uint64_t expected_size) {
    CVK_TRY_ASSIGN(std::unique_ptr<TrailingSha256> sha, TrailingSha256::start(expected_size));
    return Reader(source, std::move(sha));
  }

  std::uint64_t position() const { return m_position; }

  // The next bytes in the buffer, at least `at_least` of them (at most a header's worth) unless the source ends
  // first; an empty view at the end of the source.
  Result<std::string_view> peek(std::size_t at_least = 1) {
    while (m_end - m_begin < at_least && !m_finished) {
      if (m_begin > 0) {
        std::memmove(m_buffer.get(), m_buffer.get() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
      }
      CVK_TRY_ASSIGN(std::size_t got, m_source->read(m_buffer.get() + m_end, k_buffer_size - m_end));
      if (got == 0) {
        m_finished = true;
      } else {
        m_sha->update(m_buffer.get() + m_end, got);
        m_total += got;
        m_end += got;
      }
    }
    return std::string_view(m_buffer.get() + m_begin, m_end - m_begin);
  }

  void consume(std::size_t n) {
    m_begin += n;
    m_position += n;
  }

  // Exactly `size` bytes into `out`; false when the source ends first.
  Result<bool> read_exact(char* out, std::size_t size) {
    while (size > 0) {
      CVK_TRY_ASSIGN(std::string_view available, peek());
      if (available.empty()) return false;
      const std::size_t n = std::min(size, available.size());
      std::memcpy(out, available.data(), n);
      consume(n);
      out += n;
      size -= n;
    }
    return true;
  }

  // Pass over `size` bytes (they are hashed all the same); false when the source ends first.
  Result<bool> skip(std::uint64_t size) {
    while (size > 0) {
      CVK_TRY_ASSIGN(std::string_view available, peek());
      if (available.empty()) return false;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, available.size()));
      consume(n);
      size -= n;
    }
    return true;
  }

  // Read to the end, so that the hash and size cover the whole payload.
  Status drain() {
    for (;;) {
      CVK_TRY_ASSIGN(std::string_view available, peek());
      if (available.empty()) return {};
      consume(available.size());
    }
  }

  std::uint64_t total() const { return m_total; }

  Result<std::string> sha256_hex() { return m_sha->finish_hex(); }

private:
  Reader(ByteSource& source, std::unique_ptr<TrailingSha256> sha)
      : m_source(&source), m_sha(std::move(sha)), m_buffer(std::make_unique_for_overwrite<char[]>(k_buffer_size)) {}

  ByteSource* m_source;
  std::unique_ptr<TrailingSha256> m_sha;
  std::unique_ptr<char[]> m_buffer;
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
  std::uint64_t m_position = 0; // bytes consumed
  std::uint64_t m_total = 0;    // bytes taken from the source
  bool m_finished = false;
};

// The outcome of decoding: the decoded size, or the problem found.
using Decoded = std::expected<std::uint64_t, Problem>;

Decoded problem(std::string text) { return Decoded(std::unexpected(Problem{std::move(text)})); }

std::uint64_t le(const char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

// Decoders pass over a skippable frame (magic numbers 0x184D2A50 to 0x184D2A5F) and produce nothing from it.
bool is_skippable_frame(std::string_view head) {
  return head.size() >= 4 && (le(head.data(), 4) & 0xFFFFFFF0u) == 0x184D2A50u;
}

Result<Decoded> decode_zstd(Reader& reader) {
  CVK_TRY_ASSIGN(std::string_view head, reader.peek(k_zstd_header_max));
  if (is_skippable_frame(head)) return problem("a skippable zstd frame, which holds no data");
  // The library also decodes the frames of its formats before 0.8 (magic numbers 0xFD2FB522 to 0xFD2FB527)
  // where it is built with them, as Debian's is; a device's decoder need not be, so only a frame is taken.
  if (!head.starts_with(k_zstd_magic)) {
    if (k_zstd_magic.starts_with(head)) return problem("not a complete zstd frame");
    return problem("not a valid zstd frame: it does not begin with the frame magic number 28 B5 2F FD");
  }
  // A streaming decoder does not hold the blocks to the content size that the header declares when the last
  // block is empty; a one-shot decoder does, and so does this check.
  const unsigned long long declared = ZSTD_getFrameContentSize(head.data(), head.size());
  DctxPtr dctx(ZSTD_createDCtx());
  if (!dctx) return fail("Allocation error : not enough memory");
  const std::size_t set = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, k_zstd_window_log_max);
  if (ZSTD_isError(set)) return fail(ZSTD_getErrorName(set));
  const std::size_t scratch_size = ZSTD_DStreamOutSize();
  const auto scratch = std::make_unique_for_overwrite<char[]>(scratch_size);
  std::uint64_t decoded = 0;
  bool frame_done = false;
  for (;;) {
    CVK_TRY_ASSIGN(std::string_view available, reader.peek());
    if (available.empty()) break;
    if (frame_done) return problem("more data follows the zstd frame");
    ZSTD_inBuffer in{available.data(), available.size(), 0};
    // A call that fills the output may leave more output inside the decoder: call again until it does not,
    // even once the input is used up.
    bool output_full = true;
    while (!frame_done && (in.pos < in.size || output_full)) {
      ZSTD_outBuffer out{scratch.get(), scratch_size, 0};
      const std::size_t r = ZSTD_decompressStream(dctx.get(), &out, &in);
      if (ZSTD_isError(r)) return problem(std::string("not a valid zstd frame: ") + ZSTD_getErrorName(r));
      decoded += out.pos;
      frame_done = r == 0;
      output_full = out.pos == out.size;
    }
    reader.consume(in.pos);
    if (frame_done && in.pos < in.size) return problem("more data follows the zstd frame");
  }
  if (!frame_done) return problem("not a complete zstd frame");
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && decoded != declared) {
    return problem("the zstd frame decodes to " + std::to_string(decoded) + " bytes, its header declares " +
                   std::to_string(declared));
  }
  return Decoded(decoded);
}

// ---------------------------------------------------------------------------------------------------------
// ZIP, read front to back as it streams by.

using namespace zip_format;

// Every field that a local header and the central directory both carry, with the sizes (and the central
// directory's offset) taken from the ZIP64 field where the header holds the marker.
struct EntryFields {
  std::uint64_t offset = 0;
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::string_view name;
};

std::string shown_name(std::string_view name) { return debug_quoted(lossy_utf8(name)); }

// What makes an entry one that a device cannot take as it is: prepare's archives store every entry unencrypted,
// with its sizes in its headers.
std::optional<std::string> entry_problem(const EntryFields& e) {
  if (e.flags & (k_flag_encrypted | k_flag_strong_encryption | k_flag_masked_headers))
    return "the entry " + shown_name(e.name) + " is encrypted";
  if (e.flags & k_flag_data_descriptor) return "the entry " + shown_name(e.name) + " has its sizes after its data";
  if (e.method != k_method_stored) {
    return "the entry " + shown_name(e.name) + " is compressed (method " + std::to_string(e.method) +
           "); the archives of prepare store their entries";
  }
  if (e.compressed != e.size) return "the stored entry " + shown_name(e.name) + " has two different sizes";
  return std::nullopt;
}

// What makes an entry's name one that a device must not unpack: a name that leaves the install location, that
// some extractors read another way (a backslash as a separator, a NUL as the end), or that names no file. A
// leading "/" is no problem: prepare names every entry that way, below the install location.
std::optional<std::string> name_problem(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return "the entry " + shown_name(name) + " has a NUL byte in its name";
  if (name.find('\\') != std::string_view::npos) {
    return "the entry " + shown_name(name) + " has a backslash in its name, which some extractors take for a separator";
  }
  std::string_view last;
  for (std::string_view rest = name;;) {
    const std::size_t slash = rest.find('/');
    last = rest.substr(0, slash);
    if (last == "..") return "the entry " + shown_name(name) + " leaves the install location (a \"..\" component)";
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty() || last == ".") return "the entry " + shown_name(name) + " names a directory, not a file";
  return std::nullopt;
}

// The host system value of "version made by" whose external attributes hold a Unix mode in their upper half.
constexpr unsigned k_host_unix = 3;
constexpr std::uint32_t k_mode_type = 0170000;
constexpr std::uint32_t k_mode_regular = 0100000;
constexpr std::uint32_t k_mode_set_id = 06000;

// What makes the file mode of an entry one that a device must not give a file: none at all, a link, a device or a
// directory, or a set-user-id or set-group-id bit. Prepare gives every entry 0100644.
std::optional<std::string> mode_problem(std::string_view name, std::uint16_t made_by, std::uint32_t external) {
  const unsigned host = made_by >> 8;
  if (host != k_host_unix) {
    return "the entry " + shown_name(name) + " has no Unix file mode (it was made on host system " +
           std::to_string(host) + ")";
  }
  const std::uint32_t mode = external >> 16;
  char octal[16];
  std::snprintf(octal, sizeof octal, "0%o", mode);
  if ((mode & k_mode_type) != k_mode_regular) {
    return "the entry " + shown_name(name) + " has the mode " + octal + ", which is not that of a regular file";
  }
  if ((mode & k_mode_set_id) != 0) {
    return "the entry " + shown_name(name) + " has the mode " + octal + ", which sets the user or group id";
  }
  return std::nullopt;
}

// A name as an extractor places the file below the install location (without empty and "." components, so without
// a leading "/"), as digests of its components, each chained on the one before: d(a) = SHA-256(32 zero bytes, a),
// d(a/b) = SHA-256(d(a), b). So every directory on the way to a file has a digest as the file has, and one name's
// digest is another's directory only when the extractor would need a directory where a file is. Consecutive names
// of one directory share their first components, whose digests are not made again.
class PlacedPath {
public:
  // Take `name`; how many of its first components are directories of the name taken before (the same first
  // components, not that name's last).
  Result<std::size_t> take(Sha256& sha, std::string_view name) {
    const std::size_t directories_before = m_links.empty() ? 0 : m_links.size() - 1;
    std::size_t depth = 0;
    std::size_t kept = 0;
    bool same = true;
    for (std::size_t at = 0; at <= name.size();) {
      const std::size_t slash = std::min(name.find('/', at), name.size());
      const std::string_view component = name.substr(at, slash - at);
      at = slash + 1;
      if (component.empty() || component == ".") continue;
      if (same && depth < m_links.size() && text_of(depth) == component) {
        m_links[depth++].name_end = slash;
        kept = depth;
        continue;
      }
      same = false;
      m_links.resize(depth);
      m_text.resize(depth == 0 ? 0 : m_links.back().text_end);
      if (depth > 0) m_text += '/';
      m_text += component;
      Link link{m_text.size(), slash, {}};
      CVK_TRY(sha.restart());
      const Digest above = depth == 0 ? Digest{} : m_links.back().digest;
      CVK_TRY(sha.update(above.data(), above.size()));
      CVK_TRY(sha.update(component.data(), component.size()));
      CVK_TRY_ASSIGN(link.digest, sha.finish());
      m_links.push_back(link);
      ++depth;
    }
    m_links.resize(depth);
    m_text.resize(depth == 0 ? 0 : m_links.back().text_end);
    return std::min(kept, directories_before);
  }
  // The number of components of the name taken.
  std::size_t depth() const { return m_links.size(); }
  // The digest of its first `k` + 1 components.
  const Digest& digest(std::size_t k) const { return m_links[k].digest; }
  // Where its component `k` ends in the name.
  std::size_t name_end(std::size_t k) const { return m_links[k].name_end; }

private:
  struct Link {
    std::size_t text_end; // in m_text
    std::size_t name_end; // in the name as taken
    Digest digest;
  };
  std::string_view text_of(std::size_t k) const {
    const std::size_t begin = k == 0 ? 0 : m_links[k - 1].text_end + 1;
    return std::string_view(m_text).substr(begin, m_links[k].text_end - begin);
  }
  std::string m_text; // the placed name, components joined with "/"
  std::vector<Link> m_links;
};

// The values of a ZIP64 extended information field for the `wanted` fields that hold the marker, in order;
// false when the extra field has no such values.
bool zip64_values(std::string_view extra, std::size_t wanted, std::array<std::uint64_t, 3>& values) {
  while (extra.size() >= 4) {
    const auto id = static_cast<std::uint16_t>(le(extra.data(), 2));
    const auto length = static_cast<std::size_t>(le(extra.data() + 2, 2));
    if (extra.size() < 4 + length) return false;
    if (id == k_zip64_extra_id) {
      if (length < 8 * wanted) return false;
      for (std::size_t i = 0; i < wanted; ++i)
        values[i] = le(extra.data() + 4 + 8 * i, 8);
      return true;
    }
    extra.remove_prefix(4 + length);
  }
  return wanted == 0;
}

class ZipChecker {
public:
  static Result<ZipChecker> create(Reader& reader) {
    CVK_TRY_ASSIGN(Sha256 local, Sha256::create());
    CVK_TRY_ASSIGN(Sha256 central, Sha256::create());
    CVK_TRY_ASSIGN(Sha256 names, Sha256::create());
    return ZipChecker(reader, std::move(local), std::move(central), std::move(names));
  }

  Result<Decoded> run() {
    std::optional<std::uint32_t> signature;
    for (;;) {
      CVK_TRY_ASSIGN(signature, next_signature());
      if (!signature) return problem("the archive ends before its end of central directory record");
      if (*signature != k_local_signature) break;
      CVK_TRY_ASSIGN(auto entry, local_entry());
      if (!entry) return Decoded(std::unexpected(entry.error()));
    }
    find_duplicate();
    const std::uint64_t directory_offset = m_reader.position();
    while (*signature == k_central_signature) {
      CVK_TRY_ASSIGN(auto checked, central_entry());
      if (!checked) return Decoded(std::unexpected(checked.error()));
      CVK_TRY_ASSIGN(signature, next_signature());
      if (!signature) return problem("the archive ends inside its central directory");
    }
    if (m_central_count != m_local_count) {
      return problem("the central directory lists " + std::to_string(m_central_count) + " entries, the archive holds " +
                     std::to_string(m_local_count));
    }
    // The central directory must repeat, entry by entry and in order, what the local headers say: a device
    // reads one and then the other. Both sides went into a digest, so that no table of fields grows with the entries.
    CVK_TRY_ASSIGN(std::string local_digest, m_local_fields.finish_hex());
    CVK_TRY_ASSIGN(std::string central_digest, m_central_fields.finish_hex());
    if (local_digest != central_digest) {
      return problem("the central directory does not agree with the local headers (version needed, flags, method, "
                     "time, date, CRC-32, sizes, name or offset of an entry)");
    }
    m_placed = {};
    const std::uint64_t directory_size = m_reader.position() - directory_offset;
    return end_records(*signature, directory_offset, directory_size);
  }

private:
  using Step = std::expected<void, Problem>;

  ZipChecker(Reader& reader, Sha256 local, Sha256 central, Sha256 names)
      : m_reader(reader), m_local_fields(std::move(local)), m_central_fields(std::move(central)),
        m_name_digest(std::move(names)), m_name(std::make_unique_for_overwrite<char[]>(k_marker16)),
        m_extra(std::make_unique_for_overwrite<char[]>(k_marker16)) {}

  static Step step_problem(std::string text) { return Step(std::unexpected(Problem{std::move(text)})); }

  // The signature of the next record, left in place; nothing when fewer than four bytes remain.
  Result<std::optional<std::uint32_t>> next_signature() {
    CVK_TRY_ASSIGN(std::string_view head, m_reader.peek(4));
    if (head.size() < 4) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(le(head.data(), 4)));
  }

  // A header's name and extra field, into the fixed buffers; false when the archive ends first.
  Result<bool> read_name_and_extra(std::size_t name_length, std::size_t extra_length) {
    CVK_TRY_ASSIGN(bool got_name, m_reader.read_exact(m_name.get(), name_length));
    if (!got_name) return false;
    return m_reader.read_exact(m_extra.get(), extra_length);
  }

  static Status add_fields(Sha256& digest, const EntryFields& e) {
    std::array<char, 42> fixed{};
    char* p = fixed.data();
    auto put = [&p](std::uint64_t value, int width) {
      for (int i = 0; i < width; ++i)
        *p++ = static_cast<char>(value >> (8 * i));
    };
    put(e.offset, 8);
    put(e.version_needed, 2);
    put(e.flags, 2);
    put(e.method, 2);
    put(e.time, 2);
    put(e.date, 2);
    put(e.crc, 4);
    put(e.compressed, 8);
    put(e.size, 8);
    put(e.name.size(), 4);
    CVK_TRY(digest.update(fixed.data(), fixed.size()));
    return digest.update(e.name.data(), e.name.size());
  }

  Result<Step> local_entry() {
    std::array<char, k_local_header_size> h{};
    EntryFields e;
    e.offset = m_reader.position();
    CVK_TRY_ASSIGN(bool got, m_reader.read_exact(h.data(), h.size()));
    if (!got) return step_problem("the archive ends inside a local header");
    e.version_needed = static_cast<std::uint16_t>(le(&h[4], 2));
    e.flags = static_cast<std::uint16_t>(le(&h[6], 2));
    e.method = static_cast<std::uint16_t>(le(&h[8], 2));
    e.time = static_cast<std::uint16_t>(le(&h[10], 2));
    e.date = static_cast<std::uint16_t>(le(&h[12], 2));
    e.crc = static_cast<std::uint32_t>(le(&h[14], 4));
    e.compressed = le(&h[18], 4);
    e.size = le(&h[22], 4);
    const auto name_length = static_cast<std::size_t>(le(&h[26], 2));
    const auto extra_length = static_cast<std::size_t>(le(&h[28], 2));
    CVK_TRY_ASSIGN(got, read_name_and_extra(name_length, extra_length));
    if (!got) return step_problem("the archive ends inside a local header");
    e.name = std::string_view(m_name.get(), name_length);
    if (e.size == k_marker32 || e.compressed == k_marker32) {
      std::array<std::uint64_t, 3> values{};
      if (!zip64_values(std::string_view(m_extra.get(), extra_length), 2, values)) {
        return step_problem("the entry " + shown_name(e.name) + " lacks the 64-bit sizes its local header announces");
      }
      e.size = values[0];
      e.compressed = values[1];
    }
    if (auto wrong = entry_problem(e)) return step_problem(std::move(*wrong));
    if (auto wrong = name_problem(e.name)) return step_problem(std::move(*wrong));
    CVK_TRY(m_path.take(m_name_digest, e.name));
    m_placed.push_back(PlacedName{short_digest(m_path.digest(m_path.depth() - 1)), m_local_count});

    std::uint32_t actual = 0;
    std::uint64_t left = e.size;
    while (left > 0) {
      CVK_TRY_ASSIGN(std::string_view available, m_reader.peek());
      if (available.empty()) return step_problem("the archive ends inside the data of " + shown_name(e.name));
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, available.size()));
      actual = crc32_update(actual, available.data(), n);
      m_reader.consume(n);
      left -= n;
    }
    if (actual != e.crc) {
      return step_problem("the entry " + shown_name(e.name) + " has CRC-32 " + crc_hex(actual) +
                          ", its header records " + crc_hex(e.crc));
    }
    CVK_TRY(add_fields(m_local_fields, e));
    ++m_local_count;
    m_decoded += e.size;
    return Step();
  }

  Result<Step> central_entry() {
    std::array<char, k_central_header_size> h{};
    CVK_TRY_ASSIGN(bool got, m_reader.read_exact(h.data(), h.size()));
    if (!got) return step_problem("the archive ends inside its central directory");
    EntryFields e;
    e.version_needed = static_cast<std::uint16_t>(le(&h[6], 2));
    e.flags = static_cast<std::uint16_t>(le(&h[8], 2));
    e.method = static_cast<std::uint16_t>(le(&h[10], 2));
    e.time = static_cast<std::uint16_t>(le(&h[12], 2));
    e.date = static_cast<std::uint16_t>(le(&h[14], 2));
    e.crc = static_cast<std::uint32_t>(le(&h[16], 4));
    e.compressed = le(&h[20], 4);
    e.size = le(&h[24], 4);
    const auto made_by = static_cast<std::uint16_t>(le(&h[4], 2));
    const auto name_length = static_cast<std::size_t>(le(&h[28], 2));
    const auto extra_length = static_cast<std::size_t>(le(&h[30], 2));
    const std::uint64_t comment_length = le(&h[32], 2);
    const std::uint64_t disk = le(&h[34], 2);
    const auto external = static_cast<std::uint32_t>(le(&h[38], 4));
    e.offset = le(&h[42], 4);
    CVK_TRY_ASSIGN(got, read_name_and_extra(name_length, extra_length));
    if (!got) return step_problem("the archive ends inside its central directory");
    CVK_TRY_ASSIGN(got, m_reader.skip(comment_length));
    if (!got) return step_problem("the archive ends inside its central directory");
    e.name = std::string_view(m_name.get(), name_length);
    const std::size_t wanted = (e.size == k_marker32) + (e.compressed == k_marker32) + (e.offset == k_marker32);
    if (wanted > 0) {
      std::array<std::uint64_t, 3> values{};
      if (!zip64_values(std::string_view(m_extra.get(), extra_length), wanted, values)) {
        return step_problem("the central directory header of " + shown_name(e.name) +
                            " lacks the 64-bit values it announces");
      }
      std::size_t next = 0;
      if (e.size == k_marker32) e.size = values[next++];
      if (e.compressed == k_marker32) e.compressed = values[next++];
      if (e.offset == k_marker32) e.offset = values[next++];
    }
    if (disk != 0) return step_problem("the archive claims to span several disks");
    if (auto wrong = entry_problem(e)) return step_problem("the central directory says " + std::move(*wrong));
    if (m_central_count == m_local_count) {
      return step_problem("the central directory lists more entries than the archive holds");
    }
    if (auto wrong = mode_problem(e.name, made_by, external)) return step_problem(std::move(*wrong));
    // (A name here that is not the local header's, one that names no file among them, fails once the two are
    // compared.)
    CVK_TRY_ASSIGN(const std::size_t kept, m_path.take(m_name_digest, e.name));
    // The second entry of a name that an earlier entry has already is named here, where its name passes by again.
    if (m_duplicate && *m_duplicate == m_central_count && m_path.depth() > 0 &&
        short_digest(m_path.digest(m_path.depth() - 1)) == m_duplicate_name) {
      return step_problem("the archive holds two entries that unpack to " + shown_name(e.name) +
                          "; a device would keep only one");
    }
    // A directory on the way to this entry that another entry makes a file: a device cannot unpack both. The
    // directories it shares with the entry before were looked up with that one.
    for (std::size_t k = kept; k + 1 < m_path.depth(); ++k) {
      if (is_placed_file(short_digest(m_path.digest(k)))) {
        return step_problem("the archive holds the file " + shown_name(e.name.substr(0, m_path.name_end(k))) +
                            " and the entry " + shown_name(e.name) + " below it; a device cannot unpack both");
      }
    }
    CVK_TRY(add_fields(m_central_fields, e));
    ++m_central_count;
    return Step();
  }

  using NameDigest = std::array<unsigned char, 16>;
  // A name as it is placed, by digest, with the index of its entry.
  struct PlacedName {
    NameDigest digest;
    std::uint64_t index;
  };

  static NameDigest short_digest(const Digest& digest) {
    NameDigest out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
  }

  // Whether an entry of the archive unpacks to a file at the place `digest` names.
  bool is_placed_file(const NameDigest& digest) const {
    const auto found = std::lower_bound(m_placed.begin(), m_placed.end(), digest,
                                        [](const PlacedName& a, const NameDigest& d) { return a.digest < d; });
    return found != m_placed.end() && found->digest == digest;
  }

  // The first entry, in archive order, whose name an earlier entry has already: its index and name digest. The
  // names stay sorted by digest for the central directory, where each entry's directories are looked up.
  void find_duplicate() {
    std::sort(m_placed.begin(), m_placed.end(), [](const PlacedName& a, const PlacedName& b) {
      return a.digest != b.digest ? a.digest < b.digest : a.index < b.index;
    });
    for (std::size_t i = 1; i < m_placed.size(); ++i) {
      if (m_placed[i].digest != m_placed[i - 1].digest) continue;
      // Within a run of one name the second index is the first repeat; the earliest of those is told.
      if (i >= 2 && m_placed[i - 2].digest == m_placed[i].digest) continue;
      if (!m_duplicate || m_placed[i].index < *m_duplicate) {
        m_duplicate = m_placed[i].index;
        m_duplicate_name = m_placed[i].digest;
      }
    }
    m_path = PlacedPath();
  }

  // The ZIP64 end record and its locator when present, then the end record; nothing may follow it.
  Result<Decoded> end_records(std::uint32_t signature, std::uint64_t directory_offset, std::uint64_t directory_size) {
    const std::uint64_t count = m_local_count;
    std::optional<std::uint64_t> end64_offset;
    if (signature == k_end64_signature) {
      end64_offset = m_reader.position();
      std::array<char, k_end64_size> r{};
      CVK_TRY_ASSIGN(bool got, m_reader.read_exact(r.data(), r.size()));
      if (!got) return problem("the archive ends inside its ZIP64 end record");
      const std::uint64_t rest = le(&r[4], 8);
      if (rest < k_end64_size - 12) return problem("the ZIP64 end record is too short");
      // Its extensible data (which nothing here writes) is passed over, however large it says it is.
      CVK_TRY_ASSIGN(got, m_reader.skip(rest - (k_end64_size - 12)));
      if (!got) return problem("the archive ends inside its ZIP64 end record");
      if (le(&r[16], 4) != 0 || le(&r[20], 4) != 0) return problem("the archive claims to span several disks");
      if (le(&r[24], 8) != count || le(&r[32], 8) != count || le(&r[40], 8) != directory_size ||
          le(&r[48], 8) != directory_offset) {
        return problem("the ZIP64 end record does not agree with the central directory");
      }
      CVK_TRY_ASSIGN(auto next, next_signature());
      if (!next || *next != k_locator64_signature) return problem("the ZIP64 end record has no locator after it");
      std::array<char, k_locator64_size> locator{};
      CVK_TRY_ASSIGN(got, m_reader.read_exact(locator.data(), locator.size()));
      if (!got) return problem("the archive ends inside its ZIP64 locator");
      if (le(&locator[4], 4) != 0 || le(&locator[16], 4) > 1) {
        return problem("the archive claims to span several disks");
      }
      if (le(&locator[8], 8) != *end64_offset) return problem("the ZIP64 locator points elsewhere");
      CVK_TRY_ASSIGN(next, next_signature());
      if (!next) return problem("the archive ends before its end of central directory record");
      signature = *next;
    }
    if (signature != k_end_signature) {
      return problem("unexpected bytes at offset " + std::to_string(m_reader.position()) + " of the archive");
    }
    std::array<char, k_end_size> e{};
    CVK_TRY_ASSIGN(bool got, m_reader.read_exact(e.data(), e.size()));
    if (!got) return problem("the archive ends inside its end of central directory record");
    CVK_TRY_ASSIGN(got, m_reader.skip(le(&e[20], 2)));
    if (!got) return problem("the archive ends inside its comment");

    // Each 16- or 32-bit field holds the value, or the marker when the value needs the ZIP64 record: a reader
    // that sees a marker looks there, so a marker without the record, or a value at the marker without it,
    // misleads it.
    auto agrees = [&](std::uint64_t field, std::uint64_t marker, std::uint64_t value) {
      if (field == marker) return end64_offset.has_value();
      return value < marker && field == value;
    };
    if (!agrees(le(&e[4], 2), k_marker16, 0) || !agrees(le(&e[6], 2), k_marker16, 0)) {
      return problem("the archive claims to span several disks");
    }
    if (!agrees(le(&e[8], 2), k_marker16, count) || !agrees(le(&e[10], 2), k_marker16, count) ||
        !agrees(le(&e[12], 4), k_marker32, directory_size) || !agrees(le(&e[16], 4), k_marker32, directory_offset)) {
      return problem("the end of central directory record does not agree with the central directory");
    }
    CVK_TRY_ASSIGN(std::string_view after, m_reader.peek());
    if (!after.empty()) return problem("more data follows the archive's end record");
    return Decoded(m_decoded);
  }

  static std::string crc_hex(std::uint32_t crc) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", crc);
    return text;
  }

  Reader& m_reader;
  Sha256 m_local_fields;   // the fields of every local header, in order
  Sha256 m_central_fields; // the same fields as the central directory gives them
  std::uint64_t m_local_count = 0;
  std::uint64_t m_central_count = 0;
  std::uint64_t m_decoded = 0;
  Sha256 m_name_digest;
  PlacedPath m_path; // the name of the entry before, in the local headers and then in the central directory
  // Every entry's placed name, for the one table that grows with the entries (16 bytes each and its index):
  // two entries of one name, or a file where another entry needs a directory, are found only by looking at all.
  std::vector<PlacedName> m_placed;
  std::optional<std::uint64_t> m_duplicate; // the entry whose name an earlier entry has
  NameDigest m_duplicate_name{};
  std::unique_ptr<char[]> m_name;  // room for the longest name a header can announce
  std::unique_ptr<char[]> m_extra; // and for the longest extra field
};

} // namespace

Result<PayloadReport> inspect_payload(ByteSource& source, PayloadKind kind, std::uint64_t expected_size) {
  CVK_TRY_ASSIGN(Reader reader, Reader::create(source, expected_size));
  if (kind == PayloadKind::automatic) {
    CVK_TRY_ASSIGN(std::string_view first, reader.peek(4));
    kind = first.starts_with(k_zstd_magic) ? PayloadKind::zstd : PayloadKind::plain;
  }
  Decoded decoded = std::unexpected(Problem{});
  switch (kind) {
  case PayloadKind::plain:
  case PayloadKind::automatic:
    decoded = 0;
    break;
  case PayloadKind::zstd: {
    CVK_TRY_ASSIGN(decoded, decode_zstd(reader));
    break;
  }
  case PayloadKind::archive: {
    CVK_TRY_ASSIGN(ZipChecker checker, ZipChecker::create(reader));
    CVK_TRY_ASSIGN(decoded, checker.run());
    break;
  }
  }
  CVK_TRY(reader.drain());
  PayloadReport report;
  CVK_TRY_ASSIGN(report.sha256, reader.sha256_hex());
  report.size = reader.total();
  if (!decoded) {
    report.problem = decoded.error().text;
  } else if (kind != PayloadKind::plain) {
    report.decoded_size = *decoded;
  } else {
    report.decoded_size = report.size;
  }
  return report;
}

} // namespace cvk::assets
