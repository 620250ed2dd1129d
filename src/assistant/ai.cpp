/*
 * Reads the AI switch from the profile and checks, normalises and reports the settings of the AI
 * server. Entered settings pass through store_save_ai_config into save_ai_config, which cleans the
 * fields, decides which key to keep and ends with validate_ai_config. The address rules sit in
 * validate_ai_base_url, which both of these call. read_ai_preferences takes the store lock itself,
 * while the address and configuration checks work on their arguments alone.
 */
#include "assistant/ai.hpp"

#include "platform/text/white_space.hpp"
#include "profile/app_store.hpp"

namespace quill::ai {
namespace {

using platform::text::Url;

constexpr std::string_view access_sentence =
    "Bitte eine HTTPS-API-Basisadresse ohne Zugangsdaten, Parameter oder Fragment verwenden. "
    "HTTP ist nur für localhost oder private IP-Adressen erlaubt.";
constexpr std::string_view path_sentence =
    "Bitte die API-Basisadresse angeben, zum Beispiel https://ki.example.com/v1, ohne /responses "
    "oder /chat/completions.";

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// The code point at `i` of valid or invalid UTF-8; malformed bytes stand for themselves.
char32_t code_point_at(std::string_view s, std::size_t& i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    // The leading bits give the length: 110 means 2 bytes, 1110 means 3, 11110 means 4.
    // Continuation bytes in lead position get 1 and are handled as malformed below.
    std::size_t len = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A malformed byte or a sequence cut off by the end consumes one byte and yields U+FFFD, so
    // the caller's loop advances and nothing is read past the end.
    if (len == 1 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // The mask keeps the payload bits of the lead byte. For C2 85 it leaves 2, and (2 << 6) | 5
    // gives U+0085, a control character.
    char32_t c = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return c;
}

bool has_control_characters(std::string_view key) {
    for (std::size_t i = 0; i < key.size();) {
        char32_t c = code_point_at(key, i);
        // Covers U+0000 to U+001F, DEL and U+0080 to U+009F. Decoding comes first because the
        // bytes 80 to 9F also occur inside ordinary letters.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

}  // namespace

Result<nlohmann::json> read_ai_preferences(platform::AreaLock<app::StoreSlot>& store) {
    auto guard = QUILL_TRY(app::lock_area(store, app::sentences::store_locked));
    nlohmann::json out = nlohmann::json::object();
    const app::StoreSlot& unlocked = *guard;
    // An empty slot is the locked store; this is a normal answer and not an error.
    if (!unlocked) {
        out["enabled"] = false;
        out["openai"] = false;
        out["ridgeNote"] = false;
        return out;
    }
    const records::Data& d = unlocked->data;
    out["enabled"] = !d.ai_disabled;
    out["managed"] = d.managed_ai;
    out["managedExamples"] = d.managed_ai_examples;
    out["openai"] = d.ai.has_value();
    out["ridgeNote"] = d.ridge_note.has_value();
    return out;
}

Result<void> require_ai_enabled(const app::AppState& state) {
    const nlohmann::json preferences = QUILL_TRY(read_ai_preferences(*state.store));
    auto it = preferences.find("enabled");
    // Fails closed: a missing or non-boolean member counts as switched off, like false.
    if (it == preferences.end() || !it->is_boolean() || !it->get<bool>())
        return fail("KI-Funktionen sind ausgeschaltet.");
    return {};
}

bool is_local_host(const Url& url) {
    if (url.host_kind == Url::HostKind::domain) return url.host == "localhost";
    auto bytes = platform::text::host_address_bytes(url);
    if (!bytes) return false;
    const auto& b = *bytes;
    // The mask tests 172.16/12: 31 & 0xF0 is 16 and matches, 32 & 0xF0 is 32 and does not.
    if (b.size() == 4)
        return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
               (b[0] == 192 && b[1] == 168);
    bool loopback = true;
    for (std::size_t i = 0; i < 15; ++i) loopback = loopback && b[i] == 0;
    // Either ::1, or a first byte of FC or FD, since the mask drops the lowest bit.
    return (loopback && b[15] == 1) || (b[0] & 0xFE) == 0xFC;
}

bool has_path_suffix(const Url& url, const std::vector<std::string_view>& suffixes) {
    // Stripping first lets "/v1/responses/" match "/responses". The slash inside the suffix keeps
    // "/v1/my-responses" from matching.
    std::string path = without_trailing_slashes(url.path_text());
    for (auto s : suffixes)
        if (path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0)
            return true;
    return false;
}

Result<Url> validate_ai_base_url(std::string_view entered) {
    // Counts the bytes as entered, before trimming and parsing.
    if (entered.size() > 2000) return fail("Die KI-Serveradresse ist zu lang.");
    auto url = platform::text::parse_url(platform::text::trim_white_space(entered));
    if (!url) return fail("Bitte eine gültige KI-Serveradresse eingeben.");
    const bool local = is_local_host(*url);
    if (!url->has_host() || url->host.empty() || !url->username.empty() || !url->password.empty() ||
        url->query || url->fragment)
        return fail(std::string(access_sentence));
    // Plain HTTP passes only together with a local host; other schemes are refused even there.
    if (!(url->scheme == "https" || (url->scheme == "http" && local)))
        return fail(std::string(access_sentence));
    // The request appends one of these endings itself, so a full endpoint address would carry it
    // twice.
    if (has_path_suffix(*url, {"/responses", "/chat/completions"}))
        return fail(std::string(path_sentence));
    return std::move(*url);
}

Result<void> validate_ai_config(const records::AiConfig& config) {
    QUILL_TRY(validate_ai_base_url(config.base_url));
    bool examples_ok = config.examples.size() <= 10;
    // The example limit is in bytes, so an umlaut counts twice in UTF-8.
    for (const auto& e : config.examples) examples_ok = examples_ok && e.size() <= 15'000;
    if (platform::text::trim_white_space(config.model).empty() || config.model.size() > 200 ||
        !examples_ok)
        return fail("Bitte ein Modell und höchstens 10 kurze Schreibbeispiele verwenden.");
    if (!config.anonymous && platform::text::trim_white_space(config.api_key.view()).empty())
        return fail(
            "API-Schlüssel fehlt. Für einen Server ohne Anmeldung bitte „Ohne API-Schlüssel“ "
            "auswählen.");
    // Applies to anonymous settings too. The key ends up in a header line, which a line break
    // would split.
    if (config.api_key.size() > 4096 || has_control_characters(config.api_key.view()))
        return fail("Ungültiger API-Schlüssel.");
    return {};
}

Result<records::AiConfig> save_ai_config(records::AiConfig config,
                                         const std::optional<records::AiConfig>& stored) {
    auto url = QUILL_TRY(validate_ai_base_url(config.base_url));
    // The stored form is the parser's text without trailing slashes, which makes the comparison of
    // servers below independent of spelling details such as a final "/".
    config.base_url = without_trailing_slashes(url.text());
    config.model = std::string(platform::text::trim_white_space(config.model));
    config.api_key =
        platform::crypto::SecretString(platform::text::trim_white_space(config.api_key.view()));
    if (config.anonymous) {
        // An anonymous configuration drops even a key that was just entered.
        config.api_key.wipe();
    } else if (config.api_key.empty()) {
        if (!stored)
            return fail("Bitte einen API-Schlüssel eingeben oder „Ohne API-Schlüssel“ auswählen.");
        auto stored_url = QUILL_TRY(validate_ai_base_url(stored->base_url));
        if (without_trailing_slashes(stored_url.text()) != config.base_url)
            return fail(
                "Beim Wechsel des KI-Servers bitte dessen API-Schlüssel neu eingeben oder „Ohne "
                "API-Schlüssel“ auswählen. Der bisherige Schlüssel wird nicht an einen anderen "
                "Server übertragen.");
        config.api_key = stored->api_key;
    }
    // Runs last, on the final values. A key taken over from anonymous settings can be empty, and
    // this check then refuses it.
    QUILL_TRY(validate_ai_config(config));
    return config;
}

nlohmann::json ai_status_report(const std::optional<records::AiConfig>& stored) {
    nlohmann::json out = nlohmann::json::object();
    if (!stored) {
        out["configured"] = false;
        out["model"] = default_model;
        out["examples"] = nlohmann::json::array();
        out["baseUrl"] = records::default_ai_base_url;
        out["protocol"] = "responses";
        out["anonymous"] = false;
        return out;
    }
    out["configured"] = true;
    out["model"] = stored->model;
    out["examples"] = stored->examples;
    out["baseUrl"] = stored->base_url;
    out["protocol"] =
        stored->protocol == records::Protocol::chat_completions ? "chat-completions" : "responses";
    out["anonymous"] = stored->anonymous;
    return out;
}

Result<nlohmann::json> store_save_ai_config(const app::AppState& state, records::AiConfig config) {
    return app_store::update_store(state, [&](records::Data& d) -> Result<nlohmann::json> {
        // The profile's present settings serve as the source for a reused key; on an error d.ai is
        // not assigned.
        d.ai = QUILL_TRY(save_ai_config(std::move(config), d.ai));
        return nlohmann::json();
    });
}

}  // namespace quill::ai
