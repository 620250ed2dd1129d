// Storing the answers of mail operations inside the caller's transaction.
#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/runtime/parallel.hpp"
#include "store/mail_store.hpp"
#include "store/mail_store_internal.hpp"

namespace quill::mail_store {

namespace {

// Counted in characters, not bytes: 250 characters of four bytes each give a preview body of 1,000
// bytes.
constexpr std::size_t preview_characters = 250;

// The statements below share one numbering: ?1 is the folder key, ?2 the validity and, where a
// single row is meant, ?3 the uid. bind_row relies on that order, so a new row statement has to
// keep it and start its own values at ?4.
constexpr const char* delete_other_validity =
    "DELETE FROM messages WHERE folder=?1 AND validity<>?2";
constexpr const char* select_uids = "SELECT uid FROM messages WHERE folder=?1 AND validity=?2";
constexpr const char* update_read =
    "UPDATE messages SET is_read=?4 WHERE folder=?1 AND validity=?2 AND uid=?3";
constexpr const char* update_starred =
    "UPDATE messages SET starred=?4 WHERE folder=?1 AND validity=?2 AND uid=?3";
constexpr const char* delete_message =
    "DELETE FROM messages WHERE folder=?1 AND validity=?2 AND uid=?3";
// Inserting from a SELECT with WHERE EXISTS ties an attachment to a stored message: without that
// message row the SELECT yields nothing and nothing is written. SQLite also needs the WHERE clause
// here, because an ON CONFLICT directly after a plain SELECT source can be parsed as a join
// condition.
constexpr const char* attachment_upsert =
    "INSERT INTO attachments SELECT ?1,?2,?3,?4,?5 WHERE EXISTS (SELECT 1 FROM messages WHERE "
    "folder=?1 AND validity=?2 AND uid=?3) ON CONFLICT(folder,validity,uid,part) DO UPDATE SET "
    "value=excluded.value";
// The body column is only tested for NULL, so the sealed body is not handed over just to learn
// whether it exists. upsert_row reads these four columns by position.
constexpr const char* select_row =
    "SELECT preview,body IS NOT NULL,is_read,starred FROM messages WHERE folder=?1 AND "
    "validity=?2 AND uid=?3";
// The VALUES list is positional: folder, validity, uid, preview, body, is_read, starred, saved_at.
// COALESCE keeps the stored body when the new one is NULL, so a listing that brings only previews
// does not erase a body fetched earlier.
constexpr const char* message_upsert =
    "INSERT INTO messages VALUES (?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(folder,validity,uid) DO "
    "UPDATE SET preview=excluded.preview, body=COALESCE(excluded.body,messages.body), "
    "is_read=excluded.is_read, starred=excluded.starred, saved_at=excluded.saved_at";

// The first `count` Unicode characters of a UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A UTF-8 continuation byte has the top bits 10; any other byte starts a character. The
        // cut is made at the start of character count + 1, never inside one: for "aéb" and a count
        // of 2 the third start is at byte 3, so the result is the three bytes of "aé".
        bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts && seen++ == count) return text.substr(0, i);
    }
    return text;
}

bool flag_of(const Json& message, std::string_view key) {
    return is_true(message, key);
}

