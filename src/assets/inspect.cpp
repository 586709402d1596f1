#include "assets/inspect.hpp"

#include "assets/crc32.hpp"
#include "assets/sha256.hpp"
#include "assets/zip_format.hpp"
#include "util/handle.hpp"
#include "util/text.hpp"

#include <zstd.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace cvk::assets {

namespace {

constexpr std::size_t k_buffer_size = 1024 * 1024;

using DctxPtr = Handle<ZSTD_DCtx, ZSTD_freeDCtx>;

// A content problem of the payload: the check stops there, and the rest of the payload is only hashed.
struct Problem {
  std::string text;
};

// The source behind one fixed buffer, hashing and counting every byte that is taken from it.
class Reader {
public:
  static Result<Reader> create(ByteSource& source) {
    CVK_TRY_ASSIGN(Sha256 sha, Sha256::create());
    return Reader(source, std::move(sha));
  }

  std::uint64_t position() const { return m_position; }

  // The next bytes in the buffer (refilled when empty); an empty view at the end of the source.
  Result<std::string_view> peek() {
    if (m_begin == m_end && !m_finished) {
      CVK_TRY_ASSIGN(std::size_t got, m_source->read(m_buffer.data(), m_buffer.size()));
      if (got == 0) {
        m_finished = true;
      } else {
        CVK_TRY(m_sha.update(m_buffer.data(), got));
        m_total += got;
      }
      m_begin = 0;
      m_end = got;
    }
    return std::string_view(m_buffer.data() + m_begin, m_end - m_begin);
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

  // Read to the end, so that the hash and size cover the whole payload.
  Status drain() {
    for (;;) {
      CVK_TRY_ASSIGN(std::string_view available, peek());
      if (available.empty()) return {};
      consume(available.size());
    }
  }

  std::uint64_t total() const { return m_total; }

  Result<std::string> sha256_hex() { return m_sha.finish_hex(); }

private:
  Reader(ByteSource& source, Sha256 sha) : m_source(&source), m_sha(std::move(sha)), m_buffer(k_buffer_size) {}

  ByteSource* m_source;
  Sha256 m_sha;
  std::vector<char> m_buffer;
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
  std::uint64_t m_position = 0; // bytes consumed
  std::uint64_t m_total = 0;    // bytes taken from the source
  bool m_finished = false;
};

// The outcome of decoding: the decoded size, or the problem found.
using Decoded = std::expected<std::uint64_t, Problem>;

Result<Decoded> decode_zstd(Reader& reader) {
  DctxPtr dctx(ZSTD_createDCtx());
  if (!dctx) return fail("Allocation error : not enough memory");
  std::vector<char> scratch(ZSTD_DStreamOutSize());
  std::uint64_t decoded = 0;
  bool frame_done = false;
  for (;;) {
    CVK_TRY_ASSIGN(std::string_view available, reader.peek());
    if (available.empty()) break;
    if (frame_done) return Decoded(std::unexpected(Problem{"more data follows the zstd frame"}));
    ZSTD_inBuffer in{available.data(), available.size(), 0};
    // A call that fills the output may leave more output inside the decoder: call again until it does not,
    // even once the input is used up.
    bool output_full = true;
    while (!frame_done && (in.pos < in.size || output_full)) {
      ZSTD_outBuffer out{scratch.data(), scratch.size(), 0};
      const std::size_t r = ZSTD_decompressStream(dctx.get(), &out, &in);
      if (ZSTD_isError(r)) {
        return Decoded(std::unexpected(Problem{std::string("not a valid zstd frame: ") + ZSTD_getErrorName(r)}));
      }
      decoded += out.pos;
      frame_done = r == 0;
      output_full = out.pos == out.size;
    }
    reader.consume(in.pos);
    if (frame_done && in.pos < in.size) return Decoded(std::unexpected(Problem{"more data follows the zstd frame"}));
  }
  if (!frame_done) return Decoded(std::unexpected(Problem{"not a complete zstd frame"}));
  return Decoded(decoded);
}

// ---------------------------------------------------------------------------------------------------------
// ZIP, read front to back as it streams by.

using namespace zip_format;

std::uint64_t le(const char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

struct SeenEntry {
  std::string name;
  std::uint64_t offset = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

// The 64-bit values of a ZIP64 extended information field, in order, for the fields that hold the marker.
std::optional<std::vector<std::uint64_t>> zip64_values(std::string_view extra, std::size_t wanted) {
  while (extra.size() >= 4) {
    const auto id = static_cast<std::uint16_t>(le(extra.data(), 2));
    const auto length = static_cast<std::size_t>(le(extra.data() + 2, 2));
    if (extra.size() < 4 + length) return std::nullopt;
    if (id == k_zip64_extra_id) {
      if (length < 8 * wanted) return std::nullopt;
      std::vector<std::uint64_t> values;
      for (std::size_t i = 0; i < wanted; ++i)
        values.push_back(le(extra.data() + 4 + 8 * i, 8));
      return values;
    }
    extra.remove_prefix(4 + length);
  }
  if (wanted == 0) return std::vector<std::uint64_t>{};
  return std::nullopt;
}

class ZipChecker {
public:
  explicit ZipChecker(Reader& reader) : m_reader(reader) {}

  Result<Decoded> run() {
    std::uint32_t signature = 0;
    for (;;) {
      CVK_TRY_ASSIGN(auto sig, read_u32());
      if (!sig) return problem("the archive ends before its end of central directory record");
      signature = *sig;
      if (signature != k_local_signature) break;
      CVK_TRY_ASSIGN(auto entry, local_entry());
      if (!entry) return Decoded(std::unexpected(entry.error()));
    }
    const std::uint64_t directory_offset = m_reader.position() - 4;
    std::size_t index = 0;
    while (signature == k_central_signature) {
      CVK_TRY_ASSIGN(auto checked, central_entry(index++));
      if (!checked) return Decoded(std::unexpected(checked.error()));
      CVK_TRY_ASSIGN(auto sig, read_u32());
      if (!sig) return problem("the archive ends inside its central directory");
      signature = *sig;
    }
    if (index != m_entries.size()) {
      return problem("the central directory lists " + std::to_string(index) + " entries, the archive holds " +
                     std::to_string(m_entries.size()));
    }
    const std::uint64_t directory_size = m_reader.position() - 4 - directory_offset;
    return end_records(signature, directory_offset, directory_size);
  }

private:
  using Step = std::expected<void, Problem>;

  static Decoded problem(std::string text) { return Decoded(std::unexpected(Problem{std::move(text)})); }
  static Step step_problem(std::string text) { return Step(std::unexpected(Problem{std::move(text)})); }

  Result<std::optional<std::uint32_t>> read_u32() {
    char bytes[4];
    CVK_TRY_ASSIGN(bool got, m_reader.read_exact(bytes, 4));
    if (!got) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(le(bytes, 4)));
  }

  Result<std::optional<std::string>> read_bytes(std::size_t size) {
    std::string out(size, '\0');
    CVK_TRY_ASSIGN(bool got, m_reader.read_exact(out.data(), size));
    if (!got) return std::optional<std::string>();
    return std::optional<std::string>(std::move(out));
  }

  Result<Step> local_entry() {
    const std::uint64_t offset = m_reader.position() - 4;
    CVK_TRY_ASSIGN(auto fixed, read_bytes(26));
    if (!fixed) return step_problem("the archive ends inside a local header");
    const char* h = fixed->data();
    const auto flags = static_cast<std::uint16_t>(le(h + 2, 2));
    const auto method = static_cast<std::uint16_t>(le(h + 4, 2));
    const auto crc = static_cast<std::uint32_t>(le(h + 10, 4));
    std::uint64_t compressed = le(h + 14, 4);
    std::uint64_t size = le(h + 18, 4);
    CVK_TRY_ASSIGN(auto name, read_bytes(le(h + 22, 2)));
    CVK_TRY_ASSIGN(auto extra, name ? read_bytes(le(h + 24, 2)) : Result<std::optional<std::string>>());
    if (!name || !extra) return step_problem("the archive ends inside a local header");
    const std::string shown = debug_quoted(lossy_utf8(*name));
    if (flags & 0x0001) return step_problem("the entry " + shown + " is encrypted");
    if (flags & 0x0008) return step_problem("the entry " + shown + " has its sizes after its data");
    if (method != 0) {
      return step_problem("the entry " + shown + " is compressed (method " + std::to_string(method) +
                          "); the archives of prepare store their entries");
    }
    if (size == k_marker32 || compressed == k_marker32) {
      auto values = zip64_values(*extra, 2);
      if (!values) return step_problem("the entry " + shown + " lacks the 64-bit sizes its local header announces");
      size = (*values)[0];
      compressed = (*values)[1];
    }
    if (compressed != size) return step_problem("the stored entry " + shown + " has two different sizes");

    std::uint32_t actual = 0;
    std::uint64_t left = size;
    while (left > 0) {
      CVK_TRY_ASSIGN(std::string_view available, m_reader.peek());
      if (available.empty()) return step_problem("the archive ends inside the data of " + shown);
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, available.size()));
      actual = crc32_update(actual, available.data(), n);
      m_reader.consume(n);
      left -= n;
    }
    if (actual != crc) {
      return step_problem("the entry " + shown + " has CRC-32 " + crc_hex(actual) + ", its header records " +
                          crc_hex(crc));
    }
    m_entries.push_back(SeenEntry{std::move(*name), offset, crc, size});
    m_decoded += size;
    return Step();
  }

