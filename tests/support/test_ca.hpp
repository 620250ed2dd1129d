// A certificate authority made with the openssl command line at test time, and the server
// certificates the peers present. Tests trust it through ca_file(): as an extra trusted root
// (a test seam of the code under test), CURLOPT_CAINFO, or OpenSSL's SSL_CERT_FILE.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "support/temp_dir.hpp"

namespace quill::test {

struct CertFiles {
    std::filesystem::path cert;  // PEM, the leaf only
    std::filesystem::path key;   // PEM, unencrypted
};

enum class Validity { current, expired, not_yet_valid };

struct CertRequest {
    std::string file_stem;  // [a-z0-9_-]+, unique within the CA
    std::string common_name = "localhost";
    std::vector<std::string> dns_names = {"localhost"};
    std::vector<std::string> ip_addresses = {"127.0.0.1"};
    Validity validity = Validity::current;
    bool self_signed = false;  // signed by its own fresh key, not by the CA
};

class TestCa {
  public:
    // A new CA with its files in a temporary folder of its own.
    static Result<TestCa> create();
    // One CA per test process, made on first use and removed at exit. The peers use it unless
    // their options name another.
    static Result<const TestCa*> shared();

    const std::filesystem::path& ca_file() const { return ca_file_; }
    Result<std::string> ca_pem() const { return read_file(ca_file_); }
    const std::filesystem::path& folder() const { return dir_.path(); }
    // For localhost and 127.0.0.1, valid now.
    const CertFiles& server() const { return server_; }

    Result<CertFiles> issue(const CertRequest& request) const;
    // The variants TLS tests ask for; each call makes a new certificate.
    Result<CertFiles> other_host(const std::string& host = "other.example") const;
    Result<CertFiles> expired() const;
    Result<CertFiles> not_yet_valid() const;
    Result<CertFiles> self_signed() const;

  private:
    explicit TestCa(TempDir dir) : dir_(std::move(dir)) {}

    TempDir dir_;
    std::filesystem::path ca_file_;
    CertFiles server_;
};

}  // namespace quill::test
