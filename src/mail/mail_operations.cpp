// The dispatcher of the mail operations, marking and moving, and reading a message in pieces.
#include <limits>
#include <new>
#include <utility>

#include "mail/contacts.hpp"
#include "mail/conversation.hpp"
#include "mail/mail.hpp"
#include "mail/mail_imap_steps.hpp"
#include "mail/mail_list.hpp"
#include "mail/mail_message.hpp"
#include "profile/json_member.hpp"
#include "store/mail_store.hpp"

namespace quill::mail {

namespace {

using nlohmann::json;

namespace sentence {
constexpr const char* no_ids = "Keine Nachrichten ausgewählt.";
constexpr const char* id_count = "Bitte 1 bis 500 Nachrichten auswählen.";
constexpr const char* store_failed =
    "Der Nachrichtenstatus konnte nicht geändert werden. Bitte aktualisiere den Ordner.";
constexpr const char* same_folder = "Die Nachricht liegt bereits in diesem Ordner.";
constexpr const char* capability = "Serverfunktionen konnten nicht geprüft werden.";
constexpr const char* no_move =
    "Dieser Server unterstützt das sichere Verschieben per IMAP MOVE nicht.";
constexpr const char* move_failed =
    "Nachrichten konnten nicht verschoben werden. Bitte aktualisiere den Ordner.";
constexpr const char* copied_only =
    "Die Nachrichten wurden in den Zielordner kopiert, aber nicht aus diesem Ordner entfernt. "
    "Bitte aktualisiere den Ordner.";
constexpr const char* unknown = "Unbekannte Mailaktion.";

constexpr const char* load_failed = "Nachricht konnte nicht geladen werden.";
constexpr const char* size_missing = "Diese Nachricht ist nicht mehr vorhanden.";
constexpr const char* too_big =
    "Diese Nachricht ist größer als 100 MB. Quillmarch kann Nachrichten bis 100 MB öffnen.";
constexpr const char* no_memory =
    "Zum Öffnen dieser Nachricht ist nicht genügend Arbeitsspeicher verfügbar.";
constexpr const char* gone = "Die Nachricht ist nicht mehr vorhanden.";
constexpr const char* incomplete =
    "Der Mailserver hat die Nachricht unvollständig geliefert. Bitte erneut öffnen.";
constexpr const char* flags_failed = "Nachrichtenstatus konnte nicht gelesen werden.";
}  // namespace sentence

// Upper bound for one flags or move request, since the whole selection goes into one UID set. The
// sentence in id_count names the same number, so the two change together.
constexpr std::size_t kMaxIds = 500;

// A missing or non-array "ids" and a wrong count get different sentences: 500 ids pass, 0 or 501
// do not. The ids are then checked against the validity of the opened folder, and the first one
// refused fails the whole selection before anything is changed on the server.
Result<std::vector<std::uint32_t>> selected_uids(const json& payload, std::uint32_t validity) {
    const json* ids = find_member(payload, "ids");
    if (!ids || !ids->is_array()) return fail(sentence::no_ids);
    if (ids->empty() || ids->size() > kMaxIds) return fail(sentence::id_count);
    return parse_message_ids(*ids, validity);
}

// Each member is applied on its own, and one that is missing or not a boolean is skipped. {"read":
// true, "starred": false} sends +FLAGS.SILENT (\Seen) and then -FLAGS.SILENT (\Flagged); a payload
// with neither member is answered with ok and sends nothing.
Result<json> change_flags(imap::Session& session, const json& payload, const std::string& set) {
    // \Seen first, then \Flagged; a failing second change leaves the first on the server.
    for (auto [name, flag] : {std::pair{"read", "(\\Seen)"}, std::pair{"starred", "(\\Flagged)"}}) {
        const json* value = find_member(payload, name);
        if (!value || !value->is_boolean()) continue;
        // The plus and minus forms touch only the named flag, so other flags of the messages
        // survive. SILENT asks the server not to send the new flags back.
        auto stored =
            session.uid_store(set, value->get<bool>() ? "+FLAGS.SILENT" : "-FLAGS.SILENT", flag);
        if (!stored) return fail(sentence::store_failed);
    }
    return json{{"ok", true}};
}

// Uses MOVE where the server has it, else copies, marks the originals deleted and expunges just
// their UIDs. The set holds UIDs of the folder that dispatch has opened, so that folder must still
// be the selected one here.
Result<json> move_messages(imap::Session& session, const json& payload, std::string_view folder,
                           const std::string& set) {
    std::string target = QUILL_TRY(require_field(payload, "target"));
    // Without this check the copy route below would put second copies into the folder and delete
    // the originals, leaving the same mail under new UIDs.
    if (target == folder) return fail(sentence::same_folder);
    auto capabilities = session.capability();
    if (!capabilities) return fail(sentence::capability);
    if (imap::has_capability(*capabilities, "MOVE")) {
        if (!session.uid_move(set, target)) return fail(sentence::move_failed);
        return json{{"ok", true}};
    }
    // Without UIDPLUS only a plain EXPUNGE is left, which also removes what other clients flagged.
    if (!imap::has_capability(*capabilities, "UIDPLUS")) return fail(sentence::no_move);
    // The copy comes before the deletion mark, so a failure here leaves the originals in the
    // source folder unmarked.
    if (!session.uid_copy(set, target)) return fail(sentence::move_failed);
    // From here on a failure leaves a copy in the target, never a loss.
    if (!mark_deleted(session, set) || !session.uid_expunge(set))
        return fail(sentence::copied_only);
    return json{{"ok", true}};
}

// The order of the tests follows what an operation needs: contacts and folders work without a
// folder, list and thread are handed the folder's name, and the others need it opened here first.
// The early look-up is used by list alone and may be null.
Result<json> dispatch(std::string_view operation, imap::Session& session, const json& payload,
                      const records::AccountConfig& account, const PreviewSource& previews,
                      PageLookup* early = nullptr) {
    if (operation == "contacts") {
        std::string query = QUILL_TRY(require_field(payload, "query"));
        return contacts::harvest_contacts(session, account.email, query);
    }
    if (operation == "folders") return list_folders(session, badge_days_of(payload));

    std::string folder = QUILL_TRY(require_field(payload, "folder"));
    if (operation == "list") return list_messages(session, payload, folder, previews, early);
    if (operation == "thread") {
        std::string id = QUILL_TRY(require_field(payload, "id"));
        return conversation::assemble_conversation(session, folder, id);
    }

    // Opened for writing because flags and move change the folder. The validity it returns is what
    // the ids of the request are checked against, so no UID is used before this line. An unknown
    // operation reaches its sentence only after this step.
    std::uint32_t validity = QUILL_TRY(open_folder(session, folder, /*read_only=*/false));
    if (operation == "get" || operation == "attachment") {
        std::string id = QUILL_TRY(require_field(payload, "id"));
        std::uint32_t uid = QUILL_TRY(parse_message_id(id, validity));
        if (operation == "get") return get_message(session, uid, id, folder);
        return get_attachment(session, uid, payload);
    }
    if (operation == "flags" || operation == "move") {
        std::string set = imap::uid_set(QUILL_TRY(selected_uids(payload, validity)));
        if (operation == "flags") return change_flags(session, payload, set);
        return move_messages(session, payload, folder, set);
    }
    return fail(sentence::unknown);
}

// The piece of a FETCH answer for this UID, or nothing.
const imap::FetchData* item_for(const std::vector<imap::FetchData>& items, std::uint32_t uid,
                                bool (*carries)(const imap::FetchData&)) {
    // An IMAP server may add FETCH data nobody asked for, such as a flag change of another
    // message, so both the UID and the wanted item are tested. The returned pointer points into
    // `items` and is valid only as long as that vector.
    for (const auto& item : items)
        if (item.uid == uid && carries(item)) return &item;
    return nullptr;
}

}  // namespace

// Payload rules --------------------------------------------------------------------------------

Result<std::string> require_field(const json& payload, std::string_view name) {
    // A missing member and one that is not a string get the same sentence. An empty string passes
    // and is left to the caller.
    const json* value = find_member(payload, name);
    if (!value || !value->is_string()) return fail("Das Feld " + std::string(name) + " fehlt.");
    return value->get<std::string>();
}

// A value that is not an array gives an empty list, not an error, so callers that need a selection
// check this first, as selected_uids does. Order and duplicates are kept; one refused id discards
// the list.
Result<std::vector<std::uint32_t>> parse_message_ids(const json& ids, std::uint32_t validity) {
    std::vector<std::uint32_t> uids;
    if (!ids.is_array()) return uids;
    uids.reserve(ids.size());
    for (const auto& element : ids) {
        // The view points into the JSON element, which outlives the loop step, so no text is
        // copied. An element that is not a string is passed on as empty text for parse_message_id
        // to judge.
        std::string_view text =
            element.is_string() ? std::string_view(element.get_ref<const std::string&>()) : "";
        uids.push_back(QUILL_TRY(parse_message_id(text, validity)));
    }
    return uids;
}

// Validity 7 and UID 42 give "7:42". A UID means something only together with the folder's
// UIDVALIDITY, so the id carries both.
std::string message_id_text(std::uint32_t validity, std::uint32_t uid) {
    std::string text = std::to_string(validity);
    text.push_back(':');
    text.append(std::to_string(uid));
    return text;
}

// The dispatcher ---------------------------------------------------------------------------------

PreviewSource store_previews(const app::AppState& state, const json& payload) {
    // The state and the payload are captured by reference: the returned source must not be called
    // after either is gone.
    return [&state, &payload](std::uint32_t validity, std::span<const std::uint32_t> uids) {
        return mail_store::lookup_cached_previews(state, payload, validity, uids);
    };
}

Result<json> mail_operation_cached(std::string_view operation, imap::Session& session,
                                   const json& payload, const records::AccountConfig& account,
                                   const app::AppState& state, PageLookup* early) {
    return dispatch(operation, session, payload, account, store_previews(state, payload), early);
}

Result<json> mail_operation(std::string_view operation, imap::Session& session, const json& payload,
                            const records::AccountConfig& account, const json& previews) {
    // Ids without an entry are left out of the answer. With validity 7, UIDs 42 and 43 and a
    // preview stored only under "7:42", the result has that one member. The reference to
    // `previews` holds because dispatch finishes before this function returns.
    PreviewSource source = [&previews](std::uint32_t validity,
                                       std::span<const std::uint32_t> uids) {
        json found = json::object();
        if (!previews.is_object()) return found;
        for (std::uint32_t uid : uids) {
            std::string id = message_id_text(validity, uid);
            auto it = previews.find(id);
            if (it != previews.end()) found[id] = *it;
        }
        return found;
    };
    return dispatch(operation, session, payload, account, source);
}

// Sending and drafts branch off before an IMAP session is opened here, as send_message gets the
// account itself. For the rest, the session is logged out whether the operation worked or not, and
// a failing logout does not change the answer.
Result<json> run_mail_operation(const records::AccountConfig& account, std::string_view operation,
                                const json& payload, const std::filesystem::path& mail_dir,
                                const MailSeams& seams) {
    if (operation == "send" || operation == "draft")
        return send_message(account, operation, payload, mail_dir, seams);
    imap::Session session = QUILL_TRY(connect_imap(account, seams.imap));
    Result<json> answer = mail_operation(operation, session, payload, account, json::object());
    (void)session.logout();
    return answer;
}

// Reading a message
// --------------------------------------------------------------------------------

Result<std::string> fetch_message_bytes(imap::Session& session, std::uint32_t uid) {
    const std::string set = std::to_string(uid);
    // The size is asked for first, so that a message over the limit is refused before its bytes
    // travel and the loop below knows where to end.
    auto sized = session.uid_fetch(set, "(UID RFC822.SIZE)");
    if (!sized) return fail(sentence::load_failed);
    const imap::FetchData* size_item =
        item_for(*sized, uid, [](const imap::FetchData& f) { return f.size.has_value(); });
    if (!size_item) return fail(sentence::size_missing);
    const std::uint64_t size = *size_item->size;
    if (size > kMaxMessageBytes) return fail(sentence::too_big);

    std::string bytes;
    if (size == 0) return bytes;
    try {
        // Reserving the full size turns a lack of memory into an answer before the download
        // starts. The appends below add up to exactly this size, so they need no further
        // allocation.
        bytes.reserve(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return fail(sentence::no_memory);
    } catch (const std::length_error&) {
        return fail(sentence::no_memory);
    }

    for (std::uint64_t offset = 0; offset < size;) {
        // The last piece is cut to what remains: if kPieceBytes were 100, a size of 250 would give
        // pieces at 0, 100 and 200 with lengths 100, 100 and 50. No request reaches past the
        // announced size, which lets the length check below demand an exact match.
        const std::uint64_t length = std::min(size - offset, kPieceBytes);
        // PEEK keeps the server from setting \Seen, so fetching alone does not mark the message as
        // read. The offset counts from 0.
        std::string items =
            "(UID BODY.PEEK[]<" + std::to_string(offset) + "." + std::to_string(length) + ">)";
        auto piece = session.uid_fetch(set, items);
        if (!piece) return fail(sentence::load_failed);
        const imap::FetchData* item =
            item_for(*piece, uid, [](const imap::FetchData& f) { return f.body("") != nullptr; });
        // The size was answered earlier, so an answer without this body means the message went
        // away between two commands.
        if (!item) return fail(sentence::gone);
        const imap::FetchBody* body = item->body("");
        // A piece of another length, or from another offset, would put bytes in the wrong place.
        if (!body->data || body->data->size() != length ||
            (body->origin && *body->origin != offset))
            return fail(sentence::incomplete);
        // After both checks, `bytes` again holds exactly the first offset + length bytes, and the
        // loop ends with the announced size.
        bytes.append(*body->data);
        offset += length;
    }
    return bytes;
}

Result<json> get_message(imap::Session& session, std::uint32_t uid, std::string_view id,
                         std::string_view folder) {
    std::string raw = QUILL_TRY(fetch_message_bytes(session, uid));
    // The flags are read after the bytes, so the record shows them as they stand once the download
    // is over. The message can still vanish in between, which the check below answers as gone.
    auto flagged = session.uid_fetch(std::to_string(uid), "FLAGS");
    if (!flagged) return fail(sentence::flags_failed);
    const imap::FetchData* item =
        item_for(*flagged, uid, [](const imap::FetchData& f) { return f.flags.has_value(); });
    if (!item) return fail(sentence::gone);
    return message_to_json(raw, id, folder, item->has_flag("\\Seen"), item->has_flag("\\Flagged"),
                           MessageForm::full);
}

Result<json> get_attachment(imap::Session& session, std::uint32_t uid, const json& payload) {
    // The index is the user's input: checked before a possibly large message is fetched.
    std::size_t index = QUILL_TRY(attachment_index(payload));
    // The index counts attachments in the parsed message, so the whole message is needed even for
    // one of them.
    std::string raw = QUILL_TRY(fetch_message_bytes(session, uid));
    return attachment_answer(raw, index);
}

}  // namespace quill::mail
