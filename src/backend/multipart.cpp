#include "backend/multipart.hpp"

#include "backend/encoding.hpp"
#include "util/text.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvk::backend {

namespace {

std::unexpected<Error> fail_field(const std::string& name, const Error& error) {
  return fail("Error writing field \"" + name + "\": " + error.message());
}

// The head of one part: the delimiter and its Content-Disposition with the (quote-safe) names.
std::string part_head(const std::string& delimiter, std::string_view name) {
  return delimiter + "\r\nContent-Disposition: form-data; name=\"" + quote_safe_part_name(name) + "\"";
}

} // namespace

std::string random_boundary() {
  static constexpr std::string_view k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 16> random{};
  std::size_t filled = 0;
  while (filled < random.size()) {
    ssize_t n = ::getrandom(random.data() + filled, random.size() - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
    // getrandom only fails with EINTR here; the boundary needs no cryptographic strength anyway.
  }
  std::string out;
  for (unsigned char r : random)
    out += k_alphabet[r % k_alphabet.size()];
  return out;
}

Result<std::unique_ptr<MultipartStream>> MultipartStream::open(const MultipartBody& body, std::string boundary) {
  auto stream = std::unique_ptr<MultipartStream>(new MultipartStream());
  const std::string delimiter = "\r\n--" + boundary;
  stream->m_boundary = std::move(boundary);
  for (const auto& field : body.fields) {
    if (const auto* text = std::get_if<std::string>(&field.value)) {
      stream->add_text(part_head(delimiter, field.name) + "\r\n\r\n" + *text);
    }
  }
  for (auto it = body.fields.rbegin(); it != body.fields.rend(); ++it) {
    const auto* path = std::get_if<std::filesystem::path>(&it->value);
    if (path == nullptr) continue;
    auto fd = open_file(*path, O_RDONLY);
    // Named by the caller: an upload's failure names its payload.
    if (!fd) return fail_field(it->name, without_file(fd.error()));
    // A directory opens but cannot be read: refuse it now rather than send a truncated body.
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return fail_field(it->name, last_system_error());
    if (S_ISDIR(info.st_mode)) return fail_field(it->name, system_error(EISDIR));
    std::string head = part_head(delimiter, it->name);
    const std::string file_name = it->file_name.value_or(path->filename().native());
    if (!file_name.empty() && file_name != "." && file_name != ".." && is_valid_utf8(file_name)) {
      head += "; filename=\"" + quote_safe_part_name(file_name) + "\"";
    }
    head += "\r\nContent-Type: ";
    // The media type goes with the name the file is sent under (a temporary copy keeps its target's type).
    head += media_type_for(it->file_name ? std::filesystem::path(*it->file_name) : *path);
    head += "\r\n\r\n";
    stream->add_text(std::move(head));
    stream->m_segments.push_back(
        Segment{{}, std::move(*fd), path->native(), it->sha256, static_cast<std::uint64_t>(info.st_size)});
  }
  stream->add_text(delimiter + "--");
  return stream;
}

MultipartStream::~MultipartStream() = default;

Result<std::size_t> MultipartStream::read(char* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size && m_index < m_segments.size()) {
    Segment& segment = m_segments[m_index];
    if (!segment.fd) {
      std::size_t n = std::min(size - filled, segment.text.size() - m_offset);
      std::memcpy(buffer + filled, segment.text.data() + m_offset, n);
      filled += n;
      m_offset += n;
      if (m_offset == segment.text.size()) {
        ++m_index;
        m_offset = 0;
      }
      continue;
    }
    if (segment.sha256 && !m_digest) {
      CVK_TRY_ASSIGN(m_digest, TrailingSha256::start(segment.size));
    }
    auto n = read_some(segment.fd.get(), buffer + filled, size - filled);
    if (!n) return fail("error reading " + debug_quoted(lossy_utf8(segment.file)) + ": " + n.error().message());
    if (*n == 0) {
      CVK_TRY(end_of_file(segment));
      ++m_index;
      m_offset = 0;
      continue;
    }
    // The bytes are hashed as they go out (a copy of the very bytes handed to the sender): what is checked is
    // exactly what is sent, and the body ends only once it is checked.
    if (m_digest) m_digest->update(buffer + filled, *n);
    filled += *n;
    m_file_bytes_read += *n;
  }
  return filled;
}

Status MultipartStream::end_of_file(const Segment& segment) {
  if (!segment.sha256) return {};
  CVK_TRY_ASSIGN(std::string sent, m_digest->finish_hex());
  m_digest.reset();
  if (sent == *segment.sha256) return {};
  m_bytes_differ = true;
  // Only the hash the manifest records is named: the file may be changing still.
  return fail("the payload " + debug_quoted(lossy_utf8(segment.file)) +
              " no longer matches the manifest, which records the SHA-256 " + debug_quoted(*segment.sha256) +
              ": the bytes sent for it have another; run `prepare` again");
}

bool MultipartStream::rewind() {
  for (Segment& segment : m_segments) {
    if (segment.fd && ::lseek(segment.fd.get(), 0, SEEK_SET) != 0) return false;
  }
  m_index = 0;
  m_offset = 0;
  m_file_bytes_read = 0;
  m_digest.reset();
  m_bytes_differ = false;
  return true;
}

void MultipartStream::add_text(std::string text) { m_segments.push_back(Segment{std::move(text), Fd(), {}, {}, 0}); }

} // namespace cvk::backend