  Result<Step> central_entry(std::size_t index) {
    CVK_TRY_ASSIGN(auto fixed, read_bytes(42));
    if (!fixed) return step_problem("the archive ends inside its central directory");
    const char* h = fixed->data();
    const auto crc = static_cast<std::uint32_t>(le(h + 12, 4));
    std::uint64_t compressed = le(h + 16, 4);
    std::uint64_t size = le(h + 20, 4);
    std::uint64_t offset = le(h + 38, 4);
    CVK_TRY_ASSIGN(auto name, read_bytes(le(h + 24, 2)));
    CVK_TRY_ASSIGN(auto extra, name ? read_bytes(le(h + 26, 2)) : Result<std::optional<std::string>>());
    CVK_TRY_ASSIGN(auto comment, extra ? read_bytes(le(h + 28, 2)) : Result<std::optional<std::string>>());
    if (!name || !extra || !comment) return step_problem("the archive ends inside its central directory");
    const std::size_t wanted = (size == k_marker32) + (compressed == k_marker32) + (offset == k_marker32);
    if (wanted > 0) {
      auto values = zip64_values(*extra, wanted);
      if (!values) return step_problem("a central directory header lacks the 64-bit values it announces");
      std::size_t next = 0;
      if (size == k_marker32) size = (*values)[next++];
      if (compressed == k_marker32) compressed = (*values)[next++];
      if (offset == k_marker32) offset = (*values)[next++];
    }
    if (index >= m_entries.size()) {
      return step_problem("the central directory lists more entries than the archive holds");
    }
    const SeenEntry& seen = m_entries[index];
    const std::string shown = debug_quoted(lossy_utf8(seen.name));
    if (*name != seen.name || crc != seen.crc || size != seen.size || compressed != seen.size ||
        offset != seen.offset) {
      return step_problem("the central directory does not agree with the local header of " + shown);
    }
    return Step();
  }

