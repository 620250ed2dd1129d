// Certificates made at test time: a test CA and server certificates signed by it (or not), for the
// TLS tests of the mail protocols.
#pragma once

#include <string>
#include <vector>

namespace quill::test {

struct CertificateFiles {
    std::string cert_file;  // PEM
    std::string key_file;   // PEM
};

struct LeafSpec {
    std::string common_name = "localhost";
    std::vector<std::string> dns_names{"localhost"};
    std::vector<std::string> ip_addresses{"127.0.0.1", "::1"};
    bool expired = false;      // valid until yesterday
    bool self_signed = false;  // not issued by the test CA
};

class CertFactory {
  public:
    // Creates the CA in a fresh temporary folder, removed again on destruction.
    CertFactory();
    ~CertFactory();
    CertFactory(const CertFactory&) = delete;
    CertFactory& operator=(const CertFactory&) = delete;

    const std::string& ca_file() const { return ca_.cert_file; }
    const std::string& dir() const { return dir_; }
    CertificateFiles leaf(const std::string& file_stem, const LeafSpec& spec = {});

  private:
    std::string dir_;
    CertificateFiles ca_;
    void* ca_key_ = nullptr;   // EVP_PKEY*
    void* ca_cert_ = nullptr;  // X509*
};

}  // namespace quill::test
