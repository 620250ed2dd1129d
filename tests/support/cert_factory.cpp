/*
 * Builds X.509 certificates with OpenSSL and writes them as PEM files into a temporary folder. The
 * constructor makes the CA and keeps its key and certificate in memory, and leaf() signs with them
 * or lets the leaf sign itself. Both fill a certificate in the same order: basic fields, issuer,
 * extensions, signature. The files last only as long as the factory.
 */
#include "cert_factory.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace quill::test {

namespace {

EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("test key");
    return key;
}

// The certificate needs its public key before this call, because the "hash" key identifier is
// computed from it. For a self-signed certificate, both pointers are the same.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("test extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

X509* new_cert(const std::string& cn, EVP_PKEY* key, long serial, bool expired) {
    X509* cert = X509_new();
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    if (expired) {
        // Valid from 30 days ago until one day ago, so only the end date fails.
        X509_gmtime_adj(X509_getm_notBefore(cert), -30L * 86400);
        X509_gmtime_adj(X509_getm_notAfter(cert), -86400);
    } else {
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
    }
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return cert;
}

void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("test pem");
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

}  // namespace

CertFactory::CertFactory() {
    std::string templ = (std::filesystem::temp_directory_path() / "quill-certs-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string then holds the real folder name.
    if (!mkdtemp(templ.data())) throw std::runtime_error("test folder");
    dir_ = templ;
    EVP_PKEY* key = new_key();
    X509* cert = new_cert("Quillmarch Test CA", key, 1, false);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert, cert, NID_subject_key_identifier, "hash");
    // Signing comes last, since the signature covers the issuer and the extensions; a later change
    // would invalidate it.
    X509_sign(cert, key, EVP_sha256());
    ca_key_ = key;
    ca_cert_ = cert;
    ca_.cert_file = dir_ + "/ca.pem";
    ca_.key_file = dir_ + "/ca.key";
    write_pem(ca_.cert_file, cert, nullptr);
    write_pem(ca_.key_file, nullptr, key);
}

CertFactory::~CertFactory() {
    X509_free(static_cast<X509*>(ca_cert_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(ca_key_));
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

CertificateFiles CertFactory::leaf(const std::string& file_stem, const LeafSpec& spec) {
    // Shared by all factories: the first leaf gets 101, clear of the CA's 1.
    static long serial = 100;
    EVP_PKEY* key = new_key();
    X509* cert = new_cert(spec.common_name, key, ++serial, spec.expired);
    X509* issuer = spec.self_signed ? cert : static_cast<X509*>(ca_cert_);
    EVP_PKEY* signer = spec.self_signed ? key : static_cast<EVP_PKEY*>(ca_key_);
    X509_set_issuer_name(cert, X509_get_subject_name(issuer));
    std::string san;
    for (const auto& d : spec.dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + d);
    for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
    if (!san.empty()) add_extension(cert, issuer, NID_subject_alt_name, san);
    add_extension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, issuer, NID_ext_key_usage, "serverAuth");
    X509_sign(cert, signer, EVP_sha256());
    // A file stem used again overwrites the earlier pair.
    CertificateFiles files{dir_ + "/" + file_stem + ".pem", dir_ + "/" + file_stem + ".key"};
    write_pem(files.cert_file, cert, nullptr);
    write_pem(files.key_file, nullptr, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return files;
}

}  // namespace quill::test
