/*
 * Derives an account's id from its address on demand; a lookup recomputes it and compares, so
 * outer white space or ASCII letter case in the stored address makes no difference.
 */
#include "profile/account_id.hpp"

#include "platform/crypto/sha256.hpp"
#include "platform/text/white_space.hpp"

namespace quill::app_store {

std::string account_id_for_email(std::string_view email) {
    std::string folded(platform::text::trim_white_space(email));
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return "mailbox-" + platform::crypto::sha256_hex(folded);
}

const records::AccountConfig* account_id_matches(
    const std::optional<records::AccountConfig>& account, std::string_view id) {
    // The pointer leads into the caller's optional and is valid only as long as that.
    if (account && account_id_for_email(account->email) == id) return &*account;
    return nullptr;
}

}  // namespace quill::app_store
