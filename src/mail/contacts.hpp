// Addresses read from mail headers, for the message record and the contact search.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/imap/session.hpp"
#include "platform/result.hpp"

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

// 2 to 100 characters after trimming, and no control character anywhere in the query:
// "Bitte zwischen 2 und 100 Zeichen für die Kontaktsuche eingeben." otherwise.
Result<void> validate_contact_query(std::string_view query);

// One person found in the headers; the key is the lower-cased address.
struct ContactEntry {
    std::string name;
    std::string address;  // as last written in a header
    std::string address_lower;
    std::string name_lower;
    std::uint64_t count = 0;  // messages the address occurred in
    std::int64_t latest = 0;  // newest Date, seconds since 1970; 0 for none
};

// 0 when the address or a word of the name starts with the search text, 1 when the text only
// occurs inside.
int contact_match_kind(const ContactEntry& entry, std::string_view search_text);
// The answer's order: match kind, then more messages, newer mail, the address.
bool compare_contacts(const ContactEntry& a, const ContactEntry& b, std::string_view search_text);

struct ContactLimits {
    std::size_t folders = 20;
    std::size_t uids_per_folder = 200;
    std::size_t uids_after_fallback = 500;
    std::size_t headers = 1000;
    std::size_t chunk = 50;
    std::size_t answers = 8;
    std::chrono::milliseconds budget{10000};
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The `contacts` operation: {"contacts": [{"name", "address"}], "partial", "available",
// "scanned"} from the address headers of recent mail exchanged with people whose name or address
// contains the query.
Result<nlohmann::json> harvest_contacts(platform::imap::Session& session,
                                        std::string_view own_address, std::string_view query,
                                        const ContactLimits& limits = {},
                                        const Clock& clock = std::chrono::steady_clock::now);

}  // namespace quill::contacts
