// The mail-kind classification: a second analysis of a mail at the knowledge service, with two
// fixed categories of its own ("human" and "process"), kept in the mail's job as `mailKind`. It
// never uses or feeds the knowledge archive, and it is known to the service under a message id
// derived from the mail's, so its replies never mix with the main analysis.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/ridgenote.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::mail_kind {

using ridgenote::Config;
using ridgenote::Json;
using ridgenote::KbSeams;

// "human" (Menschen-Mails) and "process" (Prozess-Mails), with their fixed descriptions.
std::vector<ridgenote::Category> mail_kind_categories();

// SHA-256 (lower-case hex) of "corvalis-mail-kind-v1:" and the message id.
std::string mail_kind_fingerprint(std::string_view message_id);

// A new classification for the mail's analysis request: the request under the fingerprint, with
// the two categories, without knowledge, fallback category and thread, and under a key
// "corvalis-kind-" and a UUID v4. Nothing is sent. Fails with "Mailkennung fehlt." or the size
// sentences of the request encoder.
Result<records::Classification> classify_mail_kind(std::string_view model, const Json& body);

// The job that the follow-up requests and reply checks of the classification work on; never
// stored. "Noch keine Einstufung vorhanden." without a classification.
Result<records::Job> make_classification_job(const records::Job& job);

// A classification without error that still has to be sent or is queued or running.
bool classification_pending(const records::Job& job);

// Sends, polls or (with force) retries the job's classification and stores each outcome in the
// job (changed in place, stored with update_stored_job). The seconds before the next poll: 2 when
// nothing had to be done, the service's Retry-After after a success, 60 after a failure of the
// exchange, which is kept in the classification's `error`, never returned. Fails only when the
// job cannot be stored.
Result<std::uint32_t> run_mail_kind_job(const app::AppState& state, const Config& settings,
                                        records::Job& job, bool force, const KbSeams& seams = {});

// The classification as the interface reads it: null, or {"corrected","error","kind","reason",
// "status"}.
Json mail_kind_view(const records::Job& job);

}  // namespace quill::mail_kind
