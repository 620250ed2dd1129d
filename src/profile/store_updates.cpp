/*
 * Reads operation payloads into typed values and applies changes to the profile. The readers look
 * up one member and turn a missing or badly typed one into the same field error. The store
 * functions pass a closure to app_store::update_store, which hands it the Data to edit; limits and
 * identity checks run inside the closure, against the data being changed. An error returned there
 * ends the operation, in some cases after Data has been partly edited, so the closures depend on
 * update_store's copy-on-write.
 */
#include "profile/store_updates.hpp"

#include "profile/account_id.hpp"
#include "profile/mail_accounts.hpp"

namespace quill::store_updates {
namespace {

Error invalid_field(std::string_view name) {
    return fail("Ungültiges Feld: " + std::string(name));
}

// Returns a reference into the payload, or to a static null that outlives the call, so the result
// may be used as long as the payload lives. A missing member and an explicit null look the same to
// callers.
const Json& member(const Json& payload, std::string_view name) {
    static const Json null_value;
    if (!payload.is_object()) return null_value;
    auto it = payload.find(std::string(name));
    return it == payload.end() ? null_value : *it;
}

template <class T>
Result<T> read_record(const Json& payload, std::string_view name) {
    auto r = codec::read_value<T>(member(payload, name));
    // The codec's own error is dropped here; the caller learns just the member's name.
    if (!r) return invalid_field(name);
    return std::move(r).value();
}

}  // namespace

Result<std::vector<std::string>> read_payload_strings(const Json& payload, std::string_view name) {
    return read_record<std::vector<std::string>>(payload, name);
}

Result<std::string> read_payload_string(const Json& payload, std::string_view name) {
    const Json& v = member(payload, name);
    if (!v.is_string()) return invalid_field(name);
    return v.get<std::string>();
}

Result<bool> read_payload_enabled(const Json& payload) {
    const Json& v = member(payload, "enabled");
    // Only a JSON boolean passes; 1 or "true" is refused, not converted.
    if (!v.is_boolean()) return invalid_field("enabled");
    return v.get<bool>();
}

Result<ridgenote::Config> read_payload_kb_config(const Json& payload) {
    return read_record<ridgenote::Config>(payload, "config");
}

Result<records::AccountConfig> read_payload_account_config(const Json& payload) {
    return read_record<records::AccountConfig>(payload, "config");
}

Result<records::AiConfig> read_payload_ai_config(const Json& payload) {
    return read_record<records::AiConfig>(payload, "config");
}

Result<Json> store_set_managed_ai(const AppState& state, const Json& payload) {
    return app_store::update_store(state, [&](records::Data& d) -> Result<Json> {
        d.managed_ai = QUILL_TRY(read_payload_enabled(payload));
        // Missing or null examples keep the stored list, while an empty array clears it.
        if (!member(payload, "examples").is_null()) {
            auto examples = QUILL_TRY(read_payload_strings(payload, "examples"));
            // Ten examples of 15,000 bytes each still fit; an eleventh, or one byte more in a
            // single example, refuses the request.
            bool fits = examples.size() <= 10;
            for (const auto& e : examples) fits = fits && e.size() <= 15'000;
            if (!fits) return fail("Höchstens 10 kurze Schreibbeispiele verwenden.");
            d.managed_ai_examples = std::move(examples);
        }
        return Json();
    });
}

Result<Json> store_set_ai_enabled(const AppState& state, const Json& payload) {
    return app_store::update_store(state, [&](records::Data& d) -> Result<Json> {
        d.ai_disabled = !QUILL_TRY(read_payload_enabled(payload));
        return Json();
    });
}

Result<Json> store_save_account(const AppState& state, records::AccountConfig account) {
    return app_store::update_store(state, [&](records::Data& d) -> Result<Json> {
        // Built before the next line moves the account away; in the reverse order the summary
        // would read a moved-from record.
        Json summary = mail::account_summary_json(account);
        QUILL_TRY(mail::upsert_account(d, std::move(account)));
        return summary;
    });
}

Result<Json> store_add_ai_example(const AppState& state, std::string text) {
    return app_store::update_store(state, [&](records::Data& d) -> Result<Json> {
        std::vector<std::string>* list = nullptr;
        // The managed list takes precedence even when own settings exist in ai.
        if (d.managed_ai)
            list = &d.managed_ai_examples;
        else if (d.ai)
            list = &d.ai->examples;
        else
            return fail("Bitte den Schreibassistenten einrichten.");
        if (list->size() >= 10) return fail("Bereits 10 Beispiele vorhanden.");
        list->push_back(std::move(text));
        return Json();
    });
}

Result<void> store_update_account_tokens(const AppState& state, std::string_view email,
                                         std::string_view used_refresh_token,
                                         const records::Tokens& tokens) {
    return app_store::update_store(state, [&](records::Data& d) -> Result<void> {
        // Runs before the lookup so that an account held only in the older single place can be
        // found in the map.
        mail::migrate_legacy_account(d);
        const std::string id = app_store::account_id_for_email(email);
        auto it = d.accounts.find(id);
        if (it == d.accounts.end()) return fail("Das Mailkonto hat sich geändert.");
        auto& entry = it->second;
        // Guards against a late answer overwriting newer tokens. If two refreshes start from token
        // A and the first stores B, the second still names A, no longer matches and is refused, so
        // B stays.
        if (entry.email != email || !entry.oauth ||
            entry.oauth->refresh_token.view() != used_refresh_token)
            return fail("Das Mailkonto wurde zwischenzeitlich geändert. Bitte erneut laden.");
        entry.oauth = tokens;
        if (app_store::account_id_matches(d.account, id)) d.account->oauth = tokens;
        return {};
    });
}

Result<void> store_add_calendar_source(const AppState& state, records::Source source) {
    return app_store::update_store(state, [&](records::Data& d) -> Result<void> {
        // Removing the same ID before counting lets a full list accept a replacement: 30 stored
        // sources become 29 and the new one fits, whereas a new ID finds 30 and is refused. A
        // replaced source moves to the end.
        std::erase_if(d.calendars, [&](const records::Source& s) { return s.id == source.id; });
        if (d.calendars.size() >= 30) return fail("Höchstens 30 externe Kalender.");
        d.calendars.push_back(std::move(source));
        return {};
    });
}

Result<void> store_change_calendar_source(const AppState& state, std::string_view id,
                                          std::string name) {
    return app_store::update_store(state, [&](records::Data& d) -> Result<void> {
        for (auto& s : d.calendars)
            if (s.id == id) {
                // Moving inside the loop works because the function returns right after the first
                // match.
                s.name = std::move(name);
                return {};
            }
        return fail("Kalender nicht gefunden.");
    });
}

Result<void> store_update_calendars(const AppState& state, std::string_view id) {
    return app_store::update_store(state, [&](records::Data& d) -> Result<void> {
        // An ID that is not in the list removes nothing and still succeeds, unlike the rename
        // above.
        std::erase_if(d.calendars, [&](const records::Source& s) { return s.id == id; });
        return {};
    });
}

}  // namespace quill::store_updates
