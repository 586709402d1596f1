#include "backend/trusted_roots.hpp"

#include "backend/ca_bundle.hpp"
#include "util/files.hpp"
#include "util/handle.hpp"
#include "util/text.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

namespace cvk::backend {

namespace {

using BioPtr = Handle<BIO, BIO_free>;
using X509Ptr = Handle<X509, X509_free>;

Result<std::string> read_extra_roots(std::string_view variable, const std::string& path) {
  const std::string named = std::string(variable) + " " + debug_quoted(lossy_utf8(path)) + ": ";
  auto text = read_file(path);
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

Result<std::string> trusted_roots_from_environment() {
  std::string roots(k_ca_bundle);
  const char* path = std::getenv("CORVANE_CA_BUNDLE");
  if (path == nullptr || *path == '\0') return roots;
  CVK_TRY_ASSIGN(std::string extra, read_extra_roots("CORVANE_CA_BUNDLE", path));
  if (!roots.empty() && !roots.ends_with('\n')) roots += '\n';
  roots += extra;
  return roots;
}

} // namespace cvk::backend
