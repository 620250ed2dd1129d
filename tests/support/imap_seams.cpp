/*
 * Prepares the connection seams and the account record that lead the mail code to a test server on
 * the loopback address.
 */
#include "support/imap_seams.hpp"

namespace quill::test {

platform::imap::ConnectSeams imap_seams_to(std::uint16_t port,
                                           const std::filesystem::path& ca_file) {
    platform::imap::ConnectSeams s;
    auto e = platform::net::endpoint_from_literal("127.0.0.1", port).value();
    // The resolver ignores the host and port it is asked for, so the account's own values do not
    // decide where a connection goes. The endpoint is captured by value because the lambda
    // outlives this function.
    s.resolver = [e](const std::string&,
                     std::uint16_t) -> Result<std::vector<platform::net::Endpoint>> {
        return std::vector<platform::net::Endpoint>{e};
    };
    s.tls.extra_root_file = ca_file.string();
    return s;
}

records::AccountConfig imap_account_at(const std::string& user, const std::string& password,
                                       std::uint16_t imap_port) {
    records::AccountConfig a;
    a.name = "Alice";
    a.email = user;
    a.username = user;
    a.password = platform::crypto::SecretString(password);
    a.imap_host = "localhost";
    a.imap_port = imap_port;
    a.smtp_host = "localhost";
    a.smtp_port = 587;
    return a;
}

}  // namespace quill::test
