// The read side of the store: the operation "cached" and the preview look-up of listings.
#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "platform/runtime/parallel.hpp"
#include "store/mail_store.hpp"
#include "store/mail_store_internal.hpp"

namespace quill::mail_store {

namespace {

// Answers read requests from the local database, where previews, messages and attachments lie
// encrypted. query_store picks a reader by the payload's kind, and lookup_previews fetches the
// previews of given uids. Rows are found by hashed folder key, validity and uid, while decryption
// needs a label built from the plain folder name and the same numbers. Except in lookup_previews,
// which leaves out uids without a row, a null Json means that nothing usable is stored. An error
// means a malformed request or a failed read or decryption.
constexpr std::uint64_t default_limit = 100;
constexpr std::uint64_t max_limit = 10'000;
// One above the largest 32-bit uid, so that "uid<?3" lets even 4294967295 through when there is no
// cursor.
constexpr std::int64_t all_uids = std::int64_t{1} << 32;

// With ?4 bound to 0 the first half of the OR holds for every row, so one statement serves both
// the full and the unread listing. The descending order is what lets the last uid of a page act as
// the bound of the next.
constexpr const char* list_select =
    "SELECT uid,preview,is_read,starred FROM messages WHERE folder=?1 AND validity=?2 AND uid<?3 "
    "AND (?4=0 OR is_read=0) ORDER BY uid DESC";
constexpr const char* count_select =
    "SELECT total_rows FROM folder_counts WHERE folder=?1 AND validity=?2";
constexpr const char* unread_count_select =
    "SELECT unread_rows FROM folder_counts WHERE folder=?1 AND validity=?2";
// A row may hold a preview without a body; the last condition makes such a message count as not
// stored.
constexpr const char* body_select =
    "SELECT body,is_read,starred,saved_at FROM messages WHERE folder=?1 AND validity=?2 AND "
    "uid=?3 AND body IS NOT NULL";
constexpr const char* attachment_select =
    "SELECT value FROM attachments WHERE folder=?1 AND validity=?2 AND uid=?3 AND part=?4";
constexpr const char* preview_select =
    "SELECT preview,is_read,starred FROM messages WHERE folder=?1 AND validity=?2 AND uid=?3";

Error bad_id() {
    return fail(std::string(sentences::bad_message_id));
}

// Stored values carry false flags; the columns hold the real ones.
void set_flags(Json& value, std::int64_t read, std::int64_t starred) {
    // Assigning by key needs an object, so a stored value of another type passes through
    // unchanged.
    if (!value.is_object()) return;
    value["read"] = read != 0;
    value["starred"] = starred != 0;
}

// Fills ?1 to ?3, which mean folder key, validity and uid in each statement it is used with. Both
// numbers are widened to 64 bits so that values above 2147483647 stay positive.
Result<void> bind_row(Statement& statement, std::string_view key, std::uint32_t validity,
                      std::uint32_t uid) {
    QUILL_TRY(statement.bind(1, key));
    QUILL_TRY(statement.bind(2, static_cast<std::int64_t>(validity)));
    return statement.bind(3, static_cast<std::int64_t>(uid));
}

// A missing id and a malformed one both give nullopt, so callers report them alike.
std::optional<MessageId> payload_id(const Json& payload) {
    const std::string* id = text_member(payload, "id");
    return id ? split_message_id(*id) : std::nullopt;
}

// How many previews one page holds.
std::uint64_t page_limit(const Json& payload) {
    auto limit = non_negative_integer(find_member(payload, "limit"));
    if (!limit) return default_limit;
    // A limit of 0 becomes 1 and 50000 becomes 10000, while a negative or non-integer one has
    // already taken the default. At least one row per page is needed, because the next cursor is
    // taken from the last message.
    return std::clamp<std::uint64_t>(*limit, 1, max_limit);
}

Result<Json> cached_list(Connection& connection, const MailStore& store, const Json& payload) {
    const std::string folder = folder_of(payload);
    auto folder_meta = QUILL_TRY(meta_get(connection, store, "folder:" + folder));
    if (!folder_meta) return Json();  // never listed online

    // Metadata without a usable validity counts as 0. The cursor, the search selection and the
    // rows are all matched against this number.
    std::uint32_t validity = 0;
    if (auto v = non_negative_integer(find_member(*folder_meta, "validity")))
        validity = static_cast<std::uint32_t>(*v);

    std::int64_t bound = all_uids;
    if (const std::string* cursor = text_member(payload, "cursor")) {
        auto id = split_message_id(*cursor);
        if (!id) return bad_id();
        // Uids are kept per validity, so a cursor from another one marks no place in these rows.
        if (id->validity != validity) return Json();
        // The bound is exclusive: cursor "7:120" lists uids from 119 downwards and does not repeat
        // message 120.
        bound = id->uid;
    }
    const std::uint64_t limit = page_limit(payload);
    const bool unread_only = [&] {
        const Json* flag = find_member(payload, "unreadOnly");
        return flag && flag->is_boolean() && flag->get<bool>();
    }();

    // A search answers only from the hits the server named for this query.
    std::optional<Json> selection;
    std::set<std::uint64_t> admitted;
    // A query of white space alone is treated as a plain listing.
    if (!trimmed_query(payload).empty()) {
        selection = QUILL_TRY(meta_get(connection, store, selection_meta_key(payload)));
        if (!selection) return Json();
        auto selection_validity = non_negative_integer(find_member(*selection, "validity"));
        if (!selection_validity || *selection_validity != validity) return Json();
        if (const Json* ids = find_member(*selection, "ids"); ids && ids->is_array())
            for (const Json& uid : *ids)
                if (auto v = non_negative_integer(&uid)) admitted.insert(*v);
    }

    const std::string key = folder_key(folder);
    Json messages = Json::array();
    bool more = false;
    {
        Statement list = QUILL_TRY(connection.statements().prepare(list_select));
        QUILL_TRY(bind_row(list, key, validity, 0));
        // Replaces the 0 that bind_row put into ?3. The bound can be 4294967296, which does not
        // fit that helper's 32-bit uid, so this call has to come second.
        QUILL_TRY(list.bind(3, bound));
        QUILL_TRY(list.bind(4, std::int64_t{unread_only ? 1 : 0}));
        while (QUILL_TRY(list.step())) {
            const auto uid = static_cast<std::uint64_t>(list.column_int(0));
            // Tests the selection itself and not whether the set is empty: a search with no hits
            // must list nothing, not the whole folder.
            if (selection && !admitted.contains(uid)) continue;
            // Checked only once a further admissible row has turned up. With limit 2 and uids 9, 7
            // and 4, the row of 4 sets the flag; with just 9 and 7 the loop ends and it stays
            // false.
            if (messages.size() == limit) {
                more = true;
                break;
            }
            // One preview that cannot be opened fails the whole listing.
            Json preview = QUILL_TRY(decrypt_store_value(
                store, value_label(folder, validity, static_cast<std::uint32_t>(uid), "preview"),
                list.column_blob(1)));
            set_flags(preview, list.column_int(2), list.column_int(3));
            messages.push_back(std::move(preview));
        }
    }

    // Counts the stored rows of the whole folder, regardless of cursor and selection; without a
    // row in folder_counts it stays 0.
    std::uint64_t count = 0;
    {
        Statement counter = QUILL_TRY(
            connection.statements().prepare(unread_only ? unread_count_select : count_select));
        QUILL_TRY(counter.bind(1, std::string_view(key)));
        QUILL_TRY(counter.bind(2, static_cast<std::int64_t>(validity)));
        if (QUILL_TRY(counter.step())) count = static_cast<std::uint64_t>(counter.column_int(0));
    }

    // A search prefers the total saved with its selection, and an unread listing keeps the local
    // count. A plain listing takes the larger number: a saved total of 5000 with 300 stored rows
    // gives 5000, a saved 290 gives 300.
    std::uint64_t total = count;
    if (selection) {
        if (auto t = non_negative_integer(find_member(*selection, "total"))) total = *t;
    } else if (!unread_only) {
        if (auto t = non_negative_integer(find_member(*folder_meta, "total")))
            total = std::max(*t, count);
    }

    Json next;
    // A total above the local count keeps the cursor alive after the stored rows run out, as with
    // 5000 against 300. The id must be copied here, before the messages are moved into the answer.
    if (!messages.empty() && (more || total > count)) {
        if (const Json* id = find_member(messages.back(), "id")) next = *id;
    }

    const Json* saved_at = find_member(*folder_meta, "savedAt");
    return Json{{"value",
                 {{"messages", std::move(messages)},
                  {"total", total},
                  {"next", std::move(next)},
                  {"validity", validity},
                  {"completeLoaded", true}}},
                {"savedAt", saved_at ? *saved_at : Json()}};
}

// The "get" answer: the stored full message with the row's flags.
Result<Json> cached_message_json(Connection& connection, const MailStore& store,
                                 const Json& payload) {
    auto id = payload_id(payload);
    if (!id) return bad_id();
    const std::string folder = folder_of(payload);
    Statement select = QUILL_TRY(connection.statements().prepare(body_select));
    QUILL_TRY(bind_row(select, folder_key(folder), id->validity, id->uid));
    if (!QUILL_TRY(select.step())) return Json();
    Json message = QUILL_TRY(decrypt_store_value(
        store, value_label(folder, id->validity, id->uid, "body"), select.column_blob(0)));
    set_flags(message, select.column_int(1), select.column_int(2));
    return Json{{"value", std::move(message)}, {"savedAt", select.column_int(3)}};
}

// The "attachment" answer; attachments keep no time, so "savedAt" is now.
Result<Json> cached_attachment_json(Connection& connection, const MailStore& store,
                                    const Json& payload) {
    auto id = payload_id(payload);
    if (!id) return bad_id();
    auto index = non_negative_integer(find_member(payload, "index"));
    // The part column is bound as a signed 64-bit number, so a larger index would turn negative in
    // the cast below.
    if (!index || *index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(std::string(sentences::bad_attachment));
    const std::string folder = folder_of(payload);
    Statement select = QUILL_TRY(connection.statements().prepare(attachment_select));
    QUILL_TRY(bind_row(select, folder_key(folder), id->validity, id->uid));
    QUILL_TRY(select.bind(4, static_cast<std::int64_t>(*index)));
    if (!QUILL_TRY(select.step())) return Json();
    // For folder "INBOX", validity 7, uid 42 and index 2 the label is "INBOX:7:42:attachment:2".
    // It must equal the label used for sealing, or the value does not open.
    Json answer = QUILL_TRY(decrypt_store_value(
        store, value_label(folder, id->validity, id->uid, "attachment:" + std::to_string(*index)),
        select.column_blob(0)));
    return Json{{"value", std::move(answer)}, {"savedAt", unix_now()}};
}

}  // namespace

bool is_query_kind(const Json& payload) {
    const std::string* kind = text_member(payload, "kind");
    return kind &&
           (*kind == "folders" || *kind == "list" || *kind == "get" || *kind == "attachment");
}

Result<Json> query_store(Connection& connection, const MailStore& store, const Json& payload) {
    // After this check the kind is a text and one of four, which the dereference below and the
    // final fall-through to attachments rely on. A new kind needs a change in is_query_kind and a
    // branch here.
    if (!is_query_kind(payload)) return fail(std::string(sentences::bad_access));
    const std::string& kind = *text_member(payload, "kind");
    if (kind == "folders") {
        auto folders = QUILL_TRY(meta_get(connection, store, "folders"));
        return folders ? std::move(*folders) : Json();
    }
    if (kind == "list") return cached_list(connection, store, payload);
    if (kind == "get") return cached_message_json(connection, store, payload);
    return cached_attachment_json(connection, store, payload);
}

// Works in three steps: copy the encrypted rows out of the database, decrypt them in parallel,
// then build the object in row order. A repeated uid is opened twice but ends under one key.
Result<Json> lookup_previews(Connection& connection, const MailStore& store,
                             std::string_view folder, std::uint32_t validity,
                             std::span<const std::uint32_t> uids) {
    // Owns its bytes, so the decryption touches neither the connection nor the statement. The
    // preview stays empty until its row has been opened.
    struct Row {
        std::uint32_t uid;
        std::vector<std::uint8_t> blob;
        std::int64_t read, starred;
        std::optional<Result<Json>> preview;
    };
    std::vector<Row> rows;
    const std::string key = folder_key(folder);
    {
        // One read transaction for the page instead of one for each row.
        std::optional<Transaction> reading;
        // Autocommit is off when the caller already has a transaction open, and SQLite does not
        // allow a second BEGIN inside it.
        if (sqlite3_get_autocommit(connection.handle()))
            reading.emplace(QUILL_TRY(Transaction::begin(connection)));
        Statement select = QUILL_TRY(connection.statements().prepare(preview_select));
        for (std::uint32_t uid : uids) {
            // SQLite refuses new parameters on a statement that has been stepped and not reset.
            select.reset();
            QUILL_TRY(bind_row(select, key, validity, uid));
            if (!QUILL_TRY(select.step())) continue;
            auto blob = select.column_blob(0);
            // The column's bytes are valid only until the statement is stepped or reset, hence the
            // copy.
            rows.push_back(Row{uid, std::vector<std::uint8_t>(blob.begin(), blob.end()),
                               select.column_int(1), select.column_int(2), std::nullopt});
        }
    }
    // A page of a refresh is up to a thousand previews: they are opened on several cores.
    const auto open = [&](std::size_t i) {
        // Each call writes to its own row only, and the vector no longer grows, so the calls need
        // no lock.
        Row& row = rows[i];
        row.preview =
            decrypt_store_value(store, value_label(folder, validity, row.uid, "preview"), row.blob);
    };
    constexpr std::size_t worth_helpers = 64;
    platform::runtime::run_in_parallel(
        rows.size(), rows.size() >= worth_helpers ? platform::runtime::burst_helpers() : 0, open);
    Json found = Json::object();
    for (Row& row : rows) {
        // Relies on every row having been opened by now. The first one that failed ends the
        // look-up with its error.
        Json preview = QUILL_TRY(std::move(*row.preview));
        set_flags(preview, row.read, row.starred);
        found[std::to_string(validity) + ":" + std::to_string(row.uid)] = std::move(preview);
    }
    return found;
}

}  // namespace quill::mail_store
