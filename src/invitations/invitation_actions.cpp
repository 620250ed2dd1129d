/*
 * Carries out what the user chose to do with an invitation found in a mail. Listing targets needs
 * only the account and a uid; the other operations fetch the mail again, check that the invitation
 * at the given index still has the expected uid, settle the target calendar and sync it unless it
 * is the local one. After that a cancellation is applied, or the event is built, answered by mail
 * if asked for, and saved. The mail lock is taken before all of this, and a reply leaves only
 * after a trial save has passed.
 */
#include "invitations/invitation_actions.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "calendar/calendar.hpp"
#include "calendar/calendar_remote.hpp"
#include "invitations/invitation_event.hpp"
#include "invitations/invitation_lookups.hpp"
#include "invitations/invitation_save.hpp"
#include "invitations/invitation_targets.hpp"
#include "mail/outlook_auth.hpp"
#include "platform/crypto/base64.hpp"
#include "profile/app_store.hpp"
#include "profile/preferences.hpp"

namespace quill::invitation_actions {

namespace {

constexpr const char* kChanged = "Die Einladung hat sich geändert. Bitte neu öffnen.";
constexpr const char* kUnknownAction = "Unbekannte Einladungsaktion.";
constexpr const char* kBadResponse = "Ungültige Antwort.";

// Looks up a key without throwing or inserting. A value that is no object and a missing key both
// give the one shared null, so lookups can be chained through absent levels. The result may point
// into `object`, which therefore has to outlive it.
const Json& member(const Json& object, const char* key) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// A missing, null or non-text value becomes the empty text, because get<std::string>() would throw
// on it.
std::string text_or_empty(const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// "index": a JSON integer that is not negative (1.0 and "0" are not).
std::optional<std::uint64_t> item_index(const Json& value) {
    // The unsigned case goes first because is_number_integer() is true for unsigned values as
    // well: read as int64, a number above 2^63-1 would turn negative and be refused.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// Doubles as the list of permitted answers. The comparison is exact, so "accepted" in lower case
// gives nothing, and the caller then fails with kBadResponse.
std::optional<std::string> response_label(std::string_view response) {
    if (response == "ACCEPTED") return "Zusage";
    if (response == "TENTATIVE") return "Vorläufige Zusage";
    if (response == "DECLINED") return "Absage";
    return std::nullopt;
}

Result<Json> list_targets(const app::AppState& state, const Json& payload,
                          const InvitationSeams& seams) {
    const records::AccountConfig account = QUILL_TRY(app_store::require_unlocked_store(state));
    return invitation_targets::list_invitation_targets(
        state, account, text_or_empty(member(payload, "uid")), seams.caldav);
}

// The answer steps of "respond": the reply mail goes out, the event gets its response. The save
// is tried on a copy of the calendar first, so that a save bound to fail stops before the
// organizer is answered.
Result<void> respond(const app::AppState& state, const Json& payload, const Json& item, Json& event,
                     const records::AccountConfig& account, const std::string& calendar_id,
                     const mail::RequestSeams& mail_seams) {
    const Json& response_value = member(payload, "response");
    if (!response_value.is_string()) return fail("Antwort fehlt.");
    const std::string response = response_value.get<std::string>();
    const Json& organizer = member(member(item, "organizer"), "address");
    if (!organizer.is_string()) return fail("Die Einladung enthält keine Organisatoradresse.");
    // The account has to be among the attendees, since the reply below is written in the name of
    // exactly that address.
    if (!invitation_lookups::contains_address(account.email, member(item, "attendees")))
        return fail("Deine Absenderadresse ist nicht als Teilnehmer dieser Einladung eingetragen.");
    // The reply is built from the event as it was received, with the answer passed beside it.
    // Doing this before the mail step means a failed export sends nothing.
    const std::string reply = QUILL_TRY(calendar::export_ics(
        event, std::string("REPLY"), calendar::ReplyAttendee{account.email, response}));
    const auto label = response_label(response);
    if (!label) return fail(kBadResponse);
    const preferences::Preferences stored =
        QUILL_TRY(preferences::load_preferences(state.data_dir));

    // The answer goes into a copy, so the caller's event stays unchanged if the check or the
    // sending fails.
    Json answered = event;
    answered["response"] = response;
    // A declined meeting is kept as a cancelled event; the other two answers set the flag to
    // false.
    answered["cancelled"] = response == "DECLINED";
    QUILL_TRY(invitation_save::check_invitation_event(state, answered, false, calendar_id));

    const Json& title = member(event, "title");
    // The attachment travels inside a JSON request, so its bytes are carried as base64 text.
    const std::string base64 = platform::crypto::base64_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
    // "ACCEPTED" for an event titled "Planung" gives the subject "Zusage: Planung"; without a text
    // title it is "Zusage: Termin". The idempotency key is passed on as received, or as null when
    // the payload has none.
    Json send{
        {"to", organizer},
        {"subject", *label + ": " + (title.is_string() ? title.get<std::string>() : "Termin")},
        {"body", *label + " von " + account.name + "."},
        {"attachments",
         Json::array({Json{{"name", "Antwort.ics"},
                           {"contentType", "text/calendar; method=REPLY; charset=utf-8"},
                           {"base64", base64}}})},
        {"idempotencyKey", member(payload, "idempotencyKey")},
        {"storeSentCopy", stored.sent_copy}};
    // The answer is discarded with its warning: a receipt of an earlier send under the same key
    // counts as sent, so a respond repeated after a failed save saves without a second mail.
    QUILL_TRY(mail::handle_mail_request(state, "send", std::move(send), mail_seams));
    // Reached only once the mail request has succeeded; act() then saves this answered event.
    event = std::move(answered);
    return {};
}

Result<Json> act(const app::AppState& state, const Json& payload, const InvitationSeams& seams) {
    // Declared first, so it is released last, after the calendar write at the end of the function.
    auto held = QUILL_TRY(app::lock_area(*state.mail_lock, app::sentences::mail_busy));
    // A failure to get the account ends the action here, before any mail is read or any calendar
    // touched.
    const records::AccountConfig account =
        QUILL_TRY(seams.mail.account ? seams.mail.account(state)
                                     : outlook_auth::refresh_outlook_token(state));
    // This one account value reads and sends the mail, lists the targets and signs the reply.
    mail::RequestSeams mail_seams{
        .account = [account](const app::AppState&) -> Result<records::AccountConfig> {
            return account;
        },
        .mail = seams.mail.mail};

    Json get{{"folder", member(payload, "folder")}, {"id", member(payload, "id")}};
    // The invitation is taken from the stored mail and not from the payload, which supplies only
    // the folder, the id and the values checked below.
    const Json message =
        QUILL_TRY(mail::handle_mail_request(state, "get", std::move(get), mail_seams));

    const auto index = item_index(member(payload, "index"));
    if (!index) return fail("Einladung fehlt.");
    const Json& items = member(member(message, "calendar"), "items");
    // The index is a position in a freshly read list, so it may no longer fit. With two items, 0
    // and 1 pass and 2 is reported as a changed invitation.
    if (!items.is_array() || *index >= items.size()) return fail(kChanged);
    const Json& item = items[static_cast<std::size_t>(*index)];
    // An index within range may still point at a different invitation, so the uid has to agree
    // too. The comparison is between JSON values: an empty text does not equal a missing uid.
    if (member(item, "uid") != member(payload, "uid")) return fail(kChanged);

    // A non-empty range refuses import, answer and cancellation alike, before a calendar is synced
    // or written.
    const Json& range = member(member(item, "recurrence"), "range");
    if (range.is_string() && !range.get_ref<const std::string&>().empty())
        return fail(
            "Änderungen dieser und aller folgenden Wiederholungen bitte beim Organisator als neue "
            "Serie anfordern.");
    // A cancellation leaves nothing to answer: a reply would accept what the organizer called
    // off, and the save would bring the meeting back.
    if (member(payload, "operation") == Json("respond") && member(item, "kind") == Json("cancel"))
        return fail(
            "Eine Absage des Organisators kann nicht beantwortet werden. Bitte die Absage im "
            "Kalender übernehmen.");

    // The targets are listed again for the uid found in the mail, so the choice below is made from
    // the current calendars.
    const Json targets = QUILL_TRY(invitation_targets::list_invitation_targets(
        state, account, text_or_empty(member(item, "uid")), seams.caldav));
    std::optional<std::string> given;
    // An empty or non-text calendarId counts as no choice, which leaves the selection to
    // get_selected_id and the target list.
    if (const Json& id = member(payload, "calendarId");
        id.is_string() && !id.get_ref<const std::string&>().empty())
        given = id.get<std::string>();
    const auto calendar_id = invitation_lookups::get_selected_id(given, targets);
    if (!calendar_id) return fail("Bitte einen Zielkalender für diese Einladung auswählen.");
    invitation_lookups::ListCursor cursor{member(targets, "calendars")};
    // Having an id is not enough: it has to be found among the current targets, which stops a
    // choice that has since been removed.
    const Json* target = invitation_lookups::find_by_id(cursor, *calendar_id);
    if (!target)
        return fail("Der gewählte Kalender ist nicht mehr verfügbar oder schreibgeschützt.");
    const Json calendar_name = member(*target, "name");

    // The local copy of a CalDAV calendar is brought up to date before every change.
    if (*calendar_id != "local")
        QUILL_TRY(calendar_remote::run_calendar_remote(state, "sync", Json{{"id", *calendar_id}},
                                                       seams.caldav));

    const Json& operation = member(payload, "operation");
    invitation_save::SaveSeams save_seams{.caldav = seams.caldav, .files = seams.calendar_files};
    // Both sides have to say "cancel". A "cancel" operation on any other kind of item falls
    // through to the event path and ends there as an unknown action.
    if (operation == Json("cancel") && member(item, "kind") == Json("cancel")) {
        const auto instance = QUILL_TRY(invitation_event::read_recurrence_instance(item));
        // A cancellation needs only what identifies the event: uid, sequence and, for one
        // occurrence of a series, its instance. Without an instance recurrenceId is null.
        Json record{{"uid", member(item, "uid")},
                    {"sequence", member(item, "sequence")},
                    {"recurrenceId", instance ? Json(*instance) : Json()}};
        QUILL_TRY(invitation_save::save_invitation_event(state, std::move(record), true,
                                                         *calendar_id, save_seams));
        return Json{
            {"cancelled", true}, {"calendarId", *calendar_id}, {"calendarName", calendar_name}};
    }

    Json event = QUILL_TRY(invitation_event::apply_invitation(item));
    const bool responding = operation == Json("respond");
    if (responding) {
        // Changes `event` in place, so the save below stores the chosen answer along with it.
        QUILL_TRY(respond(state, payload, item, event, account, *calendar_id, mail_seams));
    } else if (operation != Json("import")) {
        // An unknown operation gets this far only after the sync, but it leaves before the save.
        return fail(kUnknownAction);
    }
    QUILL_TRY(invitation_save::save_invitation_event(state, std::move(event), false, *calendar_id,
                                                     save_seams));
    return Json{{"saved", true},
                {"responded", responding},
                {"calendarId", *calendar_id},
                {"calendarName", calendar_name}};
}

}  // namespace

Result<Json> run_invitation_action(const app::AppState& state, const Json& payload,
                                   const InvitationSeams& seams) {
    // Branches off before act() takes the mail lock. Any other value, a missing operation
    // included, goes to act(), which does its own refusing.
    if (member(payload, "operation") == Json("targets")) return list_targets(state, payload, seams);
    return act(state, payload, seams);
}

}  // namespace quill::invitation_actions
