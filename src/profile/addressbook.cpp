/*
 * Checks mailbox addresses and contact lists, and carries out the address-book requests on the
 * profile. An address is cut at its last "@"; the local part must pass as a quoted string or a
 * dot-atom, the domain as a literal, an IP address, labels or an IDNA name. Changing requests edit
 * the profile copy that update_store hands in, and the whole resulting list is validated before
 * that copy is saved, so a failure at any step drops the edit. Listing only reads, under the same
 * lock.
 */
#include "profile/addressbook.hpp"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/crypto/random.hpp"
#include "platform/text/uuid.hpp"
#include "platform/text/white_space.hpp"
#include "profile/app_store.hpp"

namespace quill::addressbook {
namespace {

using records::Contact;

// ---------------------------------------------------------------------------------------------
// Mailbox addresses

bool is_ascii_alnum(UChar32 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The atext of RFC 5322 besides letters and digits.
bool is_atext_symbol(UChar32 c) {
    // The range test must come before the narrowing: cut to a char, U+0121 would become 0x21 and
    // match "!".
    return c < 0x80 && c > 0 &&
           std::string_view("!#$%&'*+-/=?^_`{|}~").find(char(c)) != std::string_view::npos;
}

// Letters and digits of every script (general categories L and N).
bool is_letter_or_digit(UChar32 c) {
    if (c < 0x80) return is_ascii_alnum(c);
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Inside atoms and labels also the combining marks, without which many scripts cannot write
// their letters (vowel signs, for one).
bool is_atom_char(UChar32 c) {
    if (c < 0x80) return is_ascii_alnum(c) || is_atext_symbol(c);
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK)) != 0;
}

// The code points of a UTF-8 text; empty optional when it is not UTF-8.
std::optional<std::vector<UChar32>> code_points(std::string_view text) {
    std::vector<UChar32> out;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    // ICU counts in int32_t. The cast keeps the size because callers pass at most 64 bytes: a
    // local part or a label already measured.
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT moves i past the sequence it reads and gives a negative value for ill-formed
        // UTF-8.
        U8_NEXT(s, i, length, c);
        if (c < 0) return std::nullopt;
        out.push_back(c);
    }
    return out;
}

// Calls f on each piece in order and stops at the first false. Empty pieces are passed on too:
// "a..b" gives "a", "" and "b", and an empty text gives one empty piece. The callers' tests for
// empty pieces are therefore what rejects leading, trailing and doubled dots.
template <class F>
bool each_part(std::string_view text, char separator, F&& f) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        if (!f(text.substr(start, end == std::string_view::npos ? end : end - start))) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

bool is_dot_atom(std::string_view text) {
    return each_part(text, '.', [](std::string_view atom) {
        if (atom.empty()) return false;
        auto cps = code_points(atom);
        return cps && std::all_of(cps->begin(), cps->end(), is_atom_char);
    });
}

bool is_quoted_string(std::string_view text) {
    // Three bytes is the least, so an empty pair of quotes is no local part.
    if (text.size() < 3 || text.front() != '"' || text.back() != '"') return false;
    const std::string_view inner = text.substr(1, text.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const auto c = static_cast<unsigned char>(inner[i]);
        if (c == '\\') {
            // A backslash uses up the byte after it. If the inner text ends on one, the final
            // quote was itself escaped and the string is never closed.
            if (++i == inner.size()) return false;
            const auto next = static_cast<unsigned char>(inner[i]);
            if (next < 33 || next > 126) return false;
        } else if (c != ' ' && c != '\t' &&
                   !(c == 33 || (c >= 35 && c <= 91) || (c >= 93 && c <= 126))) {
            return false;
        }
    }
    return true;
}

bool are_labels(std::string_view domain) {
    // Sizes here are bytes of UTF-8, not characters.
    if (domain.empty() || domain.size() > 254) return false;
    return each_part(domain, '.', [](std::string_view label) {
        if (label.empty() || label.size() > 63) return false;
        auto cps = code_points(label);
        // front() and back() are valid because a non-empty label that decodes has at least one
        // code point. The ends are stricter than the middle: "a-b" passes, "-ab" does not.
        return cps && is_letter_or_digit(cps->front()) && is_letter_or_digit(cps->back()) &&
               std::all_of(cps->begin(), cps->end(), is_atom_char);
    });
}

bool is_ip_address(std::string_view text) {
    if (text.empty() || text.find('\0') != std::string_view::npos) return false;
    const std::string s(text);
    unsigned char buffer[16];
    return inet_pton(AF_INET, s.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, s.c_str(), buffer) == 1;
}

// Printable ASCII without the brackets and the backslash.
bool is_literal(std::string_view inner) {
    return !inner.empty() && std::all_of(inner.begin(), inner.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 33 && c <= 126 && c != '[' && c != '\\' && c != ']';
    });
}

std::optional<std::string> idna_to_ascii(std::string_view domain) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out(domain.size() + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(),
                                       int32_t(out.size()), &info, &status);
    // On overflow n is the length needed, so the second call gets a buffer of just that size. The
    // status has to be cleared first, since ICU functions return at once when handed a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        out.assign(std::size_t(n), '\0');
        n = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(),
                                   int32_t(out.size()), &info, &status);
    }
    uidna_close(idna);
    // Faults in the name itself are reported in info.errors while the status stays a success, so
    // both are tested.
    if (U_FAILURE(status) || info.errors != 0) return std::nullopt;
    out.resize(std::size_t(n));
    return out;
}

bool is_domain(std::string_view domain) {
    if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']')
        return is_literal(domain.substr(1, domain.size() - 2));
    // The conversion runs only when the plain checks fail. A name with the ideographic full stop
    // U+3002 fails as labels, but IDNA maps that character to "." and the result may pass.
    if (is_ip_address(domain) || are_labels(domain)) return true;
    auto ascii = idna_to_ascii(domain);
    return ascii && are_labels(*ascii);
}