// No value means that the member is missing or not a boolean, which differs from false:
// store_flags leaves such a flag as it is stored.
std::optional<bool> boolean_member(const Json& value, std::string_view key) {
    const Json* found = find_member(value, key);
    if (!found || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

// The valid ids of an "ids" array; others are skipped.
std::vector<MessageId> valid_ids(const Json& payload) {
    std::vector<MessageId> out;
    const Json* ids = find_member(payload, "ids");
    // A missing or malformed list counts as an empty one, so the callers' loops do nothing and the
    // operation still succeeds.
    if (!ids || !ids->is_array()) return out;
    for (const Json& id : *ids)
        if (id.is_string())
            if (auto parsed = split_message_id(id.get_ref<const std::string&>()))
                out.push_back(*parsed);
    return out;
}

// A message's preview and its sealed value, made before the row is looked at.
struct SealedPreview {
    SealedPreview(Json made, Result<std::vector<std::uint8_t>> sealed)
        : preview(std::move(made)), blob(std::move(sealed)) {}
    Json preview;
    // Kept as a Result because the sealing runs inside a parallel task that cannot return an error
    // itself. upsert_row unwraps it, so a failed encryption surfaces there, and only if the new
    // preview has to be written.
    Result<std::vector<std::uint8_t>> blob;
};

// Whether the row of message `id` holds a body afterwards.
// `preview_known`: the message's preview is the stored row's own, so only its flags are compared.
// `sealed`: the message's preview made and sealed beforehand, or null to make it here.
Result<bool> upsert_row(Transaction& transaction, const MailStore& store, ValueSealer& sealer,
                        std::string_view folder, const std::string& key, MessageId id,
                        const Json& message, bool with_body, bool preview_known = false,
                        SealedPreview* sealed = nullptr);

// Fills ?1 to ?3 for one message row; the caller binds whatever follows from 4 on.
Result<void> bind_row(Statement& statement, const std::string& key, MessageId id) {
    QUILL_TRY(statement.bind(1, std::string_view(key)));
    QUILL_TRY(statement.bind(2, static_cast<std::int64_t>(id.validity)));
    return statement.bind(3, static_cast<std::int64_t>(id.uid));
}

// `sql` must be one of the two flag updates, which take the new value as ?4. A message that is not
// stored matches no row, so nothing is created for it.
Result<void> set_flag(Connection& connection, const char* sql, const std::string& key, MessageId id,
                      bool value) {
    Statement update = QUILL_TRY(connection.statements().prepare(sql));
    QUILL_TRY(bind_row(update, key, id));
    QUILL_TRY(update.bind(4, std::int64_t{value ? 1 : 0}));
    return update.run();
}

Result<void> store_flags(Connection& connection, const Json& payload) {
    const std::string key = folder_key(folder_of(payload));
    auto read = boolean_member(payload, "read");
    auto starred = boolean_member(payload, "starred");
    // The two flags are independent: a payload with only "read" runs one update per message and
    // leaves the starred column untouched.
    for (MessageId id : valid_ids(payload)) {
        if (read) QUILL_TRY(set_flag(connection, update_read, key, id, *read));
        if (starred) QUILL_TRY(set_flag(connection, update_starred, key, id, *starred));
    }
    return {};
}

// Only the payload's own folder is changed: the moved messages lose their rows there, and no row
// is made for a destination.
Result<void> store_move(Connection& connection, const Json& payload) {
    const std::string key = folder_key(folder_of(payload));
    for (MessageId id : valid_ids(payload)) {
        Statement remove = QUILL_TRY(connection.statements().prepare(delete_message));
        QUILL_TRY(bind_row(remove, key, id));
        QUILL_TRY(remove.run());
    }
    return {};
}

Result<void> store_attachment(Connection& connection, const MailStore& store, const Json& payload,
                              const Json& result) {
    const std::string* id_text = text_member(payload, "id");
    auto id = id_text ? split_message_id(*id_text) : std::nullopt;
    if (!id) return fail(std::string(sentences::bad_message_id));
    auto index = non_negative_integer(find_member(payload, "index"));
    // The part number is stored as a signed 64-bit integer, so 9,223,372,036,854,775,808 and above
    // are refused here; the cast further down would make them negative.
    if (!index || *index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(std::string(sentences::bad_attachment));

    const std::string folder = folder_of(payload);
    // The label takes the plain folder name, while the row is addressed by folder_key(folder). The
    // index is part of the label, as in "attachment:2", so each attachment of a message is sealed
    // under its own label and reading must build the same one.
    auto blob = QUILL_TRY(encrypt_store_value(
        store, value_label(folder, id->validity, id->uid, "attachment:" + std::to_string(*index)),
        result));
    Statement upsert = QUILL_TRY(connection.statements().prepare(attachment_upsert));
    QUILL_TRY(bind_row(upsert, folder_key(folder), *id));
    QUILL_TRY(upsert.bind(4, static_cast<std::int64_t>(*index)));
    QUILL_TRY(upsert.bind(5, std::span<const std::uint8_t>(blob)));
    return upsert.run();
}

// A UID list of a listing's `_sync`: a JSON array, whose elements all count though only 32-bit
// UIDs can match a row, or the listing's own binary value of 32-bit little-endian UIDs.
struct UidList {
    std::vector<std::uint32_t> uids;
    // Can be larger than uids.size(): the array [5, 4294967296] gives a count of 2 but the single
    // UID 5. Totals use the count, row matching uses the UIDs.
    std::size_t count = 0;
};

// No value and an empty list mean different things to store_listing: without "all" it skips the
// pruning, while an empty "all" removes every stored row of that folder and validity.
std::optional<UidList> uid_list_member(const Json* sync, std::string_view key) {
    if (!sync) return std::nullopt;
    const Json* found = find_member(*sync, key);
    if (!found) return std::nullopt;
    UidList list;
    if (found->is_array()) {
        list.count = found->size();
        list.uids.reserve(found->size());
        for (const Json& element : *found) {
            auto uid = non_negative_integer(&element);
            if (uid && *uid <= std::numeric_limits<std::uint32_t>::max())
                list.uids.push_back(static_cast<std::uint32_t>(*uid));
        }
        return list;
    }
    // A binary value whose length is no multiple of 4 is treated as absent rather than read in
    // part; a shortened "all" would make the pruning delete rows that still exist.
    if (!found->is_binary() || found->get_binary().size() % 4 != 0) return std::nullopt;
    const auto& bytes = found->get_binary();
    list.count = bytes.size() / 4;
    list.uids.resize(list.count);
    // Each byte is widened to 32 unsigned bits before its shift, so the top byte cannot run into a
    // sign bit, and the result does not depend on the machine's byte order. The bytes 01 02 00 00
    // give 1 + 2 * 256 = 513.
    for (std::size_t i = 0; i < list.count; ++i)
        list.uids[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
                       std::uint32_t{bytes[4 * i + 2]} << 16 |
                       std::uint32_t{bytes[4 * i + 3]} << 24;
    return list;
}

// Ascending; the listing names its UIDs newest first, so turning them around is enough then.
std::vector<std::uint32_t> ascending(std::vector<std::uint32_t> uids) {
    // The check is linear and accepts equal neighbours, so {9, 7, 7, 2} is simply reversed to {2,
    // 7, 7, 9}. Any other order falls back to a full sort, since the callers' binary searches need
    // ascending input.
    if (std::is_sorted(uids.begin(), uids.end(), std::greater<>()))
        std::reverse(uids.begin(), uids.end());
    else
        std::sort(uids.begin(), uids.end());
    return uids;
}

// Removes the stored rows of the folder that `all` (the server's UIDs) no longer names. The few
// stored UIDs are checked against the sorted list: no table of the whole folder is written.
Result<void> prune_to_alive(Connection& connection, const std::string& key, std::uint32_t validity,
                            std::vector<std::uint32_t> server_uids) {
    const std::vector<std::uint32_t> alive = ascending(std::move(server_uids));
    // The UIDs to remove are collected first and the select is closed before the first delete.
    // SQLite does not define whether a running select still sees rows that are changed under it.
    std::vector<std::int64_t> gone;
    {
        Statement select = QUILL_TRY(connection.statements().prepare(select_uids));
        QUILL_TRY(select.bind(1, std::string_view(key)));
        QUILL_TRY(select.bind(2, static_cast<std::int64_t>(validity)));
        while (QUILL_TRY(select.step())) {
            const auto uid = select.column_int(0);
            // The range is checked before the cast: a stored 4294967301 would be cut down to 5 and
            // pass as alive if the server still had UID 5. A value outside 32 bits cannot be named
            // by the list and therefore counts as gone.
            if (uid < 0 || uid > std::numeric_limits<std::uint32_t>::max() ||
                !std::binary_search(alive.begin(), alive.end(), static_cast<std::uint32_t>(uid)))
                gone.push_back(uid);
        }
    }
    for (std::int64_t uid : gone) {
        Statement remove = QUILL_TRY(connection.statements().prepare(delete_message));
        QUILL_TRY(remove.bind(1, std::string_view(key)));
        QUILL_TRY(remove.bind(2, static_cast<std::int64_t>(validity)));
        // Bound as the 64-bit number that was read, so that a row with a UID outside 32 bits is
        // matched too.
        QUILL_TRY(remove.bind(3, uid));
        QUILL_TRY(remove.run());
    }
    return {};
}

// An unread-only listing tells which stored messages are unread now: exactly the selected ones.
Result<void> mark_unread_selection(Connection& connection, const std::string& key,
                                   std::uint32_t validity, std::vector<std::uint32_t> selected) {
    // As in prune_to_alive, the rows are read completely before the updates start.
    std::vector<std::uint32_t> stored;
    {
        Statement select = QUILL_TRY(connection.statements().prepare(select_uids));
        QUILL_TRY(select.bind(1, std::string_view(key)));
        QUILL_TRY(select.bind(2, static_cast<std::int64_t>(validity)));
        while (QUILL_TRY(select.step()))
            stored.push_back(static_cast<std::uint32_t>(select.column_int(0)));
    }
    const auto unread = ascending(std::move(selected));
    // Every stored row of this validity gets a value, not just the selected ones: with 3, 5 and 8
    // stored and {8, 3} selected, 5 becomes read while 3 and 8 become unread.
    for (std::uint32_t uid : stored)
        QUILL_TRY(set_flag(connection, update_read, key, MessageId{validity, uid},
                           !std::binary_search(unread.begin(), unread.end(), uid)));
    return {};
}

Result<void> store_listing(Transaction& transaction, const MailStore& store, const Json& payload,
                           const Json& result, std::vector<std::string>* without_body) {
    auto validity_value = non_negative_integer(find_member(result, "validity"));
    // Without a usable 32-bit validity the rows cannot be addressed, so the listing is not stored
    // at all, and this still counts as success.
    if (!validity_value || *validity_value > std::numeric_limits<std::uint32_t>::max()) return {};
    const auto validity = static_cast<std::uint32_t>(*validity_value);

    Connection& connection = transaction.connection();
    const std::string folder = folder_of(payload);
    const std::string key = folder_key(folder);
    const std::string query = trimmed_query(payload);
    const Json* sync = find_member(result, "_sync");
    std::optional<UidList> all = uid_list_member(sync, "all");
    std::optional<UidList> selected = uid_list_member(sync, "selected");

    {
        // Rows of another validity go first. The later steps look only at rows of the current one,
        // so older rows would otherwise stay behind unnoticed.
        Statement remove = QUILL_TRY(connection.statements().prepare(delete_other_validity));
        QUILL_TRY(remove.bind(1, std::string_view(key)));
        QUILL_TRY(remove.bind(2, static_cast<std::int64_t>(validity)));
        QUILL_TRY(remove.run());
    }
    // Only the UID vector is moved out; all->count remains valid and becomes the folder's total
    // further down.
    if (all) QUILL_TRY(prune_to_alive(connection, key, validity, std::move(all->uids)));
    // The query must be empty, because a search selects only some of the unread messages and the
    // others would wrongly be marked as read. Blanks alone count as no query here, since `query`
    // is trimmed.
    if (is_true(payload, "unreadOnly") && query.empty() && selected)
        QUILL_TRY(mark_unread_selection(connection, key, validity, selected->uids));

    if (const Json* messages = find_member(result, "messages"); messages && messages->is_array()) {
        ValueSealer sealer(store);
        // The previews the listing took from this store unchanged: only their flags can differ.
        std::unordered_set<std::uint64_t> known;
        if (auto stored = uid_list_member(sync, "stored"))
            known.insert(stored->uids.begin(), stored->uids.end());
        // Looked up once: a member lookup in a thousand scattered records is not free.
        struct Row {
            // Both pointers lead into `result`, which outlives the rows, so no message or id is
            // copied.
            const Json* message;
            const std::string* id_text;
            std::optional<MessageId> id;
            bool preview_known;
            std::optional<SealedPreview> sealed;
        };
        std::vector<Row> rows;
        rows.reserve(messages->size());
        std::vector<std::size_t> to_seal;
        for (const Json& message : *messages) {
            const std::string* id_text = text_member(message, "id");
            const auto id = id_text ? split_message_id(*id_text) : std::nullopt;
            // `known` holds bare UIDs, so the validity has to match as well; the same number under
            // another validity is a different message.
            const bool preview_known = id && id->validity == validity && known.contains(id->uid);
            // Records the index the row is about to get, so this has to come before the push_back.
            // Rows without a valid id are kept in the list but are neither sealed nor stored.
            if (id && !preview_known) to_seal.push_back(rows.size());
            rows.push_back(Row{&message, id_text, id, preview_known, std::nullopt});
        }
        // A new page is up to a thousand previews to make and seal: that runs on several cores
        // before the transaction's reads and writes, which stay on this one. Each part of the
        // work has a cipher of its own.
        constexpr std::size_t worth_helpers = 64;
        const unsigned helpers =
            to_seal.size() >= worth_helpers ? platform::runtime::burst_helpers() : 0;
        // There are four parts per thread but never more than previews: 100 previews with 3
        // helpers give 16 parts, 10 previews without helpers give 4, and nothing to seal gives 0.
        const std::size_t parts = std::min<std::size_t>(to_seal.size(), (helpers + 1) * 4);
        platform::runtime::run_in_parallel(parts, helpers, [&](std::size_t part) {
            ValueSealer own(store);
            // The parts take turns through the list: of 16 parts, part 5 handles the entries 5,
            // 21, 37 and so on. Each entry belongs to exactly one part, so no two tasks write the
            // same row, and `rows` must not grow while they run.
            for (std::size_t i = part; i < to_seal.size(); i += parts) {
                Row& row = rows[to_seal[i]];
                Json preview = preview_of(*row.message);
                auto blob = own.encrypt(
                    value_label(folder, row.id->validity, row.id->uid, "preview"), preview);
                row.sealed.emplace(std::move(preview), std::move(blob));
            }
        });
        // From here on everything runs on the calling thread again, in the order of the listing.
        // The first error ends the function, and undoing what was already written is left to the
        // caller's transaction.
        for (Row& row : rows) {
            if (!row.id) continue;
            const bool has_body = QUILL_TRY(
                upsert_row(transaction, store, sealer, folder, key, *row.id, *row.message, false,
                           row.preview_known, row.sealed ? &*row.sealed : nullptr));
            // `id_text` cannot be null here, because `id` was parsed from it. The caller thus gets
            // the ids of the listed messages whose rows hold no body yet, in listing order.
            if (without_body && !has_body) without_body->push_back(*row.id_text);
        }
    }

    // Taken once, so that the folder's entry and the saved selection carry the same time.
    const std::int64_t now = unix_now();
    Json total;
    // The number of UIDs in "all" takes precedence over the reported total, which may describe
    // only a filtered listing.
    if (all)
        total = all->count;
    else if (auto reported = non_negative_integer(find_member(result, "total")))
        total = *reported;
    else
        total = 0;

    const std::string meta_key = "folder:" + folder;
    const std::string* raw_query = text_member(payload, "query");
    // A query of blanks still filters the listing, so only the untrimmed text counts here.
    const bool unfiltered = !(raw_query && !raw_query->empty()) && !is_true(payload, "unreadOnly");
    // The total describes the whole folder only if "all" was given or nothing was filtered.
    // Otherwise an existing entry stays untouched, and a missing one is created with a null total,
    // meaning that the size is not known.
    if (all || unfiltered) {
        QUILL_TRY(meta_set(connection, store, meta_key,
                           Json{{"validity", validity}, {"total", total}, {"savedAt", now}}));
    } else if (!QUILL_TRY(meta_get(connection, store, meta_key))) {
        QUILL_TRY(meta_set(connection, store, meta_key,
                           Json{{"validity", validity}, {"total", nullptr}, {"savedAt", now}}));
    }

    if (!query.empty()) {
        const Json* reported_total = find_member(result, "total");
        // The selection is kept as JSON numbers, as the listing named them.
        Json ids;
        // The sources in order of preference: the array exactly as given, the decoded binary list,
        // and finally the UIDs of the messages in this result, which cover just the page that was
        // returned.
        if (const Json* given = sync ? find_member(*sync, "selected") : nullptr;
            given && given->is_array())
            ids = *given;
        else if (selected)
            ids = Json(selected->uids);
        else
            ids = collect_result_uids(result);
        Json selection{{"validity", validity},
                       {"ids", std::move(ids)},
                       {"total", reported_total ? *reported_total : Json()},
                       {"savedAt", now}};
        QUILL_TRY(meta_set(connection, store, selection_meta_key(payload), selection));
    }
    return {};
}

}  // namespace

Json preview_of(const Json& message) {
    // Anything but an object is handed back unchanged, so it has no shortened body and no reset
    // flags.
    if (!message.is_object()) return message;
    Json preview = Json::object();
    for (auto it = message.begin(); it != message.end(); ++it) {
        const std::string& name = it.key();
        // The large members are left out; "body" comes back below in shortened form, or as an
        // empty string if the message has no text body.
        if (name == "body" || name == "bodyHtml" || name == "calendar") continue;
        preview[name] = it.value();
    }
    const std::string* body = text_member(message, "body");
    preview["body"] = body ? first_characters(*body, preview_characters) : std::string();
    // The real flags live in their own columns. With fixed values here a message that was merely
    // read or starred still has an equal preview, so upsert_row can keep the sealed one.
    preview["read"] = false;
    preview["starred"] = false;
    return preview;
}

// Gives bare UIDs in listing order and skips messages without a valid id. The validity is not part
// of the result and has to be stored beside it.
Json collect_result_uids(const Json& result) {
    Json uids = Json::array();
    const Json* messages = find_member(result, "messages");
    if (!messages || !messages->is_array()) return uids;
    for (const Json& message : *messages)
        if (const std::string* id = text_member(message, "id"))
            if (auto parsed = split_message_id(*id)) uids.push_back(parsed->uid);
    return uids;
}

Result<void> upsert_message(Transaction& transaction, const MailStore& store,
                            std::string_view folder, const Json& message, bool with_body) {
    const std::string* id_text = text_member(message, "id");
    auto id = id_text ? split_message_id(*id_text) : std::nullopt;
    // A message without a valid id is skipped and reported as success, unlike in store_attachment,
    // which fails on a bad id.
    if (!id) return {};
    ValueSealer sealer(store);
    QUILL_TRY(upsert_row(transaction, store, sealer, folder, folder_key(folder), *id, message,
                         with_body));
    return {};
}

namespace {

// `key` is the folder's key and `sealer` the store's cipher, both set up once for a listing.
Result<bool> upsert_row(Transaction& transaction, const MailStore& store, ValueSealer& sealer,
                        std::string_view folder, const std::string& key, MessageId id,
                        const Json& message, bool with_body, bool preview_known,
                        SealedPreview* sealed) {
    Connection& connection = transaction.connection();
    const auto preview_label = [&] { return value_label(folder, id.validity, id.uid, "preview"); };
    std::optional<Json> preview;
    // Makes the preview at most once and only when it is needed; a row whose preview is known and
    // still stored never gets here.
    const auto preview_made = [&]() -> const Json& {
        if (sealed) return sealed->preview;
        if (!preview) preview = preview_of(message);
        return *preview;
    };
    const bool read = flag_of(message, "read");
    const bool starred = flag_of(message, "starred");

    bool exists = false, same_preview = false, same_flags = false, had_body = false;
    std::vector<std::uint8_t> stored_preview;
    {
        Statement select = QUILL_TRY(connection.statements().prepare(select_row));
        QUILL_TRY(bind_row(select, key, id));
        if (QUILL_TRY(select.step())) {
            exists = true;
            had_body = select.column_int(1) != 0;
            auto blob = select.column_blob(0);
            if (preview_known) {
                same_preview = true;
            } else {
                // The decrypted values are compared, not the sealed bytes. A stored preview that
                // cannot be decrypted counts as different and is replaced, so it does not make the
                // operation fail.
                auto old = decrypt_store_value(store, preview_label(), blob);
                same_preview = old.ok() && *old == preview_made();
            }
            // Copied because SQLite's column memory is valid only while the statement stays on
            // this row, and the bytes are needed after the select has been closed.
            if (same_preview) stored_preview.assign(blob.begin(), blob.end());
            same_flags =
                (select.column_int(2) != 0) == read && (select.column_int(3) != 0) == starred;
        }
    }
    // Nothing changed, so nothing is written and saved_at keeps its older time. A message that
    // brings a body skips this shortcut, since the stored body is not compared.
    if (exists && !with_body && same_preview && same_flags) return had_body;

    std::optional<std::vector<std::uint8_t>> body;
    // The body column holds the whole message as sealed JSON, not just its text.
    if (with_body)
        body = QUILL_TRY(sealer.encrypt(value_label(folder, id.validity, id.uid, "body"), message));
    // If only a flag changed, the stored bytes are written back without new encryption. A preview
    // announced as known whose row no longer exists also ends up here with `sealed` null, and is
    // then made from the message.
    if (!same_preview)
        stored_preview = sealed ? QUILL_TRY(std::move(sealed->blob))
                                : QUILL_TRY(sealer.encrypt(preview_label(), preview_made()));

    Statement upsert = QUILL_TRY(connection.statements().prepare(message_upsert));
    QUILL_TRY(bind_row(upsert, key, id));
    QUILL_TRY(upsert.bind(4, std::span<const std::uint8_t>(stored_preview)));
    if (body)
        QUILL_TRY(upsert.bind(5, std::span<const std::uint8_t>(*body)));
    else
        QUILL_TRY(upsert.bind_null(5));
    QUILL_TRY(upsert.bind(6, std::int64_t{read ? 1 : 0}));
    QUILL_TRY(upsert.bind(7, std::int64_t{starred ? 1 : 0}));
    QUILL_TRY(upsert.bind(8, unix_now()));
    QUILL_TRY(upsert.run());
    // The upsert keeps a stored body when it brings none.
    return with_body || had_body;
}

}  // namespace

Result<void> store_mail_result(Transaction& transaction, const MailStore& store,
                               std::string_view operation, const Json& payload, const Json& result,
                               std::vector<std::string>* without_body) {
    Connection& connection = transaction.connection();
    if (operation == "get")
        return upsert_message(transaction, store, folder_of(payload), result, true);
    // The folder list is kept as one value under a fixed key, so each answer replaces the previous
    // one as a whole.
    if (operation == "folders")
        return meta_set(connection, store, "folders",
                        Json{{"value", result}, {"savedAt", unix_now()}});
    if (operation == "attachment") return store_attachment(connection, store, payload, result);
    if (operation == "flags") return store_flags(connection, payload);
    if (operation == "move") return store_move(connection, payload);
    if (operation == "list")
        return store_listing(transaction, store, payload, result, without_body);
    // Any other operation leaves the store unchanged and counts as success.
    return {};
}

}  // namespace quill::mail_store
