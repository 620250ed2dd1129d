// The invitation actions behind the core operation invitation_action: "targets" lists the
// calendars an invitation can go to; "import" takes it over into a calendar, "respond" answers
// the organizer with an iTIP REPLY mail and saves the event, "cancel" applies a cancellation.
//
// Locks: "targets" takes none of its own. The others hold the mail-access lock for their whole
// run (mail fetch, CalDAV sync, reply mail, calendar write) and call the mail request handler
// directly, which expects that lock held; the locks of the called operations come after it.
// Everything blocks; callers run it on a blocking worker.
#pragma once

#include <nlohmann/json.hpp>

#include "calendar/caldav.hpp"
#include "mail/mail_request.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/files.hpp"

namespace quill::invitation_actions {

using Json = nlohmann::json;

// Test seams; the program passes none.
struct InvitationSeams {
    // `mail.account` stands for the Microsoft token renewal; `mail.mail` reaches the servers.
    mail::RequestSeams mail;
    caldav::CaldavSeams caldav;
    files::FileSystem* calendar_files = nullptr;  // the local calendar file's read and write
};

// Payload {"operation", "uid", "folder", "id", "index", "calendarId", "response",
// "idempotencyKey"}. Answers the target list for "targets", {"saved", "responded", "calendarId",
// "calendarName"} for "import" and "respond", {"cancelled", "calendarId", "calendarName"} for
// "cancel".
Result<Json> run_invitation_action(const app::AppState& state, const Json& payload,
                                   const InvitationSeams& seams = {});

}  // namespace quill::invitation_actions
