// The way the mail code reaches a test IMAP server: every host name resolves to 127.0.0.1 on the
// given port, and the given CA is trusted.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/imap/session.hpp"

namespace quill::test {

platform::imap::ConnectSeams imap_seams_to(std::uint16_t port,
                                           const std::filesystem::path& ca_file);

}  // namespace quill::test
