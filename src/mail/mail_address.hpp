// Mail addresses as the composer and the account form write them: a bare address (local part, "@",
// domain) and comma-separated lists of mailboxes with optional display names. Stricter than
// GMime's own parser, which drops what it does not understand (it reads "a@b@c" as "a@b"), so an
// address that does not parse exactly is refused instead of going somewhere else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::mail {

struct Mailbox {
    std::string name;  // the display name without quotes; empty when none
    std::string address;
};

// local-part "@" domain: the local part a dot-atom or a quoted string, the domain host-name labels
// (letters, digits, inner hyphens; UTF-8 for international names) or an address literal in
// brackets. Nothing around it, no control characters.
bool is_addr_spec(std::string_view text);

// "a@b.c", "Name <a@b.c>", "\"Doe, Jane\" <j@d.e>", joined by commas; blank entries are skipped.
// Nothing when any entry does not parse, when a control character (CR and LF among them) occurs
// anywhere, or when no mailbox is left.
std::optional<std::vector<Mailbox>> parse_mailbox_list(std::string_view text);

// A text for a header value with every control character (CR and LF among them) replaced by a
// space, so that it cannot end the header it is put in.
std::string header_safe(std::string_view text);

}  // namespace quill::mail
