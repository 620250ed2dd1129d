/*
 * Builds a throwaway certificate authority in a temporary folder by running the openssl command.
 * create() lays out the signer's index and serial files, makes the root key and certificate, and
 * then has issue() make the default server certificate. issue() creates a key and a request and
 * signs it with the CA, or makes a self-signed certificate in one step. The remaining methods call
 * issue() with one property changed and a file stem of their own. Each openssl run gets the CA
 * folder and the alternative names through its environment.
 */
#include "support/test_ca.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include "support/process.hpp"

namespace quill::test {
namespace {

const std::filesystem::path config_file =
    std::filesystem::path(QUILL_SOURCE_DIR) / "tests/peers/tls/openssl.cnf";

// openssl ca keeps its serial and index files in the CA folder; one signer at a time.
std::mutex signing;

// The stem becomes a file name in the CA folder; without dots and slashes it cannot lead out of
// it.
bool plain_stem(const std::string& stem) {
    if (stem.empty()) return false;
    for (char c : stem)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// Names go into an OpenSSL config value and a subject, where these characters mean something.
bool plain_name(const std::string& name) {
    // With a comma let through, "a.test,DNS:b.test" would become two alternative names instead of
    // one.
    for (char c : name)
        if (c == ',' || c == '/' || c == '=' || c == '\n' || c == '\r' || c == '"' || c == '\\')
            return false;
    return !name.empty();
}

std::vector<std::string> key_arguments(const std::filesystem::path& key) {
    // -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
    return {"-newkey", "ec",      "-pkeyopt",  "ec_paramgen_curve:prime256v1",
            "-nodes",  "-keyout", key.string()};
}

}  // namespace

Result<TestCa> TestCa::create() {
    TestCa ca(QUILL_TRY(TempDir::create("quill-ca")));
    const auto& dir = ca.dir_.path();
    std::error_code error;
    std::filesystem::create_directory(dir / "issued", error);
    if (error) return fail("cannot prepare the CA folder: " + error.message());
    // "openssl ca" expects both files to exist: an empty index for no certificates yet, and the
    // next serial number, read as hexadecimal.
    QUILL_TRY(write_file(dir / "index.txt", ""));
    QUILL_TRY(write_file(dir / "serial", "1000\n"));

    CommandOptions options;
    options.env = {{"QUILL_CA_DIR", dir.string()}, {"QUILL_SAN", "DNS:unused"}};
    std::vector<std::string> argv = {"openssl", "req", "-config", config_file.string(), "-x509"};
    for (auto& arg : key_arguments(dir / "ca.key")) argv.push_back(arg);
    for (const char* arg :
         {"-days", "3650", "-subj", "/CN=Quillmarch Test CA", "-extensions", "ca_ext", "-out"})
        argv.push_back(arg);
    argv.push_back((dir / "ca.pem").string());
    QUILL_TRY(run_checked(argv, options));
    ca.ca_file_ = dir / "ca.pem";
    // Has to come last, because issue() signs with the key, certificate and index files made
    // above.
    ca.server_ = QUILL_TRY(ca.issue({.file_stem = "server"}));
    return ca;
}

Result<const TestCa*> TestCa::shared() {
    static std::mutex guard;
    static std::unique_ptr<TestCa> instance;
    // Held during creation too, so threads that arrive together get the same CA. If create()
    // fails, `instance` stays empty and the next call tries again.
    std::lock_guard lock(guard);
    if (!instance) instance = std::make_unique<TestCa>(QUILL_TRY(create()));
    return static_cast<const TestCa*>(instance.get());
}

Result<CertFiles> TestCa::issue(const CertRequest& request) const {
    if (!plain_stem(request.file_stem))
        return fail("certificate file stem must be [a-z0-9_-]+: " + request.file_stem);
    if (!plain_name(request.common_name)) return fail("bad common name " + request.common_name);
    std::string san;
    for (const auto& name : request.dns_names) {
        if (!plain_name(name)) return fail("bad DNS name " + name);
        san += (san.empty() ? "DNS:" : ",DNS:") + name;
    }
    for (const auto& ip : request.ip_addresses) {
        if (!plain_name(ip)) return fail("bad IP address " + ip);
        san += (san.empty() ? "IP:" : ",IP:") + ip;
    }
    if (san.empty()) return fail("a certificate needs at least one subject alternative name");

    const auto& dir = dir_.path();
    CertFiles files{dir / (request.file_stem + ".pem"), dir / (request.file_stem + ".key")};
    // Keeps a certificate already handed out from being overwritten. It also rules out the stems
    // "ca" and "server", whose .pem files create() has made.
    if (std::filesystem::exists(files.cert))
        return fail("certificate " + request.file_stem + " exists already");
    CommandOptions options;
    options.env = {{"QUILL_CA_DIR", dir.string()}, {"QUILL_SAN", san}};
    const std::string subject = "/CN=" + request.common_name;

    if (request.self_signed) {
        // This branch passes only a day count, which starts now, so it cannot make past or future
        // dates.
        if (request.validity != Validity::current)
            return fail("self-signed certificates are made valid now");
        std::vector<std::string> argv = {"openssl", "req", "-config", config_file.string(),
                                         "-x509"};
        for (auto& arg : key_arguments(files.key)) argv.push_back(arg);
        for (const auto& arg : {std::string("-days"), std::string("30"), std::string("-subj"),
                                subject, std::string("-extensions"), std::string("self_signed_ext"),
                                std::string("-out"), files.cert.string()})
            argv.push_back(arg);
        QUILL_TRY(run_checked(argv, options));
        return files;
    }

    // Signing takes two steps: a request with a new key, then "openssl ca", which unlike the
    // self-signed branch can be given explicit start and end dates.
    const auto csr = dir / (request.file_stem + ".csr");
    std::vector<std::string> argv = {"openssl", "req", "-config", config_file.string(), "-new"};
    for (auto& arg : key_arguments(files.key)) argv.push_back(arg);
    for (const auto& arg : {std::string("-subj"), subject, std::string("-out"), csr.string()})
        argv.push_back(arg);
    QUILL_TRY(run_checked(argv, options));

    // -batch signs without asking for confirmation, and -notext keeps the readable dump out of the
    // .pem file.
    argv = {"openssl", "ca",         "-config",     config_file.string(),
            "-batch",  "-notext",    "-extensions", "server_ext",
            "-in",     csr.string(), "-out",        files.cert.string()};
    // A current certificate runs 30 days from now. The other two have fixed dates, January 2020
    // and the year 2070, so they do not depend on the time of the run.
    switch (request.validity) {
        case Validity::current:
            argv.insert(argv.end(), {"-days", "30"});
            break;
        case Validity::expired:
            argv.insert(argv.end(),
                        {"-startdate", "20200101000000Z", "-enddate", "20200201000000Z"});
            break;
        case Validity::not_yet_valid:
            argv.insert(argv.end(),
                        {"-startdate", "20700101000000Z", "-enddate", "20710101000000Z"});
            break;
    }
    // Taken only for the signing: the key and request belong to this stem alone, while index and
    // serial are shared.
    std::lock_guard lock(signing);
    QUILL_TRY(run_checked(argv, options));
    return files;
}

Result<CertFiles> TestCa::other_host(const std::string& host) const {
    // The counter gives each call a new stem, "other-host-1" first, so issue() does not refuse it
    // as existing. It is shared by all TestCa objects in the process.
    static std::atomic<int> counter{0};
    return issue({.file_stem = "other-host-" + std::to_string(++counter),
                  .common_name = host,
                  .dns_names = {host},
                  .ip_addresses = {}});
}

Result<CertFiles> TestCa::expired() const {
    static std::atomic<int> counter{0};
    // The names stay at their defaults, as in the server() certificate, so the two differ in their
    // dates and not in the host.
    return issue(
        {.file_stem = "expired-" + std::to_string(++counter), .validity = Validity::expired});
}

Result<CertFiles> TestCa::not_yet_valid() const {
    static std::atomic<int> counter{0};
    return issue({.file_stem = "not-yet-valid-" + std::to_string(++counter),
                  .validity = Validity::not_yet_valid});
}

Result<CertFiles> TestCa::self_signed() const {
    static std::atomic<int> counter{0};
    // Signed with its own key rather than the CA's, so a client that trusts only ca.pem finds no
    // chain for it.
    return issue({.file_stem = "self-signed-" + std::to_string(++counter), .self_signed = true});
}

}  // namespace quill::test
