/*
 * Routes a named operation with a JSON payload to its handler. core_dispatch prepares the state
 * for the requested account, finds the name in a sorted table and runs the row's function with a
 * Call that borrows state, payload and services. Handlers reach the other subsystems mostly
 * through the replaceable functions in Services, and use the store directly for account lists,
 * selection and shared preferences. Mail requests arrive by two ways, through the table and as a
 * command of their own, and both join in run_mail_request, which lets one non-cached mail
 * operation run at a time.
 */
#include "app/operation_router.hpp"

#include <algorithm>
#include <utility>

#include "app/ai_commands.hpp"
#include "app/ridgenote_commands.hpp"
#include "app/semantic_commands.hpp"
#include "calendar/calendar_file.hpp"
#include "invitations/invitation_actions.hpp"
#include "mail/mail_account_rules.hpp"
#include "mail/mail_request.hpp"
#include "mail/mail_verify.hpp"
#include "mail/outlook_auth.hpp"
#include "profile/account_id.hpp"
#include "profile/addressbook.hpp"
#include "profile/app_store.hpp"
#include "profile/json_member.hpp"
#include "profile/mail_accounts.hpp"
#include "profile/preferences.hpp"
#include "profile/record_codec.hpp"
#include "profile/shared_preferences.hpp"
#include "profile/store_updates.hpp"
#include "store/mail_store.hpp"
#include "store/mail_view.hpp"

