// The address book: the contact list inside the encrypted profile, its operations list, save,
// delete and import, the list check, and the mailbox-address check that the shared interface
// preferences use as well.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::addressbook {

using Json = nlohmann::json;

// The e-mail syntax check: a dot-atom or quoted local part of 1 to 64 bytes before the last "@";
// after it dot-separated labels (letters and digits of any script at their ends), a bracketed
// literal, an IPv4 or IPv6 address, or a name that passes as labels once converted to ASCII by
// IDNA (UTS #46). White space at either end fails.
bool is_mailbox_address(std::string_view text);

// At most 10,000 contacts; each with a UUID id not seen before in the list, bounded members and
// a mailbox address. Changes nothing.
Result<void> validate_contacts(const std::vector<records::Contact>& contacts);

// The core operation "addressbook": "list", "save", "delete" or "import" with its payload. Every
// sub-operation holds the store lock from start to end; the changing ones save the profile before
// the change takes effect and answer the whole new list.
Result<Json> addressbook_operation(const app::AppState& state, std::string_view operation,
                                   const Json& payload);

}  // namespace quill::addressbook
