/*
 * Saves or loads the mail view of one device, depending on whether the payload has a "view"
 * member. The incoming view is first rebuilt into a fixed set of checked members, then put into
 * the cache under the device id, and the cache is written back as a whole. Reading, changing and
 * writing happen under one lock, so two saves cannot overwrite each other's entries. Both paths
 * end in the same lookup, which supplies the answer.
 */
#include "store/mail_view.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "store/mail_store.hpp"

namespace quill::mail_view {
namespace {

constexpr std::string_view bad_view = "Ungültige gespeicherte Mailansicht.";

bool is_device_id(const std::string& id) {
    // The id becomes the key of the cache entry, so it is limited to 1 to 80 ASCII letters, digits
    // and hyphens.
    if (id.empty() || id.size() > 80) return false;
    for (char c : id) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// U+0000 to U+001F and U+007F to U+009F; JSON strings of the value tree are UTF-8.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return true;
        // U+0080 to U+009F are encoded as C2 followed by 80 to 9F. Looking at the second byte
        // alone would also hit ordinary letters: "À" is C3 80.
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

const Json* member(const Json& view, const char* key) {
    if (!view.is_object()) return nullptr;
    auto it = view.find(key);
    return it == view.end() ? nullptr : &*it;
}

Result<std::string> text_member(const Json& view, const char* key, std::size_t max_bytes) {
    const Json* v = member(view, key);
    // A missing or mistyped text becomes empty, while one that is too long or holds control
    // characters makes the whole view fail. The limit counts bytes, so "ü" uses two.
    if (!v || !v->is_string()) return std::string();
    const auto& text = v->get_ref<const std::string&>();
    if (text.size() > max_bytes || has_control_character(text)) return fail(std::string(bad_view));
    return text;
}

// The first word is the default for missing, mistyped and unknown values, so the list must not be
// empty and its order matters.
std::string word_member(const Json& view, const char* key,
                        std::initializer_list<std::string_view> words) {
    const Json* v = member(view, key);
    if (v && v->is_string())
        for (std::string_view w : words)
            if (v->get_ref<const std::string&>() == w) return std::string(w);
    return std::string(*words.begin());
}

// Non-negative integers only; a fraction or an exponent makes the number a float in the tree.
std::uint64_t count_member(const Json& view, const char* key, std::uint64_t max) {
    const Json* v = member(view, key);
    if (!v) return 0;
    std::uint64_t n = 0;
    if (v->is_number_unsigned())
        n = v->get<std::uint64_t>();
    else if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        n = static_cast<std::uint64_t>(v->get<std::int64_t>());
    // Too large a number is lowered to the limit instead of refused: page 40 becomes 33. Negative
    // numbers and fractions have already left n at 0.
    return n > max ? max : n;
}

Result<Json> normalise(const Json& view) {
    // Starting from an empty object drops any member that is not named below.
    Json out = Json::object();
    out["accountId"] = QUILL_TRY(text_member(view, "accountId", 300));
    out["folder"] = QUILL_TRY(text_member(view, "folder", 1000));
    out["query"] = QUILL_TRY(text_member(view, "query", 500));
    out["anchor"] = QUILL_TRY(text_member(view, "anchor", 2000));
    const Json* unread = member(view, "unreadOnly");
    out["unreadOnly"] = unread && unread->is_boolean() && unread->get<bool>();
    out["filter"] = word_member(view, "filter", {"all", "unread", "starred"});
    out["kindFilter"] = word_member(view, "kindFilter", {"all", "human", "process", "unknown"});
    out["page"] = count_member(view, "page", 33);
    out["scroll"] = count_member(view, "scroll", 10'000'000);
    return out;
}

}  // namespace

Result<Json> parse_saved_view(const app::AppState& state, const Json& payload) {
    const Json* device = member(payload, "deviceId");
    if (!device || !device->is_string()) return fail("Gerätekennung fehlt.");
    const std::string& device_id = device->get_ref<const std::string&>();
    if (!is_device_id(device_id)) return fail("Ungültige Gerätekennung.");

    // Taken before the cache is read and held until the function returns, so the change below
    // always builds on the latest written state.
    auto guard = QUILL_TRY(app::lock_area(*state.mail_store_lock, app::sentences::view_busy));
    const mail_store::MailStore store = QUILL_TRY(mail_store::open_mail_cache(state, false));
    mail_store::Cache cache = mail_store::read_cache_file(store);

    if (const Json* given = member(payload, "view")) {
        // A view that is not an object, such as null, is not an error: it saves the defaults of
        // all members. A view that fails its checks returns here, before the stored entry is
        // touched.
        Json view = QUILL_TRY(normalise(*given));
        // A later save of the same device replaces its entry.
        cache.entries[device_id] =
            mail_store::Entry{mail_store::unix_now(), "view", "", false, std::move(view)};
        QUILL_TRY(mail_store::write_cache_file(store, cache));
    }
    // After a save this finds the view as written (the write may have dropped older entries).
    auto found = cache.entries.find(device_id);
    return found == cache.entries.end() ? Json(nullptr) : found->second.value;
}

}  // namespace quill::mail_view
