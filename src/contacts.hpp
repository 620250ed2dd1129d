// Addresses read from mail headers, for the message record and the contact search.
#pragma once

#include <string>
#include <vector>

typedef struct _GMimeObject GMimeObject;

namespace quill::contacts {

struct HeaderAddress {
    std::string name;     // the display name, or "" when there is none
    std::string address;  // the address as the header gives it
    bool operator==(const HeaderAddress&) const = default;
};

// The addresses of the first header of that name on a parsed message or part, read as an
// RFC 5322 address list with encoded words resolved; a group gives its members. A missing or
// unreadable header gives an empty list.
std::vector<HeaderAddress> parse_header_addresses(GMimeObject* headers, const char* name);

}  // namespace quill::contacts
