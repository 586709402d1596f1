// libFuzzer target for the payload inspector, through the entry that `verify` uses: every input is inspected as
// a compressed payload, as an archive and as a payload of unknown kind. Besides "no crash, no hang, no undefined
// behaviour, no allocation that the input sizes" it checks properties that verify relies on:
//   - bytes that come from memory never make an error: a malformed payload is a problem of the report;
//   - the report's size and SHA-256 are those of every byte, whether the payload is sound or not;
//   - whether a payload is sound, and what an archive's problem is, do not depend on how the source splits the
//     bytes;
//   - a sound compressed payload is exactly one zstd frame that is not skippable, and decodes to what the
//     library's one-shot decoder gives.
#include "assets/inspect.hpp"

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace cvk::assets;

[[noreturn]] void violated(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The input, handed out at most `piece` bytes a read.
class PieceSource final : public cvk::ByteSource {
public:
  PieceSource(std::string_view bytes, std::size_t piece) : m_bytes(bytes), m_piece(piece) {}
  cvk::Result<std::size_t> read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, m_piece, m_bytes.size()});
    std::copy_n(m_bytes.data(), n, buffer);
    m_bytes.remove_prefix(n);
    return n;
  }

private:
  std::string_view m_bytes;
  std::size_t m_piece;
};

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += k_hex[digest[i] >> 4];
    out += k_hex[digest[i] & 15];
  }
  return out;
}

PayloadReport inspect(std::string_view bytes, PayloadKind kind, std::size_t piece) {
  PieceSource source(bytes, piece);
  auto report = inspect_payload(source, kind);
  if (!report) violated("an error from a source that cannot fail", report.error().message());
  return *report;
}

void check_report(std::string_view bytes, const PayloadReport& report, const std::string& digest) {
  if (report.size != bytes.size()) violated("the size is not that of every byte", report.problem);
  if (report.sha256 != digest) violated("the SHA-256 is not that of every byte", report.problem);
  if (report.problem.empty() != report.decoded_size.has_value()) {
    violated("a decoded size without a sound payload, or the other way round", report.problem);
  }
}

void check_zstd(std::string_view bytes, const PayloadReport& report) {
  if (!report.problem.empty()) return;
  if (bytes.size() < 4 || bytes.substr(0, 4) != "\x28\xB5\x2F\xFD") violated("a sound frame without the magic", "");
  if (ZSTD_findFrameCompressedSize(bytes.data(), bytes.size()) != bytes.size()) {
    violated("a sound payload that is not exactly one frame", report.problem);
  }
  // Small frames decode in one go as a cross-check of the decoded size.
  const unsigned long long declared = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared <= (1u << 16)) {
    std::string out(static_cast<std::size_t>(declared), '\0');
    const std::size_t got = ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size());
    if (ZSTD_isError(got) || got != *report.decoded_size) violated("the decoded size differs from ZSTD_decompress", "");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string digest = sha256_hex(bytes);
  // Small pieces put every header across read boundaries; the piece size follows from the input.
  const std::size_t piece = 1 + (size == 0 ? 0 : data[size - 1] % 61);
  for (PayloadKind kind : {PayloadKind::zstd, PayloadKind::archive, PayloadKind::automatic}) {
    const PayloadReport whole = inspect(bytes, kind, SIZE_MAX);
    check_report(bytes, whole, digest);
    // The zstd library may name a different fault when it sees the input in other pieces; the archive checks
    // name the same one.
    const PayloadReport pieces = inspect(bytes, kind, piece);
    const bool same_problem = kind == PayloadKind::archive ? pieces.problem == whole.problem
                                                           : pieces.problem.empty() == whole.problem.empty();
    if (!same_problem || pieces.decoded_size != whole.decoded_size) {
      violated("the outcome depends on how the source splits the bytes", whole.problem + "\n" + pieces.problem);
    }
    if (kind == PayloadKind::zstd) check_zstd(bytes, whole);
  }
  return 0;
}
