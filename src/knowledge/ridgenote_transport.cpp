/*
 * Prepares requests to the note service and interprets parts of its replies, without sending
 * anything itself. knowledge_guard refuses or rewrites a body when knowledge export is not
 * allowed, and encode_kb_request turns a body into text once canonical_json has found every value
 * in it writable. The other helpers turn a status or a retry header into a sentence or a bounded
 * delay, and check or measure text.
 */
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "knowledge/ridgenote.hpp"
#include "knowledge/ridgenote_internal.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/text/charset.hpp"

namespace quill::ridgenote {

namespace {

constexpr std::string_view knowledge_locked = "Die Wissensübernahme ist für dieses Konto gesperrt.";
constexpr std::string_view over_request_cap =
    "Die Ridgenote-Anfrage überschreitet 256 KiB. Bitte Mailverlauf oder Kategorien kürzen.";
constexpr std::string_view not_encodable = "Die Ridgenote-Anfrage konnte nicht erstellt werden.";

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

namespace detail {

std::optional<std::string> canonical_json(const Json& value) {
    // Iterative: bodies carry payloads from the interface, nested as deep as they like.
    std::vector<const Json*> pending{&value};
    while (!pending.empty()) {
        const Json* v = pending.back();
        pending.pop_back();
        switch (v->type()) {
            case Json::value_t::string:
                if (!platform::text::is_valid_utf8(v->get_ref<const std::string&>()))
                    return std::nullopt;
                break;
            case Json::value_t::number_float:
                // JSON has no form for NaN or infinity.
                if (!std::isfinite(v->get<double>())) return std::nullopt;
                break;
            case Json::value_t::object:
                for (auto it = v->cbegin(); it != v->cend(); ++it) {
                    // Keys are not values of their own and would never reach the string case, so
                    // they are checked here.
                    if (!platform::text::is_valid_utf8(it.key())) return std::nullopt;
                    pending.push_back(&it.value());
                }
                break;
            case Json::value_t::array:
                for (const auto& element : *v) pending.push_back(&element);
                break;
            // Neither kind has a JSON text, so the body is refused before the writer sees it.
            case Json::value_t::binary:
            case Json::value_t::discarded:
                return std::nullopt;
            default:
                break;
        }
    }
    return codec::dump(value);
}

Result<std::optional<Json>> knowledge_guard(const Config& config, std::string_view path,
                                            const std::optional<Json>& body) {
    const bool locked = !config.knowledge_export_allowed;
    if (locked && (ends_with(path, "/knowledge") || path == "/api/mail/customer-messages"))
        return fail(std::string(knowledge_locked));
    // The changes go into a copy; the caller's body stays as it was. With export allowed, or for a
    // body that is no object, the copy is returned unchanged.
    std::optional<Json> copy = body;
    if (locked && copy && copy->is_object()) {
        const bool upload_path = path == "/api/mail/analyze" || path == "/api/mail/embeddings";
        // The two upload paths get the flag even if the caller left it out; elsewhere it is only
        // overwritten where present, so other requests gain no new member. useKnowledge is added
        // for analyze alone: an embeddings body with excludeFromKnowledge false leaves with true
        // and still has no useKnowledge.
        if (upload_path || copy->contains("excludeFromKnowledge")) {
            (*copy)["excludeFromKnowledge"] = true;
            if (path == "/api/mail/analyze" || copy->contains("useKnowledge"))
                (*copy)["useKnowledge"] = false;
        }
    }
    return copy;
}

// Reads whole seconds and returns 2 to 60. "30" and "+30" give 30, "0" and "1" give 2, and "500"
// gives 60. A date, a fraction, a minus sign or a space gives 2.
std::uint32_t retry_delay(const std::string* header) {
    constexpr std::uint32_t fallback = 2;
    if (!header || header->empty()) return fallback;
    for (char c : *header) {
        auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return fallback;
    }
    std::string_view digits = *header;
    if (digits == "+" || digits == "-") return fallback;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return fallback;
    std::uint64_t number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fallback;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so number cannot wrap around. 18446744073709551615 still
        // fits; with a last digit of 6 the limit drops to 1844674407370955160, the number is above
        // it, and the result is 2, not 60.
        if (number > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fallback;
        number = number * 10 + d;
    }
    if (number <= 1) return fallback;
    if (number > 60) return 60;
    return static_cast<std::uint32_t>(number);
}

std::string status_sentence(long status) {
    switch (status) {
        case 400:
            return "Ridgenote: Die Anfrage entspricht nicht dem API-Vertrag (400).";
        case 401:
            return "Ridgenote: Der Mail-API-Key ist ungültig oder wurde widerrufen (401).";
        case 403:
            return "Ridgenote: Für diese Aktion fehlt die Berechtigung (403).";
        case 404:
            return "Ridgenote: Auftrag oder Endpunkt nicht verfügbar (404). Die API ist "
                   "möglicherweise noch nicht freigegeben.";
        case 409:
            return "Ridgenote: Zustands- oder Versionskonflikt (409). Es wurde nichts "
                   "überschrieben. Für eine vorhandene Notiz ist die aktuelle Dokumentversion "
                   "erforderlich.";
        case 413:
            return "Ridgenote: Die Anfrage ist zu groß (413).";
        case 429:
            return "Ridgenote: Zu viele offene Aufträge (429). Bitte später erneut versuchen.";
        case 503:
            return "Ridgenote ist vorübergehend nicht verfügbar (503). Bitte später erneut "
                   "versuchen.";
        default:
            return "Die Ridgenote-Anfrage ist fehlgeschlagen. Bitte später erneut versuchen.";
    }
}

// Accepts the characters HTTP allows in a token such as a header name. Spaces, colons and line
// breaks are refused, and so is an empty text.
bool is_http_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "aé" is 61 C3 A9 and gives 2.
// The count is the number of characters only for valid UTF-8.
std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

}  // namespace detail

Result<std::string> encode_kb_request(const Json& value) {
    auto text = detail::canonical_json(value);
    if (!text) return fail(std::string(not_encodable));
    // The cap is measured on the finished text in bytes, so escapes and multi-byte characters
    // count in full.
    if (text->size() > kb_request_cap) {
        // The refused text holds the content of the request, so it is overwritten and not just
        // released.
        platform::crypto::wipe_string(*text);
        return fail(std::string(over_request_cap));
    }
    return std::move(*text);
}

}  // namespace quill::ridgenote