namespace quill::operation_router {
namespace {

namespace sentences = app::sentences;

// ---- Payload members ----------------------------------------------------------------------------

// A payload that is not an object has no members.
Error invalid_field(std::string_view key) {
    return fail("Ungültiges Feld: " + std::string(key));
}

// A missing member and one that is not text give the same error, which names the key. An empty
// string passes, so a handler that needs content must test for it.
Result<std::string> required_text(const Json& payload, std::string_view key) {
    const Json* v = find_member(payload, key);
    if (!v || !v->is_string()) return invalid_field(key);
    return v->get<std::string>();
}

// The member's value handed on; absent is null.
Json passed_value(const Json& payload, std::string_view key) {
    const Json* v = find_member(payload, key);
    return v ? *v : Json();
}

// Reads a whole record from one member. The codec's own error is dropped: the caller learns which
// member was wrong, not which field inside it.
template <class T>
Result<T> typed_record(const Json& payload, std::string_view key) {
    const Json* v = find_member(payload, key);
    if (!v) return invalid_field(key);
    auto record = codec::read_value<T>(*v);
    if (!record.ok()) return invalid_field(key);
    return std::move(record).value();
}

// ---- One call of the router
// -----------------------------------------------------------------------

struct Call {
    const AppState& state;  // the prepared copy, with the request account when one was given
    std::string_view operation;
    // Refers to the parameter of core_dispatch, so a handler may move the payload out, but must
    // not keep the reference after it returns.
    Json& payload;
    const Services& services;
};

using Operation = Result<Json> (*)(Call&);

// ---- Accounts
// --------------------------------------------------------------------------------------

constexpr std::string_view select_locked = "Bitte anmelden oder den App-Speicher entsperren.";

// Two things can stop the list: the lock cannot be taken, which lock_area reports, or the store
// holds no data because it is locked, which the empty guard shows.
Result<Json> account_list(Call& c) {
    auto guard = QUILL_TRY(app::lock_area(*c.state.store, sentences::store_locked));
    if (!*guard) return fail("Bitte anmelden oder entsperren.");
    const records::Data& data = (*guard)->data;
    // The account map as the legacy migration would leave it, without copying the profile.
    std::map<std::string_view, const records::AccountConfig*> listed;
    // The map's keys and pointers refer into the stored data, so the guard has to stay held until
    // the summaries are built.
    for (const auto& [id, account] : data.accounts) listed.emplace(id, &account);
    std::string active_id;
    if (data.account) {
        active_id = app_store::account_id_for_email(data.account->email);
        // emplace leaves an existing key alone: if the active account is already in the map under
        // its id, the map's record is listed and the account appears once. The key is a view of
        // active_id, which must not change from here on.
        listed.emplace(active_id, &*data.account);
    }
    Json accounts = Json::array();
    // The map is ordered, so the accounts come out in byte order of their ids, whatever order they
    // were added in.
    for (const auto& [id, account] : listed)
        accounts.push_back(mail::account_summary_json(*account));
    Json out = Json::object();
    out["activeId"] = data.account ? Json(active_id) : Json();
    out["accounts"] = std::move(accounts);
    return out;
}

Result<Json> account_select(Call& c) {
    // The lock state is tested before `id` is read.
    return app_store::update_store(c.state,
                                   [&](records::Data& copy) -> Result<Json> {
                                       // Must come before the lookup: account_list also shows an
                                       // active account that is not yet in the map, and its id has
                                       // to be found here too.
                                       mail::migrate_legacy_account(copy);
                                       const std::string id =
                                           QUILL_TRY(required_text(c.payload, "id"));
                                       auto it = copy.accounts.find(id);
                                       if (it == copy.accounts.end())
                                           return fail("Unbekanntes Postfach.");
                                       // Copies the record, so the map keeps its own. The lookup
                                       // errors return before this line and leave the active
                                       // account as it was.
                                       copy.account = it->second;
                                       return mail::account_summary_json(it->second);
                                   },
                                   {sentences::store_locked, select_locked});
}

// A locked store is no error here: it gives the same answer as a store without an active account,
// "configured" false and "account" null. Only a lock that cannot be taken fails.
Result<Json> account_status(Call& c) {
    Json account;
    {
        // The inner block limits the guard's life, so the store lock is released before the answer
        // is put together.
        auto guard = QUILL_TRY(app::lock_area(*c.state.store, sentences::store_locked));
        if (*guard && (*guard)->data.account)
            account = mail::account_summary_json(*(*guard)->data.account);
    }
    Json out = Json::object();
    out["configured"] = !account.is_null();
    out["locked"] = false;
    out["account"] = std::move(account);
    return out;
}

// Reads nothing from the payload. The answer rests on require_unlocked_store alone, whose error is
// passed on as it is.
Result<Json> account_unlock(Call& c) {
    auto account = QUILL_TRY(app_store::require_unlocked_store(c.state));
    return mail::account_summary_json(account);
}

// The steps go from cheap to costly: the record's shape, the account rules, the servers, then the
// store. A failure at one step ends the command before the next.
Result<Json> account_connect(Call& c) {
    auto config = QUILL_TRY(typed_record<records::AccountConfig>(c.payload, "config"));
    QUILL_TRY(call_seam(c.services.validate_account, config));
    // The servers are asked before any lock is taken; nothing is stored yet.
    QUILL_TRY(call_seam(c.services.verify_account, config));
    // The record is given away here, so this has to stay the last use of config.
    return store_updates::store_save_account(c.state, std::move(config));
}

// ---- Preferences
// -----------------------------------------------------------------------------------

Result<Json> preferences_load(Call& c) {
    return call_seam(c.services.load_preferences, c.state);
}

Result<Json> preferences_save(Call& c) {
    // An absent member reaches the save function as null, so the refusal or acceptance of null is
    // decided there.
    const Json value = passed_value(c.payload, "preferences");
    return call_seam(c.services.save_preferences, c.state, value);
}

// Starts from an explicit object, so an empty map gives {} and not null.
Json shared_preferences_object(const std::map<std::string, Json>& preferences) {
    Json out = Json::object();
    for (const auto& [key, value] : preferences) out[key] = value;
    return out;
}

// One name serves reading and writing: without "patch" the stored preferences are returned, with
// it they are merged and the merged set is returned.
Result<Json> profile_preferences(Call& c) {
    const Json* patch_member = find_member(c.payload, "patch");
    if (!patch_member) {
        auto guard = QUILL_TRY(app::lock_area(*c.state.store, sentences::store_locked));
        if (!*guard) return fail("Bitte den App-Speicher entsperren.");
        return shared_preferences_object((*guard)->data.ui_preferences);
    }
    // The patch is read and checked before the store lock is taken.
    auto patch = records::read_json_object_map(Json(*patch_member));
    // A patch of the wrong shape gets this fixed sentence, while the error of the content check
    // below is passed on unchanged.
    if (!patch.ok()) return fail("Ungültige gemeinsame Einstellungen.");
    QUILL_TRY(call_seam(c.services.validate_shared_preferences, *patch));
    return app_store::update_store(
        c.state,
        [&](records::Data& copy) -> Result<Json> {
            // Merges key by key and removes none: stored {a: 1, b: 2} with the patch {b: 3}
            // becomes {a: 1, b: 3}. Only whole values are replaced; an object inside a value is
            // not merged.
            for (const auto& [key, value] : *patch)
                copy.ui_preferences.insert_or_assign(key, value);
            return shared_preferences_object(copy.ui_preferences);
        },
        {sentences::store_locked, "Bitte anmelden oder den App-Speicher entsperren."});
}

// ---- Mail, mail view, address book
// -----------------------------------------------------------------

// The road of a mail request once the account is on the state: "cached" from the local store
// without the mail-access lock, everything else under it; `busy` is the caller's sentence for an
// unusable lock.
Result<Json> run_mail_request(const AppState& state, const std::string& operation, Json inner,
                              const Services& services, std::string_view busy) {
    // Has to stay above the lock, so that stored mail can still be read while a slow server
    // operation holds it.
    if (operation == "cached") return call_seam(services.mail_store_query, state, inner);

    // One mail operation at a time for all accounts; released on every path by the guard.
    auto guard = QUILL_TRY(app::lock_area(*state.mail_lock, busy));
    if (operation == "send") {
        // Read afresh for every send, under the lock: a change counts from the next message.
        const Json preferences = QUILL_TRY(call_seam(services.load_preferences, state));
        const Json* sent_copy = find_member(preferences, "sentCopy");
        // A missing payload becomes an object so that the flag below can be set on it. Text,
        // numbers and arrays have no place for a member and are refused.
        if (inner.is_null()) inner = Json::object();
        if (!inner.is_object()) return fail("Ungültige Nachricht.");
        // Only a stored boolean false turns the copy off: absent, null or text such as "false" all
        // give true. The assignment replaces a value the page may have sent under this name, so
        // the preference decides.
        inner["storeSentCopy"] = !sent_copy || !sent_copy->is_boolean() || sent_copy->get<bool>();
    }
    // The guard is still held during this call, so the next mail operation waits until the server
    // work has ended.
    return call_seam(services.handle_mail_request, state, operation, std::move(inner));
}

// The payload has two levels: "operation" names the mail operation and the inner "payload" belongs
// to it. The inner one is null when absent, which run_mail_request accepts even for a send.
Result<Json> mail_request(Call& c) {
    const std::string operation = QUILL_TRY(required_text(c.payload, "operation"));
    Json inner = passed_value(c.payload, "payload");
    return run_mail_request(c.state, operation, std::move(inner), c.services, sentences::mail_busy);
}

// Hands over the whole payload, not an inner member as mail_request and addressbook do.
Result<Json> mail_view(Call& c) {
    return call_seam(c.services.parse_saved_view, c.state, c.payload);
}

Result<Json> addressbook(Call& c) {
    const std::string operation = QUILL_TRY(required_text(c.payload, "operation"));
    const Json inner = passed_value(c.payload, "payload");
    return call_seam(c.services.addressbook_operation, c.state, operation, inner);
}

// ---- Microsoft sign-in -------------------------------------------------------------------------

Result<Json> outlook_begin(Call& c) {
    // The record is read before the sign-in starts, so a malformed "config" begins nothing.
    auto login = QUILL_TRY(typed_record<records::Login>(c.payload, "config"));
    return call_seam(c.services.begin_outlook_login, c.state, std::move(login));
}

Result<Json> outlook_poll(Call& c) {
    const std::string login_id = QUILL_TRY(required_text(c.payload, "loginId"));
    // Without an app password a finished sign-in is stored only into an unlocked profile.
    const SecretString no_password;
    return call_seam(c.services.poll_outlook_login, c.state, login_id, no_password);
}

Result<Json> outlook_cancel(Call& c) {
    const std::string login_id = QUILL_TRY(required_text(c.payload, "loginId"));
    return call_seam(c.services.cancel_outlook_login, c.state, login_id);
}

// ---- Operations of later subsystems
// ------------------------------------------------------------------

Result<Json> calendar(Call& c) {
    // The operation name goes along because several rows share this handler, and the called
    // function tells them apart. The payload is moved out of the Call, so nothing may read it
    // afterwards. The four handlers below work the same way.
    return call_seam(c.services.calendar, c.state, c.operation, std::move(c.payload));
}
Result<Json> invitations(Call& c) {
    return call_seam(c.services.invitations, c.state, c.operation, std::move(c.payload));
}
Result<Json> assistant(Call& c) {
    return call_seam(c.services.assistant, c.state, c.operation, std::move(c.payload));
}
Result<Json> semantic_search(Call& c) {
    return call_seam(c.services.semantic_search, c.state, c.operation, std::move(c.payload));
}
Result<Json> knowledge_service(Call& c) {
    return call_seam(c.services.knowledge_service, c.state, c.operation, std::move(c.payload));
}

// ---- The table -------------------------------------------------------------------------------

struct Row {
    // A view of a string literal in the table, so it stays valid for the whole run.
    std::string_view name;
    Operation run;
};

// In byte order of the names, for the binary search.
constexpr std::array<Row, 34> rows{{
    {"account_connect", &account_connect},
    {"account_list", &account_list},
    {"account_select", &account_select},
    {"account_status", &account_status},
    {"account_unlock", &account_unlock},
    {"addressbook", &addressbook},
    {"ai_add_example", &assistant},
    {"ai_configure", &assistant},
    {"ai_managed_set", &assistant},
    {"ai_preferences", &assistant},
    {"ai_request", &assistant},
    {"ai_set_enabled", &assistant},
    {"ai_status", &assistant},
    {"calendar_import", &calendar},
    {"calendar_load", &calendar},
    {"calendar_occurrences", &calendar},
    {"calendar_preferences", &calendar},
    {"calendar_remote", &calendar},
    {"calendar_save", &calendar},
    {"invitation_action", &invitations},
    {"mail_request", &mail_request},
    {"mail_view", &mail_view},
    {"outlook_begin", &outlook_begin},
    {"outlook_cancel", &outlook_cancel},
    {"outlook_poll", &outlook_poll},
    {"preferences_load", &preferences_load},
    {"preferences_save", &preferences_save},
    {"profile_preferences", &profile_preferences},
    {"rn_action", &knowledge_service},
    {"rn_configure", &knowledge_service},
    {"rn_start", &knowledge_service},
    {"rn_status", &knowledge_service},
    {"rn_summaries", &knowledge_service},
    {"semantic_request", &semantic_search},
}};

// The search finds the first name that is not less than the one asked for, so equality must still
// be tested: "mail" lands on "mail_request" and gives nullptr. A name behind the last row gives
// the end, which is tested before it is read. A row out of order could be missed although it is in
// the table.
const Row* find_operation(std::string_view name) {
    auto it = std::lower_bound(rows.begin(), rows.end(), name,
                               [](const Row& row, std::string_view n) { return row.name < n; });
    return it != rows.end() && it->name == name ? &*it : nullptr;
}

}  // namespace

// The set is built once, on the first call, and C++ guards that step against threads arriving
// together. The reference stays valid until the program ends.
const Services& default_services() {
    // Each subsystem is wired here when it lands; until then its member stays empty.
    static const Services services = [] {
        Services s;
        s.validate_account = [](const records::AccountConfig& account) {
            return mail::validate_account_config(account);
        };
        s.verify_account = [](const records::AccountConfig& account) {
            return mail::verify_account(account);
        };
        s.load_preferences = [](const AppState& state) -> Result<Json> {
            // A failed load returns its error here, so only preferences that were really read are
            // turned into JSON.
            auto stored = QUILL_TRY(preferences::load_preferences(state.data_dir));
            return preferences::preferences_to_value(stored);
        };
        s.save_preferences = [](const AppState& state, const Json& value) {
            return preferences::save_preferences(state, value);
        };
        s.validate_shared_preferences = &shared_preferences::validate_shared_preferences;
        s.mail_store_query = &mail_store::mail_store_query;
        s.parse_saved_view = &mail_view::parse_saved_view;
        s.addressbook_operation = &addressbook::addressbook_operation;
        s.calendar = [](const AppState& state, std::string_view operation, Json payload) {
            return calendar_file::calendar_operation(state, operation, std::move(payload));
        };
        // The action's own payload is the member "payload" (null when absent); "accountId" beside
        // it has already set the request account.
        s.invitations = [](const AppState& state, std::string_view, Json payload) {
            // The operation name is left unused, because a single row of the table leads here.
            return invitation_actions::run_invitation_action(state,
                                                             passed_value(payload, "payload"));
        };
        s.assistant = [](const AppState& state, std::string_view operation, Json payload) {
            return ai_commands::assistant_operation(state, operation, std::move(payload));
        };
        s.handle_mail_request = [](const AppState& state, std::string_view operation,
                                   Json payload) {
            // A Microsoft account's access token is renewed first when it is about to expire.
            mail::RequestSeams seams;
            // Gets its state from the mail code when the account is needed, and captures nothing.
            // The seams object is local to this call, so it lives just until the request returns.
            seams.account = [](const AppState& s) {
                return outlook_auth::refresh_outlook_token(s);
            };
            return mail::handle_mail_request(state, operation, std::move(payload), seams);
        };
        s.begin_outlook_login = [](const AppState& state, records::Login login) {
            return outlook_auth::begin_outlook_login(state, login);
        };
        s.poll_outlook_login = [](const AppState& state, std::string_view id,
                                  const SecretString& password) {
            return outlook_auth::poll_outlook_login(state, id, password);
        };
        s.cancel_outlook_login = [](const AppState& state, std::string_view id) {
            return outlook_auth::cancel_outlook_login(state, id);
        };
        // Called once, while the set is built; what it returns is kept as the function for all
        // "rn_" rows.
        s.knowledge_service = ridgenote_commands::knowledge_operations();
        s.semantic_search = [](const AppState& state, std::string_view operation, Json payload) {
            return semantic_commands::semantic_operation(state, operation, std::move(payload));
        };
        return s;
    }();
    return services;
}

// The names are copied from the table, so the list cannot differ from what the router accepts. The
// 34 here and the one in the table must change together, because the loop counts over the table
// and writes into this array.
const std::array<std::string_view, 34>& operation_names() {
    static const std::array<std::string_view, 34> names = [] {
        std::array<std::string_view, 34> out;
        for (std::size_t i = 0; i < rows.size(); ++i) out[i] = rows[i].name;
        return out;
    }();
    return names;
}

// Runs one operation from start to end. A refused account is reported even when the name is
// unknown too, since the account comes first. The payload is taken by value, which lets handlers
// move parts of it away.
Result<Json> core_dispatch(const AppState& state, std::string_view operation, Json payload,
                           const Services& services) {
    std::optional<std::string> account_id;
    // An "accountId" that is not text is treated like an absent one, without an error. The member
    // stays in the payload, so handlers still see it.
    if (const Json* id = find_member(payload, "accountId"); id && id->is_string())
        account_id = id->get<std::string>();
    // The account is checked before the name is looked at.
    AppState prepared = QUILL_TRY(app::prepare_account_context(state, std::move(account_id)));
    const Row* row = find_operation(operation);
    if (!row) return fail("Diese Aktion ist in der WebApp nicht verfügbar.");
    // Holds references to the locals and parameters of this function, which all outlive the run
    // below.
    Call call{prepared, operation, payload, services};
    return row->run(call);
}

void register_core_commands(app::CommandBodies& bodies, const Services& services) {
    // The closure keeps its own copy of the services, so the set passed in may go away after
    // registration.
    bodies.app_request = [services](AppState state, app::AppRequestArgs args) -> app::Outcome {
        return core_dispatch(state, args.operation, std::move(args.payload), services);
    };
    // The direct way to the mail road: the account id comes as an argument of its own instead of
    // inside a payload, and an unusable lock is reported with a different sentence. The account is
    // prepared before the mail lock is asked for.
    bodies.mail_request = [services](AppState state, app::MailRequestArgs args) -> app::Outcome {
        AppState prepared =
            QUILL_TRY(app::prepare_account_context(state, std::move(args.account_id)));
        return run_mail_request(prepared, args.operation, std::move(args.payload), services,
                                "Mailzugriff ist gesperrt.");
    };
}

}  // namespace quill::operation_router
