/*
 * Serves the writing assistant by two routes: assistant_operation picks an operation by its name
 * and reads a JSON payload, while register_ai_commands fills slots that receive typed arguments.
 * Some slots work on the store directly, others pack their arguments into a payload and hand it to
 * operation_router::core_dispatch. Where the code here opens the store slot itself, it does so
 * under the store lock. A request to the assistant first copies the settings out and then runs on
 * that copy, so the lock is not held while an answer is awaited.
 */
#include "app/ai_commands.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "platform/text/white_space.hpp"
#include "profile/app_store.hpp"
#include "profile/envelope.hpp"
#include "profile/json_member.hpp"
#include "profile/store_updates.hpp"

namespace quill::ai_commands {
namespace {

namespace sentences = app::sentences;
using platform::crypto::SecretString;

// Counted in bytes, not characters, and only after the quoted lines are cut off; exactly 15'000
// still passes. configure compares its examples with a literal of its own, so a change here does
// not reach it.
constexpr std::size_t max_example_bytes = 15'000;

Error invalid_field(std::string_view key) {
    return fail("Ungültiges Feld: " + std::string(key));
}

// A text member, or empty when it is absent or no text.
std::string text_or_empty(const Json& payload, std::string_view key) {
    const Json* v = find_member(payload, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The member taken out of the payload, not copied: the message may be nested deeply.
Json take_member(Json& payload, std::string_view key) {
    if (!payload.is_object()) return Json();
    // The key stays in the payload with a null value after the move, so a second call for the same
    // key gives null.
    auto it = payload.find(key);
    return it == payload.end() ? Json() : std::move(*it);
}

// White space is skipped for '>' only: "  > hi" opens a quote, while the three words must stand at
// the very start of the line and match in case.
bool opens_quote(std::string_view line) {
    return platform::text::trim_white_space(line).starts_with('>') || line.starts_with("Von:") ||
           line.starts_with("Am ") || line.starts_with("On ");
}

// A copy of the stored settings, taken under the store lock and released before the server is
// asked. Empty while the store is locked or holds no settings.
Result<std::optional<records::AiConfig>> stored_settings(const AppState& state) {
    auto guard = QUILL_TRY(app::lock_area(*state.store, sentences::store_locked));
    const app::StoreSlot& unlocked = *guard;
    if (!unlocked || !unlocked->data.ai) return std::optional<records::AiConfig>();
    return std::optional<records::AiConfig>(*unlocked->data.ai);
}

Result<Json> ai_status(const AppState& state) {
    auto guard = QUILL_TRY(app::lock_area(*state.store, sentences::store_locked));
    const app::StoreSlot& unlocked = *guard;
    // A locked store is no error here: the report is built from empty settings, as for an open
    // profile that holds none.
    return ai::ai_status_report(unlocked ? unlocked->data.ai : std::nullopt);
}

// Only `mode` must be present as a text; a missing draft or instruction becomes an empty text and
// a missing message becomes null. The store lock is already released when run_ai_request starts,
// because stored_settings returns a copy.
Result<Json> ai_request_operation(const AppState& state, Json& payload, const ai::AiSeams& seams) {
    QUILL_TRY(ai::require_ai_enabled(state));
    auto config = QUILL_TRY(stored_settings(state));
    if (!config) return fail("Schreibassistent nicht eingerichtet.");
    const Json* mode = find_member(payload, "mode");
    if (!mode || !mode->is_string()) return invalid_field("mode");
    const std::string mode_text = mode->get<std::string>();
    const std::string draft = text_or_empty(payload, "draft");
    const std::string instruction = text_or_empty(payload, "instruction");
    const Json message = take_member(payload, "message");
    return Json(
        QUILL_TRY(ai::run_ai_request(*config, mode_text, message, draft, instruction, seams)));
}

Result<Json> ai_add_example_operation(const AppState& state, const Json& payload) {
    const Json* text = find_member(payload, "text");
    if (!text || !text->is_string()) return invalid_field("text");
    // The quote is cut before the checks, so a long quoted mail does not count against the limit,
    // and a text that begins with a quoted line leaves nothing and is refused.
    std::string own = own_reply_part(text->get_ref<const std::string&>());
    if (platform::text::trim_white_space(own).empty() || own.size() > max_example_bytes)
        return fail("Bitte eine kurze eigene Antwort auswählen.");
    return store_updates::store_add_ai_example(state, std::move(own));
}

// The job of ai_configure: the settings go into the open profile, or into a new one saved with
// the given password when no profile exists on this device.
Result<Json> configure(const AppState& state, app::AiConfigureArgs args) {
    // The input is checked before the lock is taken, so refused settings neither wait for the
    // store nor touch it.
    if (platform::text::trim_white_space(args.config.model).empty())
        return fail("Bitte gib ein Modell an.");
    bool examples_fit = args.config.examples.size() <= 10;
    for (const auto& e : args.config.examples) examples_fit = examples_fit && e.size() <= 15'000;
    if (!examples_fit) return fail("Bitte höchstens 10 kurze Schreibbeispiele verwenden.");

    auto guard = QUILL_TRY(app::lock_area(*state.store, sentences::store_locked));
    app::StoreSlot& slot = *guard;
    records::Data profile;
    SecretString password;
    if (slot) {
        // Work goes on in copies of the profile and its password. If a later step fails, the open
        // store still holds what it held before.
        profile = slot->data;
        password = slot->password;
    } else {
        // A profile file without an open store means locked. Going on would write a new, nearly
        // empty profile over the existing one.
        if (app_store::profile_on_disk(state))
            return fail("Bitte entsperre zuerst dein Postfach in den Einstellungen.");
        password = std::move(args.master_password);
    }
    profile.ai = QUILL_TRY(ai::save_ai_config(std::move(args.config), profile.ai));
    QUILL_TRY(envelope::store_encrypt(app_store::credentials_path(state), profile, password));
    // Comes last, so the store shows the new settings only once the file is written. The slot gets
    // a new object instead of a change in place, since the stored one is const.
    slot = std::make_shared<const app_store::UnlockedStore>(
        app_store::UnlockedStore{std::move(profile), std::move(password)});
    return Json();
}

}  // namespace

std::string own_reply_part(std::string_view text) {
    std::string out;
    bool first = true;
    // The bound includes text.size(), so the empty line after a final line feed counts too: "a\n"
    // comes back as "a\n". On the last line `end` is the size, and end + 1 then ends the loop.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Only a CR that stood before a line feed goes; one at the very end of the text stays.
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        if (opens_quote(line)) break;
        if (!first) out += '\n';
        out += line;
        first = false;
        start = end + 1;
    }
    return out;
}

Result<Json> assistant_operation(const AppState& state, std::string_view operation, Json payload,
                                 const ai::AiSeams& seams) {
    if (operation == "ai_status") return ai_status(state);
    if (operation == "ai_preferences") return ai::read_ai_preferences(*state.store);
    if (operation == "ai_request") return ai_request_operation(state, payload, seams);
    if (operation == "ai_add_example") return ai_add_example_operation(state, payload);
    // This branch saves through ai::store_save_ai_config. The local configure, which can create a
    // profile, is reached only from the command slot.
    if (operation == "ai_configure") {
        auto config = QUILL_TRY(store_updates::read_payload_ai_config(payload));
        return ai::store_save_ai_config(state, std::move(config));
    }
    if (operation == "ai_managed_set") return store_updates::store_set_managed_ai(state, payload);
    if (operation == "ai_set_enabled") return store_updates::store_set_ai_enabled(state, payload);
    return fail("Diese Aktion ist in der WebApp nicht verfügbar.");
}

void register_ai_commands(app::CommandBodies& bodies, const operation_router::Services& services,
                          ai::AiSeams seams) {
    // One read-only set of seams, owned jointly by the slot and by each job made from it, so it
    // lives as long as the last job that needs it.
    auto shared = std::make_shared<const ai::AiSeams>(std::move(seams));
    bodies.ai_preferences = [](const AppState& state, app::NoArguments) -> app::Outcome {
        return ai::read_ai_preferences(*state.store);
    };
    bodies.ai_status = [](const AppState& state, app::NoArguments) -> app::Outcome {
        return ai_status(state);
    };
    bodies.ai_set_enabled = [](const AppState& state, app::AiSetEnabledArgs args) -> app::Outcome {
        // Saved also when the switch does not change.
        return app_store::update_store(state, [&](records::Data& d) -> Result<Json> {
            // The profile keeps the opposite of the argument: enabled = true is stored as
            // ai_disabled = false.
            d.ai_disabled = !args.enabled;
            return Json();
        });
    };
    bodies.ai_managed_set = [services](const AppState& state,
                                       app::AiManagedSetArgs args) -> app::Outcome {
        Json payload = Json::object();
        payload["enabled"] = args.enabled;
        // The key is sent even without examples, then with null.
        payload["examples"] = args.examples ? Json(std::move(*args.examples)) : Json();
        return operation_router::core_dispatch(state, "ai_managed_set", std::move(payload),
                                               services);
    };
    bodies.ai_add_example = [services](AppState state, app::AiAddExampleArgs args) -> app::Outcome {
        Json payload = Json::object();
        payload["text"] = std::move(args.text);
        // The router's answer is dropped and the caller gets null; an error is still passed on.
        QUILL_TRY(
            operation_router::core_dispatch(state, "ai_add_example", std::move(payload), services));
        return Json();
    };
    bodies.ai_configure = [](AppState state, app::AiConfigureArgs args) -> app::Outcome {
        return configure(state, std::move(args));
    };
    bodies.ai_request = [shared](const AppState& state,
                                 app::AiRequestArgs args) -> Result<app::Job> {
        QUILL_TRY(ai::require_ai_enabled(state));
        auto config = QUILL_TRY(stored_settings(state));
        if (!config) return fail("Bitte richte zuerst den Schreibassistenten ein.");
        // The switch and the settings are checked before the job is made. The job owns its
        // settings and arguments and holds no state, so a later change or lock of the store does
        // not alter a request already built.
        return app::Job([shared, config = std::move(*config),
                         args = std::move(args)]() mutable -> app::Outcome {
            return Json(QUILL_TRY(ai::run_ai_request(config, args.mode, args.message, args.draft,
                                                     args.instruction, *shared)));
        });
    };
}

}  // namespace quill::ai_commands
