/*
 * Finds contact suggestions by searching IMAP folders for a text and reading the address headers
 * of the matching messages. A query is validated first; then each folder is opened, searched and
 * fetched in chunks, newest messages first. The addresses found are merged by lower-case address
 * into one map, which is ranked and cut at the end. A time budget and a header allowance are
 * shared by all folders. When a limit or a failed step leaves something out of the search, the
 * answer is marked partial and keeps what was gathered.
 */
#include "mail/contacts.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <set>

#include "calendar/calendar.hpp"
#include "mail/mail.hpp"
#include "mail/mail_address.hpp"
#include "mail/mail_message.hpp"
#include "platform/mime/mime.hpp"
#include "platform/text/charset.hpp"
#include "platform/text/white_space.hpp"

namespace quill::contacts {

namespace {

using platform::text::lower_case;

namespace mime = platform::mime;

// Stands in for an empty address ("<>", as bounces are sent from) while GMime reads the list:
// GMime refuses the whole header for it, and the display name would be lost with it.
constexpr std::string_view kEmptyAddress = "empty-address.quillmarch@invalid";

// The header value with every "<>" outside quoted strings and comments replaced.
std::string with_empty_addresses_marked(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    bool quoted = false;
    int comment = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        // An escaped pair is copied whole, so a backslash before a quote or parenthesis does not
        // end the string or comment it stands in.
        if ((quoted || comment > 0) && c == '\\' && i + 1 < raw.size()) {
            out.push_back(c);
            out.push_back(raw[++i]);
            continue;
        }
        // Comments can nest, hence a depth instead of a flag. Parentheses inside quotes and quotes
        // inside comments are plain text, so each state is tested before the other changes.
        if (!quoted && c == '(') ++comment;
        if (!quoted && c == ')' && comment > 0) --comment;
        if (comment == 0 && c == '"') quoted = !quoted;
        if (!quoted && comment == 0 && c == '<' && (i == 0 || raw[i - 1] != '<')) {
            // Only an angle address of its own: "<>" followed by the end, a comma or a group's
            // end; "<<<>>>" and the like stay as unreadable as they are.
            std::size_t close = raw.find_first_not_of(" \t\r\n", i + 1);
            std::size_t after = close == std::string_view::npos
                                    ? close
                                    : raw.find_first_not_of(" \t\r\n", close + 1);
            // Blanks between the brackets are accepted: both "Mailer <>" and "Mailer < >" receive
            // the placeholder, while a bracket pair followed by more text is left unchanged.
            if (close != std::string_view::npos && raw[close] == '>' &&
                (after == std::string_view::npos || raw[after] == ',' || raw[after] == ';')) {
                out.append("<").append(kEmptyAddress).append(">");
                // The loop's own increment then steps past the closing bracket.
                i = close;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

// Appends the mailboxes in header order, with a group's members in the group's place. Both strings
// are copied, so the results do not depend on the GMime list staying alive.
void collect(InternetAddressList* list, std::vector<HeaderAddress>& out, int depth) {
    if (!list) return;
    int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* entry = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(entry)) {
            // Groups do not nest in RFC 5322; a broken header is not followed deeper.
            if (depth == 0) {
                collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(entry)), out,
                        depth + 1);
            }
            continue;
        }
        if (!INTERNET_ADDRESS_IS_MAILBOX(entry)) continue;
        const char* name = internet_address_get_name(entry);
        // The ASCII form keeps an internationalised domain as it is written on the wire.
        const char* address =
            internet_address_mailbox_get_idn_addr(INTERNET_ADDRESS_MAILBOX(entry));
        std::string text = platform::text::valid_utf8(address ? address : "");
        // The placeholder is turned back into an empty address here, so callers see the display
        // name without the invented address.
        if (text == kEmptyAddress) text.clear();
        out.push_back(HeaderAddress{platform::text::valid_utf8(name ? name : ""), std::move(text)});
    }
}

namespace imap = platform::imap;
using nlohmann::json;

namespace sentence {
constexpr const char* query = "Bitte zwischen 2 und 100 Zeichen für die Kontaktsuche eingeben.";
constexpr const char* list = "Die bisherigen Mails konnten nicht durchsucht werden.";
constexpr const char* unavailable = "Die Kontaktsuche ist derzeit nicht verfügbar.";
}  // namespace sentence

// PEEK keeps the fetch from marking messages as read, and the partial range bounds what a huge
// header can cost.
constexpr const char* kFetchItems =
    "(UID BODY.PEEK[HEADER.FIELDS (FROM REPLY-TO TO CC DATE)]<0.16384>)";
// Must equal the length in the range of kFetchItems, since a block of this size is taken as cut
// off.
constexpr std::size_t kHeaderBlockLimit = 16384;
constexpr std::size_t kMaxAddressBytes = 320;
constexpr std::size_t kMaxNameBytes = 1024;

// The code points of valid UTF-8; a broken sequence ends the text.
std::vector<UChar32> code_points(std::string_view text) {
    std::vector<UChar32> out;
    std::int32_t at = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (at < length) {
        UChar32 c;
        // U8_NEXT advances the index itself and yields a negative value for an ill-formed
        // sequence.
        U8_NEXT(text.data(), at, length, c);
        if (c < 0) break;
        out.push_back(c);
    }
    return out;
}

bool has_control(std::string_view text) {
    // Covers the C0 range, DEL and the C1 range, which take two bytes in UTF-8 and therefore need
    // decoded code points.
    for (UChar32 c : code_points(text))
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    return false;
}

bool ascii_only(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The words of a name, split at any Unicode white space.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    std::int32_t at = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (at < length) {
        std::int32_t begin = at;
        UChar32 c;
        U8_NEXT(text.data(), at, length, c);
        // Runs of white space produce no empty words. A broken sequence is not treated as a
        // separator; its bytes stay in the word.
        if (c >= 0 && u_isUWhiteSpace(c)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.append(
                text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(at - begin)));
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// Seconds since 1970 of a Date header, 0 when it is missing or unreadable.
std::int64_t date_seconds(GMimeObject* headers) {
    auto value = platform::mime::header_value(headers, "Date");
    // Zero makes an undated message the oldest when names and ranks are compared, so it still
    // counts as a sighting.
    if (!value) return 0;
    auto text = mail::rfc2822_to_rfc3339(*value);
    if (!text) return 0;
    auto instant = calendar::parse_rfc3339(*text);
    return instant ? instant->seconds : 0;
}

const imap::FetchBody* header_block(const imap::FetchData& data) {
    for (const auto& body : data.bodies) {
        std::string_view section = body.section;
        // A prefix is compared because the section of a response also carries the field list, as
        // in "HEADER.FIELDS (FROM ...)".
        if (body.data && section.size() >= 6 &&
            imap::equal_ignoring_ascii_case(section.substr(0, 6), "HEADER"))
            return &body;
    }
    return nullptr;
}

// Sent folders: mail to the person. Others: mail from the person, with the person as Reply-To,
// or sent by the user to the person and kept in this folder.
imap::SearchCriteria contact_search(bool sent, std::string_view text, std::string_view own) {
    // IMAP search keys are in prefix form: OR takes exactly two keys, and keys side by side must
    // all hold. For text x outside sent folders this builds UNDELETED OR FROM x (OR HEADER
    // Reply-To x (FROM own (OR TO x CC x))). The parentheses make each right-hand side count as
    // one key.
    imap::SearchCriteria c;
    // The charset has to come before the search keys; it is left out for plain ASCII, which needs
    // no declaration.
    if (!ascii_only(text)) c.key("CHARSET").key("UTF-8");
    c.key("UNDELETED").key("OR");
    if (sent) return c.key("TO").value(text).key("CC").value(text);
    c.key("FROM").value(text);
    c.open().key("OR").key("HEADER").key("Reply-To").value(text);
    c.open().key("FROM").value(own);
    c.open().key("OR").key("TO").value(text).key("CC").value(text).close();
    return c.close().close();
}

}  // namespace

std::vector<HeaderAddress> parse_header_addresses(GMimeObject* headers, const char* name) {
    std::vector<HeaderAddress> result;
    if (!headers) return result;
    mime::ensure_initialized();
    GMimeHeaderList* list = g_mime_object_get_header_list(headers);
    if (!list) return result;
    GMimeHeader* header = g_mime_header_list_get_header(list, name);
    if (!header) return result;
    // The raw value, so that a comma inside an encoded display name stays part of the name.
    const char* raw = g_mime_header_get_raw_value(header);
    if (!raw) return result;
    // The owner frees the parsed list on return, after collect has copied the strings. A header
    // that does not parse gives a null list and so an empty result.
    mime::Owned<InternetAddressList> parsed(internet_address_list_parse(
        mime::parser_options(), with_empty_addresses_marked(raw).c_str()));
    collect(parsed.get(), result, 0);
    return result;
}

Result<void> validate_contact_query(std::string_view query) {
    // Length is counted in code points after trimming, so " ä " has length 1 and is refused
    // although it has more bytes. Control characters are looked for in the untrimmed query, so a
    // trailing tab is refused too.
    std::size_t length = code_points(platform::text::trim_white_space(query)).size();
    if (length < 2 || length > 100 || has_control(query)) return fail(sentence::query);
    return {};
}

// Returns 0 when the address or a word of the name begins with the text, otherwise 1. With "mar",
// "Green Market" gives 0 and "Smart Shop" gives 1. Both sides must already be in lower case. A
// text containing a space cannot begin a single word, so it reaches 0 through the address alone.
int contact_match_kind(const ContactEntry& entry, std::string_view search_text) {
    if (entry.address_lower.starts_with(search_text)) return 0;
    for (const auto& word : words_of(entry.name_lower))
        if (word.starts_with(search_text)) return 0;
    return 1;
}

// Orders by match kind, then more messages, then the later date, then the address. A kind 0 entry
// seen once therefore stands before a kind 1 entry seen fifty times. Addresses are unique among
// the harvested entries, so the last step leaves no ties.
bool compare_contacts(const ContactEntry& a, const ContactEntry& b, std::string_view search_text) {
    int ka = contact_match_kind(a, search_text), kb = contact_match_kind(b, search_text);
    if (ka != kb) return ka < kb;
    if (a.count != b.count) return a.count > b.count;
    if (a.latest != b.latest) return a.latest > b.latest;
    return a.address_lower < b.address_lower;
}

Result<json> harvest_contacts(imap::Session& session, std::string_view own_address,
                              std::string_view query, const ContactLimits& limits,
                              const Clock& clock) {
    QUILL_TRY(validate_contact_query(query));
    const std::string text = lower_case(platform::text::trim_white_space(query));
    const std::string own_lower = lower_case(own_address);
    const auto start = clock();
    // The budget is tested between folders and between chunks; a server call already running is
    // not interrupted.
    auto out_of_time = [&] { return clock() - start > limits.budget; };
    std::size_t headers_left = limits.headers;

    auto listed = session.list("", "*");
    if (!listed) return fail(sentence::list);
    auto candidates = mail::collect_folder_names(*listed);
    // The kind leads the key, so it decides which folders survive the folder limit. Removing
    // duplicates below relies on this same key, because std::unique sees neighbours alone.
    auto key = [](const mail::ContactFolder& f) { return std::tie(f.kind, f.path, f.sent_flag); };
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const auto& a, const auto& b) { return key(a) < key(b); });
    candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                 [&](const auto& a, const auto& b) { return key(a) == key(b); }),
                     candidates.end());
    // Taken before the folder list is cut. With no candidate folder the answer is an empty contact
    // list with available false, not a failure.
    const bool available = !candidates.empty();
    bool partial = false;
    if (candidates.size() > limits.folders) {
        partial = true;
        candidates.resize(limits.folders);
    }

    std::map<std::string, ContactEntry> entries;
    std::uint64_t scanned = 0;
    std::size_t searched_folders = 0;

    auto take = [&](const HeaderAddress& found, std::int64_t date,
                    std::set<std::string>& in_this_message) {
        std::string address_lower = lower_case(found.address);
        if (address_lower.size() > kMaxAddressBytes || found.name.size() > kMaxNameBytes) return;
        if (has_control(found.address) || has_control(found.name)) return;
        if (!mail::is_addr_spec(found.address) || address_lower == own_lower) return;
        std::string name_lower = lower_case(found.name);
        // The text is checked again because a message can match through one recipient while naming
        // others, and the fallback search returns messages without any text match.
        if (!contains(address_lower, text) && !contains(name_lower, text)) return;
        // Looking up the key creates the entry, so this must come after all the refusals above;
        // otherwise rejected addresses would leave empty entries.
        ContactEntry& entry = entries[address_lower];
        // An address named in both To and Cc of one message raises the count once.
        if (in_this_message.insert(address_lower).second) ++entry.count;
        // A name from a later date wins, and on equal dates the longer one. With "Shop" stored at
        // 100, "Shop Support" at 100 replaces it, but at 90 it does not. The comparison needs the
        // old latest value, so latest is updated afterwards.
        if (!found.name.empty() &&
            (entry.name.empty() || date > entry.latest ||
             (date == entry.latest && found.name.size() > entry.name.size()))) {
            entry.name = found.name;
            entry.name_lower = std::move(name_lower);
        }
        entry.latest = std::max(entry.latest, date);
        entry.address = found.address;
        // Moved last, since the map key and the per-message set above still needed the string.
        entry.address_lower = std::move(address_lower);
    };

    for (const auto& folder : candidates) {
        if (out_of_time() || headers_left == 0) {
            partial = true;
            break;
        }
        // EXAMINE opens the folder read-only. A folder that cannot be opened costs completeness,
        // not the whole search.
        if (!session.examine(folder.path)) {
            partial = true;
            continue;
        }
        const bool sent = folder.sent_flag;
        auto uids = session.uid_search(contact_search(sent, text, own_address));
        std::size_t cap = limits.uids_per_folder;
        if (!uids) {
            // An ASCII search carried no charset, so its failure has another cause and the
            // fallback is not tried.
            if (ascii_only(text)) {
                partial = true;
                continue;
            }
            // A server without UTF-8 searching: every message, matched here instead.
            imap::SearchCriteria all;
            all.key("UNDELETED");
            uids = session.uid_search(all);
            partial = true;
            if (!uids) continue;
            cap = limits.uids_after_fallback;
        }
        // Counts folders whose search succeeded, even with no hits, so that finding nobody can be
        // told apart from being unable to search.
        ++searched_folders;
        std::vector<std::uint32_t> newest = *uids;
        // UIDs grow as messages are added to a folder, so descending order lets the cut below keep
        // the most recently added ones. Sorting also brings duplicates together for removal.
        std::sort(newest.begin(), newest.end(), std::greater<>());
        newest.erase(std::unique(newest.begin(), newest.end()), newest.end());
        // The smaller allowance wins: a folder cap of 200 with 50 headers left takes 50. This also
        // keeps the subtraction in the chunk loop from going below zero.
        cap = std::min(cap, headers_left);
        if (newest.size() > cap) {
            partial = true;
            newest.resize(cap);
        }
        // With a chunk size of 100, 250 UIDs are fetched as 100, 100 and 50. The chunk size must
        // be above zero for the loop to advance.
        for (std::size_t at = 0; at < newest.size(); at += limits.chunk) {
            if (out_of_time()) {
                partial = true;
                break;
            }
            std::vector<std::uint32_t> chunk(
                newest.begin() + static_cast<std::ptrdiff_t>(at),
                newest.begin() +
                    static_cast<std::ptrdiff_t>(std::min(newest.size(), at + limits.chunk)));
            // Charged before the fetch, so a failed request uses up its share as well. That
            // failure ends this folder, and the next one is still tried.
            headers_left -= chunk.size();
            auto fetched = session.uid_fetch(imap::uid_set(chunk), kFetchItems);
            if (!fetched) {
                partial = true;
                break;
            }
            for (const auto& data : *fetched) {
                const imap::FetchBody* block = header_block(data);
                if (!block) continue;
                if (block->data->size() >= kHeaderBlockLimit) {
                    partial = true;  // cut off: its addresses may be incomplete
                    continue;
                }
                // Counts complete header blocks received, including those that fail to parse
                // afterwards.
                ++scanned;
                auto parsed = platform::mime::parse_message(*block->data);
                if (!parsed) continue;
                GMimeObject* headers = GMIME_OBJECT(parsed.get());
                std::int64_t date = date_seconds(headers);
                auto from = parse_header_addresses(headers, "From");
                // The user's own mail can lie outside a sent folder; its useful addresses are then
                // the recipients, not the sender.
                bool from_me = std::any_of(from.begin(), from.end(), [&](const auto& a) {
                    return lower_case(a.address) == own_lower;
                });
                // Created anew for each message and shared by both header names, so From and
                // Reply-To with the same address count once.
                std::set<std::string> in_this_message;
                for (const char* name :
                     sent || from_me ? std::array{"To", "Cc"} : std::array{"From", "Reply-To"})
                    for (const auto& address : parse_header_addresses(headers, name))
                        take(address, date, in_this_message);
            }
        }
    }
    // Reached with candidates present but none searched, whether the folders failed or the time
    // ran out before the first.
    if (available && searched_folders == 0) return fail(sentence::unavailable);

    std::vector<ContactEntry> ranked;
    for (auto& [key_text, entry] : entries) ranked.push_back(std::move(entry));
    std::stable_sort(ranked.begin(), ranked.end(),
                     [&](const auto& a, const auto& b) { return compare_contacts(a, b, text); });
    // Cut after ranking, so the best entries remain. This cut does not set partial, which
    // describes the search and not the length of the answer.
    if (ranked.size() > limits.answers) ranked.resize(limits.answers);
    json contacts = json::array();
    for (const auto& entry : ranked)
        contacts.push_back({{"name", entry.name}, {"address", entry.address}});
    return json{{"contacts", std::move(contacts)},
                {"partial", partial},
                {"available", available},
                {"scanned", scanned}};
}

}  // namespace quill::contacts
