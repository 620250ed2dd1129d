// The rules an account record must meet before any connection is made with it: the address, the
// host names, the ports and credentials, and for Microsoft accounts the tokens and the fixed
// Microsoft mail servers. Pure; no network.
#pragma once

#include <string_view>

#include "platform/result.hpp"
#include "profile/records.hpp"

namespace quill::mail {

// Microsoft's public mail endpoints, compared byte for byte.
inline constexpr std::string_view microsoft_imap_host = "outlook.office365.com";
inline constexpr std::uint16_t microsoft_imap_port = 993;
inline constexpr std::string_view microsoft_smtp_host_personal = "smtp-mail.outlook.com";
inline constexpr std::string_view microsoft_smtp_host_work = "smtp.office365.com";
inline constexpr std::uint16_t microsoft_smtp_port = 587;

inline constexpr std::size_t max_host_bytes = 253;
inline constexpr std::size_t max_token_bytes = 64000;

Result<void> validate_client_id(std::string_view client_id, std::string_view tenant);
Result<void> validate_tokens(const records::Tokens& tokens);
Result<void> validate_account_config(const records::AccountConfig& account);

}  // namespace quill::mail
