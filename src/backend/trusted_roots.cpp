#include "backend/trusted_roots.hpp"

#include "backend/ca_bundle.hpp"
#include "util/files.hpp"
#include "util/handle.hpp"
#include "util/home.hpp"
#include "util/text.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace cvk::backend {

namespace {

using BioPtr = Handle<BIO, BIO_free>;
using X509Ptr = Handle<X509, X509_free>;

// A bundle of certificates is a few hundred KiB at most; anything larger is not one.
constexpr std::size_t k_max_bundle_bytes = 16u << 20;

// The text of the bundle file at `path`: only a regular file of at most 16 MiB is read, so that a device, a FIFO
// or a huge file named by mistake fails at once instead of hanging or filling memory.
Result<std::string> read_bundle_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(last_system_error());
  if (S_ISDIR(info.st_mode)) return fail(system_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  auto opened = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  // The caller names the variable and the path.
  if (!opened) return fail(without_file(opened.error()));
  Fd fd = std::move(*opened);
  if (::fstat(fd.get(), &info) != 0) return fail(last_system_error());
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  const std::string too_large = "larger than 16 MiB, which no bundle of certificates is";
  if (static_cast<std::uint64_t>(info.st_size) > k_max_bundle_bytes) return fail(too_large);
  std::string text;
  char buffer[65536];
  for (;;) {
    CVK_TRY_ASSIGN(std::size_t n, read_some(fd.get(), buffer, sizeof buffer));
    if (n == 0) break;
    // The file may have grown since it was looked at.
    if (text.size() + n > k_max_bundle_bytes) return fail(too_large);
    text.append(buffer, n);
  }
  return text;
}

Result<std::string> read_extra_roots(std::string_view variable, const std::string& path) {
  const std::string named = std::string(variable) + " " + debug_quoted(lossy_utf8(path)) + ": ";
  auto text = read_bundle_file(path);
  if (!text) return fail(Error::system(named + text.error().message(), text.error().system_code()));

  BioPtr in(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return fail(named + "out of memory");
  ERR_clear_error();
  int count = 0;
  for (;;) {
    // Blocks of other kinds (keys, parameters) are passed over by the reader; the end of the text shows as
    // "no start line".
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      const unsigned long error = ERR_peek_last_error();
      if (error == 0 || ERR_GET_REASON(error) == PEM_R_NO_START_LINE) break;
      const char* reason = ERR_reason_error_string(error);
      ERR_clear_error();
      return fail(named + "the file does not hold valid PEM certificates (" +
                  std::string(reason != nullptr ? reason : "invalid data") + ")");
    }
    if (PEM_write_bio_X509(out.get(), cert.get()) != 1) return fail(named + "out of memory");
    ++count;
  }
  ERR_clear_error();
  if (count == 0) return fail(named + "the file holds no PEM certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

bool has_extra_roots(const std::string& roots) { return roots.size() > k_ca_bundle.size(); }

Result<std::string> trusted_roots_from_environment() {
  std::string roots(k_ca_bundle);
  const char* path = std::getenv("CORVANE_CA_BUNDLE");
  if (path == nullptr || *path == '\0') return roots;
  // "~" at the start is the home directory, as in the other path settings.
  auto expanded = expand_home_prefix(path);
  if (!expanded) return fail("CORVANE_CA_BUNDLE " + debug_quoted(lossy_utf8(path)) + ": no home directory");
  CVK_TRY_ASSIGN(std::string extra, read_extra_roots("CORVANE_CA_BUNDLE", expanded->string()));
  if (!roots.empty() && !roots.ends_with('\n')) roots += '\n';
  roots += extra;
  return roots;
}

} // namespace cvk::backend
