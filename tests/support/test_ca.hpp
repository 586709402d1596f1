#pragma once

#include <memory>
#include <string>

namespace cvk::test {

// A server certificate and its private key, in PEM form.
struct TlsIdentity {
  std::string certificate_pem;
  std::string key_pem;
};

// A certification authority made with OpenSSL for one test (EC P-256 keys, SHA-256 signatures).
class TestCa {
public:
  enum class Validity { current, expired };

  explicit TestCa(const std::string& common_name = "cvk test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA's own certificate in PEM form.
  const std::string& certificate_pem() const { return m_certificate_pem; }

  // Issue a server certificate for `subject_alt_names` ("IP:127.0.0.1,DNS:localhost"), valid now or
  // expired since yesterday.
  TlsIdentity issue(const std::string& subject_alt_names, Validity validity = Validity::current) const;

  struct Keys;

private:
  std::unique_ptr<Keys> m_keys;
  std::string m_certificate_pem;
};

} // namespace cvk::test
