/*
 * Takes ids of messages without a stored body, queues them by store and folder, and lets one
 * worker per store fetch them in batches, each batch over its own IMAP session. The store's entry
 * in the shared queue is also the sign that a worker is in charge: whoever creates it starts the
 * worker, and it is erased when the worker ends or gives up. The queue's mutex is held only to add
 * or take ids, not during server or database work. Writing a body takes the mail store's lock and
 * checks again that the account is still the worker's own.
 */
#include "mail/mail_prefetch.hpp"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "mail/mail.hpp"
#include "mail/mail_imap_steps.hpp"
#include "mail/mail_list.hpp"
#include "mail/mail_message.hpp"
#include "profile/app_store.hpp"
#include "store/mail_store.hpp"
#include "store/mail_store_internal.hpp"

namespace quill::mail {

namespace {

using nlohmann::json;
namespace store = mail_store;

// Ids taken from the queue per session, and so the most that one broken-off batch leaves
// unfetched.
constexpr std::size_t kBatch = 20;
// In bytes, compared with RFC822.SIZE. A message of exactly this size is still fetched.
constexpr std::uint64_t kLargest = 25'000'000;
// Gives 1 for a row without a body, 0 for one with a body, and no row at all for a message that is
// not stored.
constexpr const char* kBodyMissing =
    "SELECT body IS NULL FROM messages WHERE folder=?1 AND validity=?2 AND uid=?3";
// The last condition protects a body that was written while this one was being fetched: the update
// then matches no row and still succeeds.
constexpr const char* kBodyUpdate =
    "UPDATE messages SET body=?4 WHERE folder=?1 AND validity=?2 AND uid=?3 AND body IS NULL";

using FolderQueue = std::map<std::string, std::set<std::string>>;

// Store name to folder to ids. The innermost set drops ids that are listed twice. An entry whose
// folder map is empty still counts as a running worker.
struct Queue {
    std::mutex mutex;
    std::map<std::string, FolderQueue> stores;
};

// Never destroyed: a detached worker may still be on its way out when the program ends.
Queue& queue() {
    static Queue* q = new Queue;
    return *q;
}

// Discards the waiting ids of all the store's folders and frees the name, so that a later list can
// start a new worker.
void drop_store(const std::string& name) {
    std::lock_guard lock(queue().mutex);
    queue().stores.erase(name);
}

// Held by value, because the worker outlives the call that started it.
struct Worker {
    std::string store_name;
    app::AppState state;
    records::AccountConfig account;
    imap::ConnectSeams seams;
};

// False when the store is locked or another account is in place. The cache ids are compared, not
// the full records.
bool account_current(const Worker& w) {
    auto now = app_store::require_unlocked_store(w.state);
    return now && store::mail_cache_id(*now) == store::mail_cache_id(w.account);
}

// One body into its row, unless the row is gone or already has one.
bool store_body(const Worker& w, const std::string& folder, const json& message) {
    // Taken for one body at a time, so other users of the store get their turn between two
    // messages. The account is checked with the lock held, right before the write.
    auto guard = w.state.mail_store_lock->lock();
    if (!guard || !account_current(w)) return false;
    auto handle = store::open_mail_cache(w.state, true);
    if (!handle) return false;
    auto stored =
        store::with_mail_store(*handle, [&](store::Connection& connection) -> Result<void> {
            auto id = message.find("id");
            // A record without a usable id writes nothing but counts as success, so the batch goes
            // on with the next message.
            if (id == message.end() || !id->is_string()) return {};
            auto parsed = store::split_message_id(id->get_ref<const std::string&>());
            if (!parsed) return {};
            auto blob = QUILL_TRY(store::encrypt_store_value(
                *handle, store::value_label(folder, parsed->validity, parsed->uid, "body"),
                message));
            auto update = QUILL_TRY(connection.statements().prepare(kBodyUpdate));
            QUILL_TRY(update.bind(1, store::folder_key(folder)));
            QUILL_TRY(update.bind(2, static_cast<std::int64_t>(parsed->validity)));
            QUILL_TRY(update.bind(3, static_cast<std::int64_t>(parsed->uid)));
            QUILL_TRY(update.bind(4, std::span<const std::uint8_t>(blob)));
            return update.run();
        });
    return stored.ok();
}

// One batch over a fresh session; false when the store's whole queue is to be dropped.
bool run_batch(const Worker& w, const std::string& folder, const std::vector<std::string>& ids) {
    // Tested before connecting, so no session is opened for an account that was locked away or
    // replaced since the last batch.
    if (!account_current(w)) return false;
    auto session = connect_imap(w.account, w.seams);
    if (!session) return false;
    // EXAMINE selects the folder read-only, as nothing here changes it. Without a UIDVALIDITY the
    // queued ids could not be checked against the folder, so that ends the worker too.
    auto state = session->examine(folder);
    if (!state || !state->uidvalidity) {
        (void)session->logout();
        return false;
    }
    std::vector<std::uint32_t> uids;
    for (const auto& id : ids)
        if (auto uid = parse_message_id(id, *state->uidvalidity)) uids.push_back(*uid);
    // Ids refused for the folder's present validity were dropped above. Having none left is a
    // finished batch, not a failure, and the other folders are still served.
    if (uids.empty()) {
        (void)session->logout();
        return true;
    }
    // One command brings sizes and flags for the whole batch; the flags are used again for the
    // records below.
    auto sizes = session->uid_fetch(imap::uid_set(uids), "(UID RFC822.SIZE FLAGS)");
    if (!sizes) {
        (void)session->logout();
        return false;
    }
    for (std::uint32_t uid : uids) {
        const imap::FetchData* info = nullptr;
        for (const auto& d : *sizes)
            if (d.uid == uid) info = &d;
        // Skipped messages keep their row without a body, and the batch continues.
        if (!info || !info->size || *info->size > kLargest || info->has_flag("\\Deleted")) continue;
        auto fetched = session->uid_fetch(std::to_string(uid), "(UID BODY.PEEK[])");
        if (!fetched) {
            (void)session->logout();
            return false;
        }
        const imap::FetchBody* body = nullptr;
        for (const auto& d : *fetched)
            if (d.uid == uid)
                if (const auto* b = d.body(""); b && b->data) body = b;
        if (!body) continue;
        auto message = message_to_json(*body->data, message_id_text(*state->uidvalidity, uid),
                                       folder, info->has_flag("\\Seen"),
                                       info->has_flag("\\Flagged"), MessageForm::full);
        if (!message) continue;
        if (!store_body(w, folder, *message)) break;  // the rest of this batch is abandoned
    }
    (void)session->logout();
    // Also reached after a body could not be stored. The worker then goes on with the next batch,
    // whose account check ends it if the account has changed.
    return true;
}

// Ids leave the queue under the mutex, but the batch runs without it, so lists can add more ids
// meanwhile and the next round picks them up.
void prefetch_bodies(Worker w) {
    for (;;) {
        std::string folder;
        std::vector<std::string> ids;
        {
            std::lock_guard lock(queue().mutex);
            auto entry = queue().stores.find(w.store_name);
            if (entry == queue().stores.end()) return;
            if (entry->second.empty()) {
                // Ending and removing the entry are one step, so a new list starts a new worker.
                queue().stores.erase(entry);
                return;
            }
            auto first = entry->second.begin();
            folder = first->first;
            auto& set = first->second;
            // 45 waiting ids leave in rounds of 20, 20 and 5. The set is ordered as text, so
            // "7:10" goes before "7:9".
            while (!set.empty() && ids.size() < kBatch) {
                ids.push_back(*set.begin());
                set.erase(set.begin());
            }
            // Only the folder is erased, and `set` must not be used after this. The store's entry
            // stays, even when empty, so no second worker starts while this batch runs.
            if (set.empty()) entry->second.erase(first);
        }
        if (!run_batch(w, folder, ids)) return drop_store(w.store_name);
    }
}

// The ids whose row is stored without a body; any query error queues nothing.
Result<void> keep_missing_bodies(store::Connection& connection, const std::string& folder,
                                 const std::vector<std::string>& ids,
                                 std::vector<std::string>& kept) {
    auto query = QUILL_TRY(connection.statements().prepare(kBodyMissing));
    const std::string key = store::folder_key(folder);
    for (const auto& id : ids) {
        auto parsed = store::split_message_id(id);
        if (!parsed) continue;
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        query.reset();
        QUILL_TRY(query.bind(1, key));
        QUILL_TRY(query.bind(2, std::int64_t{parsed->validity}));
        QUILL_TRY(query.bind(3, std::int64_t{parsed->uid}));
        if (QUILL_TRY(query.step()) && query.column_int(0) == 1) kept.push_back(id);
    }
    return {};
}

}  // namespace

void queue_body_prefetch(const app::AppState& state, const records::AccountConfig& account,
                         const json& folder_value, const json& messages,
                         const imap::ConnectSeams& seams, const WorkerStart& start_worker) {
    if (!messages.is_array()) return;
    const std::string folder = folder_value.is_string() ? folder_value.get<std::string>() : "";
    std::vector<std::string> ids;
    for (const auto& m : messages)
        if (m.is_object() && m.contains("id") && m["id"].is_string())
            ids.push_back(m["id"].get<std::string>());
    if (ids.empty()) return;

    std::string store_name;
    std::vector<std::string> kept;
    {
        // The lock covers only the look-up and is released at the end of this block, before a
        // worker that needs the same lock can be started.
        auto guard = state.mail_store_lock->lock();
        if (!guard) return;
        auto handle = store::open_mail_cache(state, true);
        if (!handle) return;
        store_name = handle->name;
        auto checked = store::with_mail_store(*handle, [&](store::Connection& connection) {
            // The step can run a second time on a rebuilt store, and ids from the first run must
            // not remain.
            kept.clear();
            return keep_missing_bodies(connection, folder, ids, kept);
        });
        if (!checked) return;
    }
    queue_missing_bodies(state, account, store_name, folder, kept, seams, start_worker);
}

void queue_missing_bodies(const app::AppState& state, const records::AccountConfig& account,
                          const std::string& store_name, const std::string& folder,
                          const std::vector<std::string>& kept, const imap::ConnectSeams& seams,
                          const WorkerStart& start_worker) {
    if (kept.empty()) return;

    bool start = false;
    {
        std::lock_guard lock(queue().mutex);
        // Asked before the next line, because operator[] creates the entry. Both happen under one
        // lock, so of two simultaneous callers only one sees the store missing and starts a
        // worker.
        start = !queue().stores.contains(store_name);
        auto& set = queue().stores[store_name][folder];
        set.insert(kept.begin(), kept.end());
    }
    if (!start) return;
    if (start_worker) {
        start_worker([w = Worker{store_name, state, account, seams}] { prefetch_bodies(w); });
        return;
    }
    try {
        std::thread(prefetch_bodies, Worker{store_name, state, account, seams}).detach();
    } catch (const std::system_error&) {
        drop_store(store_name);  // no worker: the next list tries again
    }
}

// True from the moment ids are queued, which can be shortly before the thread itself runs.
bool prefetch_running(const std::string& store_name) {
    std::lock_guard lock(queue().mutex);
    return queue().stores.contains(store_name);
}

}  // namespace quill::mail
