// Account ids: "mailbox-" and the SHA-256 of the trimmed address with ASCII letters lower-cased.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "profile/records.hpp"

namespace quill::app_store {

std::string account_id_for_email(std::string_view email);

// The account when it is present and its address gives exactly that id.
const records::AccountConfig* account_id_matches(
    const std::optional<records::AccountConfig>& account, std::string_view id);

}  // namespace quill::app_store