// ---------------------------------------------------------------------------------------------
// Contacts

constexpr std::string_view unlocked_list = "Bitte zuerst anmelden oder entsperren.";

// The reference points into the payload or to one shared null, so the payload must outlive it. A
// missing member and a payload that is no object look the same to callers.
const Json& member(const Json& payload, std::string_view name) {
    static const Json null_value;
    if (!payload.is_object()) return null_value;
    auto it = payload.find(std::string(name));
    return it == payload.end() ? null_value : *it;
}

std::string fold_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// A version-4 UUID in lower case; fails with the random source instead of ending the program.
Result<std::string> new_contact_id() {
    std::array<std::uint8_t, 16> b{};
    if (!platform::crypto::fill_random(b))
        return fail("Die Kontakte konnten nicht importiert werden.");
    // Sets the version and variant bits and keeps the rest random: 0xAB becomes 0x4B here, and
    // 0xFF becomes 0xBF in byte 8.
    b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 15]);
    }
    return out;
}

// The id must not view a string inside the book, because erasing moves contacts over one another.
void remove_id(std::vector<Contact>& book, std::string_view id) {
    std::erase_if(book, [&](const Contact& c) { return c.id == id; });
}

Result<void> save_contact(records::Data& d, const Json& payload) {
    auto read = codec::read_value<Contact>(member(payload, "contact"));
    if (!read) return fail("Ungültiger Kontakt.");
    Contact contact = std::move(read).value();
    // Trimming has to precede the validation, which refuses an address with outer white space.
    contact.email = std::string(platform::text::trim_white_space(contact.email));
    contact.name = std::string(platform::text::trim_white_space(contact.name));
    QUILL_TRY(validate_contacts({contact}));
    // Saving is both insert and replace: a contact with the same id is dropped and the new one
    // goes to the end of the list.
    remove_id(d.address_book, contact.id);
    d.address_book.push_back(std::move(contact));
    return {};
}

Result<void> delete_contact(records::Data& d, const Json& payload) {
    const Json& id = member(payload, "id");
    if (!id.is_string()) return fail("Kontaktkennung fehlt.");
    remove_id(d.address_book, id.get_ref<const std::string&>());
    return {};
}

Result<void> import_contacts(records::Data& d, const Json& payload) {
    auto read = codec::read_value<std::vector<Contact>>(member(payload, "contacts"));
    if (!read) return fail("Ungültige Kontaktdatei.");
    // The ids are replaced below, but a file with broken ids is not a file this program wrote.
    QUILL_TRY(validate_contacts(*read));
    std::unordered_set<std::string> known;
    for (const Contact& c : d.address_book) known.insert(fold_ascii(c.email));
    for (Contact& c : *read) {
        if (!known.insert(fold_ascii(c.email)).second) continue;
        // A fresh id keeps an imported contact from sharing one with a contact already in the
        // book.
        c.id = QUILL_TRY(new_contact_id());
        d.address_book.push_back(std::move(c));
    }
    return {};
}

}  // namespace

bool is_mailbox_address(std::string_view text) {
    if (text.empty() || platform::text::trim_white_space(text).size() != text.size()) return false;
    // The last "@" counts because a quoted local part may hold one itself, as in
    // "a@b"@example.com.
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos) return false;
    const std::string_view local = text.substr(0, at);
    const std::string_view domain = text.substr(at + 1);
    if (local.empty() || local.size() > 64) return false;
    if (!is_quoted_string(local) && !is_dot_atom(local)) return false;
    return is_domain(domain);
}

Result<void> validate_contacts(const std::vector<Contact>& contacts) {
    if (contacts.size() > 10000)
        return fail("Das Adressbuch unterstützt höchstens 10.000 Kontakte.");
    // The views point into the contacts, which stay unchanged while the set lives.
    std::unordered_set<std::string_view> ids;
    ids.reserve(contacts.size());
    for (const Contact& c : contacts) {
        const bool good = platform::text::is_uuid(c.id) && ids.insert(c.id).second &&
                          c.name.size() <= 300 && c.phone.size() <= 100 &&
                          c.notes.size() <= 10000 && c.email.size() <= 254 &&
                          is_mailbox_address(c.email);
        if (!good)
            return fail(
                "Bitte gültige Kontakte mit E-Mail-Adresse und eindeutiger Kennung verwenden.");
    }
    return {};
}

Result<Json> addressbook_operation(const app::AppState& state, std::string_view operation,
                                   const Json& payload) {
    if (operation == "list") {
        auto guard = QUILL_TRY(app::lock_area(*state.store, "Adressbuch ist beschäftigt."));
        // An empty slot means the store is locked.
        if (!*guard) return fail(std::string(unlocked_list));
        return records::contact_to_value((*guard)->data.address_book);
    }
    return app_store::update_store(state, [&](records::Data& d) -> Result<Json> {
        if (operation == "save")
            QUILL_TRY(save_contact(d, payload));
        else if (operation == "delete")
            QUILL_TRY(delete_contact(d, payload));  // saved even when nothing matched
        else if (operation == "import")
            QUILL_TRY(import_contacts(d, payload));
        else
            return fail("Unbekannte Adressbuchaktion.");
        // The checks above saw only the incoming contacts; this one sees the sum. With 9,990
        // contacts stored, importing 20 new ones makes 10,010 and the whole import fails.
        QUILL_TRY(validate_contacts(d.address_book));
        // Built from the edited copy, but update_store hands it on only once the save has
        // succeeded.
        return records::contact_to_value(d.address_book);
    });
}

}  // namespace quill::addressbook