  // The ZIP64 end record and its locator when present, then the end record; nothing may follow it.
  Result<Decoded> end_records(std::uint32_t signature, std::uint64_t directory_offset, std::uint64_t directory_size) {
    const std::uint64_t count = m_entries.size();
    std::optional<std::uint64_t> end64_offset;
    if (signature == k_end64_signature) {
      end64_offset = m_reader.position() - 4;
      CVK_TRY_ASSIGN(auto record, read_bytes(52));
      if (!record) return problem("the archive ends inside its ZIP64 end record");
      const char* r = record->data();
      const std::uint64_t rest = le(r, 8);
      if (rest < 44) return problem("the ZIP64 end record is too short");
      CVK_TRY_ASSIGN(auto extensible, read_bytes(rest - 44));
      if (!extensible) return problem("the archive ends inside its ZIP64 end record");
      if (le(r + 20, 8) != count || le(r + 28, 8) != count || le(r + 36, 8) != directory_size ||
          le(r + 44, 8) != directory_offset) {
        return problem("the ZIP64 end record does not agree with the central directory");
      }
      CVK_TRY_ASSIGN(auto sig, read_u32());
      if (!sig || *sig != k_locator64_signature) return problem("the ZIP64 end record has no locator after it");
      CVK_TRY_ASSIGN(auto locator, read_bytes(16));
      if (!locator) return problem("the archive ends inside its ZIP64 locator");
      if (le(locator->data() + 4, 8) != *end64_offset) return problem("the ZIP64 locator points elsewhere");
      CVK_TRY_ASSIGN(sig, read_u32());
      if (!sig) return problem("the archive ends before its end of central directory record");
      signature = *sig;
    }
    if (signature != k_end_signature) {
      return problem("unexpected bytes at offset " + std::to_string(m_reader.position() - 4) + " of the archive");
    }
    CVK_TRY_ASSIGN(auto record, read_bytes(18));
    if (!record) return problem("the archive ends inside its end of central directory record");
    const char* e = record->data();
    CVK_TRY_ASSIGN(auto comment, read_bytes(le(e + 16, 2)));
    if (!comment) return problem("the archive ends inside its comment");

    // Each 16- or 32-bit field holds the value, or the marker when the value needs the ZIP64 record: a reader
    // that sees a marker looks there, so a marker without the record, or a value at the marker without it,
    // misleads it.
    auto agrees = [&](std::uint64_t field, std::uint64_t marker, std::uint64_t value) {
      if (field == marker) return end64_offset.has_value();
      return value < marker && field == value;
    };
    if (!agrees(le(e + 4, 2), k_marker16, count) || !agrees(le(e + 6, 2), k_marker16, count) ||
        !agrees(le(e + 8, 4), k_marker32, directory_size) || !agrees(le(e + 12, 4), k_marker32, directory_offset)) {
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
  std::vector<SeenEntry> m_entries;
  std::uint64_t m_decoded = 0;
};

} // namespace

Result<PayloadReport> inspect_payload(ByteSource& source, PayloadKind kind) {
  CVK_TRY_ASSIGN(Reader reader, Reader::create(source));
  if (kind == PayloadKind::automatic) {
    CVK_TRY_ASSIGN(std::string_view first, reader.peek());
    static constexpr std::string_view k_zstd_magic = "\x28\xB5\x2F\xFD";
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
    ZipChecker checker(reader);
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
