// The customer test and the upload record of one fetched message: pure computation on JSON.
#include <algorithm>

#include "calendar/calendar.hpp"
#include "knowledge/customer_mail.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/text/charset.hpp"
#include "platform/text/white_space.hpp"
#include "profile/account_id.hpp"
#include "profile/json_member.hpp"
#include "profile/record_codec.hpp"

namespace quill::customer_mail {

namespace {

// Counted in UTF-16 units, not bytes or characters: 40,000 emoji of two units each just fit, and
// one more letter is refused.
constexpr std::size_t max_body_units = 80'000;
constexpr std::string_view no_plain_text =
    "Eine Kundenmail hat keinen Klartext oder überschreitet 80.000 Zeichen. Übernahme ist "
    "angehalten.";

// The common form for comparing addresses. Sources and counterparts both pass through it, which is
// why `is_customer_mail` can compare them with plain equality.
std::string folded(std::string_view text) {
    return platform::text::lower_case(platform::text::trim_white_space(text));
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal lengths, A to Z matched with a to z, every other byte equal.
bool same_ascii_folded(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

const std::string* string_member(const Json& value, std::string_view name) {
    // Points into `value` and is valid only as long as that is; null for a missing member or one
    // that is not a string.
    const Json* member = find_member(value, name);
    return member && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

// A copy of the member, null when it is missing.
Json copied(const Json* value) {
    // Null instead of omission keeps each field at its place in the hashed array and each member
    // present in the record.
    return value ? *value : Json();
}

// No instant for a missing, non-string or unparsable time. Callers treat this as "not covered",
// never as "no limit".
std::optional<calendar::Instant> instant_of(const Json& value, std::string_view name) {
    const std::string* text = string_member(value, name);
    if (!text) return std::nullopt;
    return calendar::parse_rfc3339(*text);
}

// UTF-16 code units of UTF-8 text: a four-byte sequence is a surrogate pair.
std::size_t utf16_units(std::string_view text) {
    // Only lead bytes count. "a€😀" has 1 + 3 + 4 bytes and gives 1 + 1 + 2 = 4 units.
    std::size_t units = 0;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte
        units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

}  // namespace

std::optional<std::string> extract_addresses(const Json& element) {
    // A blank address is still an address here and gives an empty text; none is returned only when
    // there is no string to read.
    const std::string* address = string_member(element, "address");
    if (!address) return std::nullopt;
    return folded(*address);
}

std::vector<std::string> address_list(const Json& message, std::string_view member) {
    std::vector<std::string> out;
    const Json* list = find_member(message, member);
    // A missing member or one that is not an array gives an empty list, not an error. For the
    // elements " AB ", one without an address, and "" the result is "ab" and "".
    if (!list || !list->is_array()) return out;
    for (const Json& element : *list)
        if (auto address = extract_addresses(element)) out.push_back(std::move(*address));
    return out;
}

bool is_customer_mail(const Json& message, bool sent, const Json& sources,
                      std::string_view account_email) {
    if (!sources.is_array()) return false;
    std::vector<std::string> counterparts;
    // The counterpart is the other side of the conversation: all recipients of a sent message, the
    // sender of a received one. A missing sender becomes an empty text, which the test for empty
    // source addresses below keeps from ever matching.
    if (sent) {
        counterparts = address_list(message, "to");
        auto cc = address_list(message, "cc");
        counterparts.insert(counterparts.end(), cc.begin(), cc.end());
    } else {
        const Json* from = find_member(message, "from");
        const std::string* address = from ? string_member(*from, "address") : nullptr;
        counterparts.push_back(address ? folded(*address) : std::string());
    }
    const auto message_time = instant_of(message, "date");
    const std::string_view own = platform::text::trim_white_space(account_email);

    // An explicit null scope counts like a missing one; such a source is treated as an address
    // source.
    auto scope_of = [](const Json& source) -> const Json* {
        const Json* scope = find_member(source, "scope");
        return scope && !scope->is_null() ? scope : nullptr;
    };
    auto is_mailbox = [&](const Json& source) {
        const Json* scope = scope_of(source);
        return scope && scope->is_string() && scope->get_ref<const std::string&>() == "mailbox";
    };
    auto address_of = [](const Json& source) {
        const std::string* address = string_member(source, "address");
        return address ? folded(*address) : std::string();
    };
    // The limit is inclusive: a message dated exactly at "since" is covered. If either time is
    // unusable the source covers nothing.
    auto in_time = [&](const Json& source) {
        const auto since = instant_of(source, "since");
        return message_time && since && *message_time >= *since;
    };

    // The comparison with the own address folds ASCII only, after trimming but not lower-casing.
    const bool mailbox_mode = std::any_of(sources.begin(), sources.end(), [&](const Json& source) {
        const std::string* address = string_member(source, "address");
        return is_mailbox(source) && address &&
               same_ascii_folded(platform::text::trim_white_space(*address), own);
    });
    for (const Json& source : sources) {
        const std::string address = address_of(source);
        // In mailbox mode the counterparts play no part, only the date does; address sources are
        // passed over.
        if (mailbox_mode) {
            if (is_mailbox(source) && same_ascii_folded(address, own) && in_time(source))
                return true;
            continue;
        }
        const Json* scope = scope_of(source);
        // Address sources are those with the scope "address" or none at all. Any other scope,
        // including a mailbox source of a different address, is ignored here.
        if (scope && !(scope->is_string() && scope->get_ref<const std::string&>() == "address"))
            continue;
        if (same_ascii_folded(address, own)) continue;  // the user is never a customer
        // Needed because `counterparts` may hold empty texts; without it a source lacking an
        // address would cover messages lacking a sender.
        if (address.empty()) continue;
        if (std::find(counterparts.begin(), counterparts.end(), address) != counterparts.end() &&
            in_time(source))
            return true;
    }
    return false;
}

Result<Json> customer_message_json(std::string_view account_email, const Json& message, bool sent) {
    // The body is trimmed only for the blank test; length, hash and upload use it unchanged. A
    // missing or non-string body is handled like an empty one.
    const std::string* body_member = string_member(message, "body");
    const std::string body = body_member ? *body_member : std::string();
    if (platform::text::trim_white_space(body).empty() || utf16_units(body) > max_body_units)
        return fail(std::string(no_plain_text));

    const Json* from = find_member(message, "from");
    const Json from_address = copied(from ? find_member(*from, "address") : nullptr);
    // The array behind the record's "messageId". It takes the members as they stand in the
    // message, not the lower-cased lists uploaded below. Order and number of elements are part of
    // the identity: changing them would give every message a new id.
    Json content = Json::array(
        {copied(find_member(message, "messageId")), from_address,
         copied(find_member(message, "to")), copied(find_member(message, "cc")),
         copied(find_member(message, "date")), copied(find_member(message, "subject")), body});

    Json headers = Json::object();
    // The mail's own message id travels here, as the record's "messageId" is the hash. Threading
    // data is optional: missing ids become null, missing references an empty array.
    headers["messageId"] = copied(find_member(message, "messageId"));
    headers["inReplyTo"] = copied(find_member(message, "inReplyTo"));
    const Json* references = find_member(message, "references");
    headers["references"] = references && references->is_array() ? *references : Json::array();

    Json record = Json::object();
    record["accountId"] = app_store::account_id_for_email(account_email);
    record["accountEmail"] = std::string(account_email);
    record["messageId"] = platform::crypto::sha256_hex(codec::dump(content));
    // The same stable id by which `export_message` looks up exclusions; that function has already
    // refused a covered message without one.
    record["sourceId"] = copied(find_member(message, "stableId"));
    record["direction"] = sent ? "outgoing" : "incoming";
    // Copied as it stands, while "to" and "cc" are reduced to trimmed, lower-case address texts.
    record["from"] = from_address;
    record["to"] = address_list(message, "to");
    record["cc"] = address_list(message, "cc");
    record["subject"] = copied(find_member(message, "subject"));
    record["receivedAt"] = copied(find_member(message, "date"));
    record["text"] = body;
    // Constant, because `export_message` builds a record only after the exclusion test has let the
    // message through.
    record["excludeFromKnowledge"] = false;
    record["mailHeaders"] = std::move(headers);

    // Refused here as the transport would refuse it, so the export stops at this message.
    QUILL_TRY(ridgenote::encode_kb_request(record));
    return record;
}

}  // namespace quill::customer_mail
