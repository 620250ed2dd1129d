// The way the mail code reaches a test IMAP server: every host name resolves to 127.0.0.1 on the
// given port, and the given CA is trusted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/imap/session.hpp"
#include "profile/records.hpp"

namespace quill::test {

platform::imap::ConnectSeams imap_seams_to(std::uint16_t port,
                                           const std::filesystem::path& ca_file);

// Alice's account at a test IMAP server on the given port (SMTP on 587 of the same host).
records::AccountConfig imap_account_at(const std::string& user, const std::string& password,
                                       std::uint16_t imap_port);

}  // namespace quill::test
