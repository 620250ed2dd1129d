/*
 * Answers a mail request from the local store or the server and writes server results back. "get"
 * and "attachment" look in the store first; a stored message without its HTML member is kept as a
 * fallback for when the account or the server fails. Server work runs without the store's lock, so
 * the store step afterwards checks that the account is still the same one. A stored list then
 * hands its rows without a body to the background prefetch. A failing store step does not fail the
 * request; a list only gains a warning.
 */
#include "mail/mail_request.hpp"

#include <optional>
#include <string>
#include <vector>

#include "mail/contacts.hpp"
#include "mail/mail.hpp"
#include "mail/mail_list.hpp"
#include "mail/mail_prefetch.hpp"
#include "profile/app_store.hpp"
#include "profile/mail_accounts.hpp"
#include "store/mail_store.hpp"

namespace quill::mail {

namespace {

using nlohmann::json;

constexpr const char* kStoreBusy = "Mailablage beschäftigt.";
constexpr const char* kStoreFailed =
    "Die lokale Mailablage konnte nicht gelesen oder gespeichert werden.";
constexpr const char* kNotStoredYet = "Neue Nachrichten sind noch nicht offline gespeichert.";

// Results of other operations, such as "thread", "contacts" or "send", are returned without
// touching the store.
bool stores_result(std::string_view operation) {
    return operation == "list" || operation == "move" || operation == "folders" ||
           operation == "get" || operation == "flags" || operation == "attachment";
}

// The stored item of a "get" or "attachment", or nothing; look-up errors are never shown.
std::optional<json> offline_value(const app::AppState& state, std::string_view operation,
                                  const json& payload) {
    // Works on a copy, so the member added here does not end up in the payload later sent on to
    // the server work.
    json query = payload.is_object() ? payload : json::object();
    query["kind"] = std::string(operation);
    auto answer = mail_store::mail_store_query(state, query);
    if (!answer || answer->is_null()) return std::nullopt;
    // An answer without "value" comes back as a JSON null, which the caller can tell apart from
    // nothing found.
    auto it = answer->find("value");
    return it == answer->end() ? json() : *it;
}

Result<json> server_work(const app::AppState& state, std::string_view operation,
                         const json& payload, const records::AccountConfig& account,
                         const std::filesystem::path& mail_dir, const RequestSeams& seams) {
    // The query is checked before connecting, so a bad one costs no session.
    if (operation == "contacts") {
        const json* query =
            payload.is_object() && payload.contains("query") ? &payload.at("query") : nullptr;
        if (!query || !query->is_string()) return fail("Das Feld query fehlt.");
        QUILL_TRY(contacts::validate_contact_query(query->get_ref<const std::string&>()));
    }
    if (operation == "send" || operation == "draft")
        return send_message(account, operation, payload, mail_dir, seams.mail);
    // A refresh's stored previews are looked up while the session is opened.
    std::optional<PageLookup> early;
    // Stays empty for other operations, which then pass a null pointer on. The preview source
    // refers to `state` and `payload`, and both outlive this call.
    if (operation == "list") early.emplace(payload, store_previews(state, payload));
    auto session = QUILL_TRY(connect_imap(account, seams.mail.imap));
    auto result = mail_operation_cached(operation, session, payload, account, state,
                                        early ? &*early : nullptr);
    (void)session.logout();
    return result;
}

// What a list's store step leaves for the body prefetch: the store and its rows without a body.
struct Unfetched {
    // Set only after the commit. An empty name therefore tells handle_mail_request that nothing
    // was written and nothing is to be prefetched.
    std::string store_name;
    std::vector<std::string> ids;
};

// Writes the result into the account's store in one transaction. Writes nothing when the
// request's account was edited or replaced while the request ran.
Result<void> store_step(const app::AppState& state, std::string_view operation, const json& payload,
                        const json& result, const records::AccountConfig& used,
                        Unfetched& unfetched) {
    // Held until the function returns, so the account check, the opening and the transaction are
    // one step for others who take this lock.
    auto guard = state.mail_store_lock->lock();
    if (!guard) return fail(kStoreBusy);
    const auto now = QUILL_TRY(app_store::require_unlocked_store(state));
    // Counts as success, so a list does not get the warning about messages not being stored.
    if (mail_store::mail_cache_id(now) != mail_store::mail_cache_id(used)) return {};
    auto store = QUILL_TRY(mail_store::open_mail_cache(state, true));
    // A damaged store is rebuilt and the result goes into the fresh one.
    return mail_store::with_mail_store(
        store, [&](mail_store::Connection& connection) -> Result<void> {
            auto transaction = mail_store::Transaction::begin(connection);
            if (!transaction) return fail(kStoreFailed);
            // A first run on a damaged store may have left ids here that do not belong to the
            // fresh one.
            unfetched.ids.clear();
            if (auto stored = mail_store::store_mail_result(*transaction, store, operation, payload,
                                                            result, &unfetched.ids);
                !stored) {
                // Undoes the parts already written, so the store holds either the whole result or
                // none of it.
                transaction->rollback();
                return stored;
            }
            if (!transaction->commit()) return fail(kStoreFailed);
            unfetched.store_name = store.name;
            return {};
        });
}

}  // namespace

Result<json> handle_mail_request(const app::AppState& state, std::string_view operation,
                                 json payload, const RequestSeams& seams) {
    std::optional<json> fallback;
    if (operation == "get" || operation == "attachment") {
        if (auto stored = offline_value(state, operation, payload)) {
            if (operation == "attachment") return *stored;
            // Only the presence of the member counts, so a null there also makes the record
            // complete. Without it the server is asked, and the stored record serves if that
            // fails.
            if (stored->is_object() && stored->contains("bodyHtml")) return *stored;
            fallback = std::move(*stored);
        }
    }

    auto account = seams.account ? seams.account(state) : app_store::require_unlocked_store(state);
    if (!account) {
        if (fallback) return *fallback;
        return fail(account.error());
    }

    // Only sending keeps files there; its failure is answered without the stored body.
    const auto mail_dir = QUILL_TRY(account_mail_dir(state));
    auto result = server_work(state, operation, payload, *account, mail_dir, seams);
    if (!result) {
        if (fallback) return *fallback;
        return result;
    }
    // From here on the server's answer is settled; what follows can add a warning to it but not
    // turn it into an error.
    if (!stores_result(operation)) return result;

    Unfetched unfetched;
    auto stored = store_step(state, operation, payload, *result, *account, unfetched);
    if (stored && operation == "list" && !unfetched.store_name.empty()) {
        const json* folder =
            payload.is_object() && payload.contains("folder") ? &payload["folder"] : nullptr;
        queue_missing_bodies(state, *account, unfetched.store_name,
                             folder && folder->is_string() ? folder->get<std::string>() : "",
                             unfetched.ids, seams.mail.imap, seams.prefetch);
    }
    if (result->is_object()) {
        // Removed after the store step, which is still given the result with this member, and
        // before the caller sees it.
        result->erase("_sync");
        if (!stored && operation == "list")
            (*result)["warning"] = stored.error() + " " + kNotStoredYet;
    }
    return result;
}

}  // namespace quill::mail
