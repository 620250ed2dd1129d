/*
 * Moves new inbox mail of one account into the knowledge analysis and the embedding queue, and
 * polls the automatic analyses that are still open. A run loads the account's timing, copies what
 * it needs from the profile, polls the jobs that are due and only then looks for new mail. Timing
 * and cursor are saved differently: the timing returns to the shared map once, when the run ends,
 * while the cursor goes to the profile after each finished message. A run that stops halfway
 * therefore resumes at the first unfinished message.
 */
#include "knowledge/incoming.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "assistant/ai.hpp"
#include "assistant/semantic_service.hpp"
#include "knowledge/mail_kind.hpp"
#include "knowledge/ridgenote_internal.hpp"
#include "knowledge/ridgenote_service.hpp"
#include "mail/mail.hpp"
#include "mail/mail_list.hpp"
#include "mail/outlook_auth.hpp"
#include "platform/text/white_space.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/json_member.hpp"
#include "profile/mail_accounts.hpp"
#include "profile/preferences.hpp"

namespace quill::incoming {

namespace {

using Clock = std::chrono::steady_clock;
using records::Job;

// Used twice in `run`: it ends the collection of jobs to poll, and a full list also holds back new
// mail.
constexpr std::size_t max_open_jobs = 4;
constexpr std::size_t max_text_characters = 80'000;
constexpr auto backlog_delay = std::chrono::seconds(2);
constexpr auto failed_poll_delay = std::chrono::seconds(60);

// Steady-clock counts have no meaning outside the running system, so these numbers belong in the
// in-memory state and not in the profile.
std::int64_t ticks(Clock::time_point at) {
    return at.time_since_epoch().count();
}

// Anything but an integer becomes the clock's epoch, which the comparisons in `run` treat as
// already due.
Clock::time_point from_ticks(const Json& value) {
    if (!value.is_number_integer()) return Clock::time_point();
    return Clock::time_point(Clock::duration(value.get<std::int64_t>()));
}

// A missing member and one of another type both give an empty string, so callers cannot tell them
// from a text that is really empty.
std::string text_member(const Json& value, std::string_view name) {
    const Json* member = find_member(value, name);
    return member && member->is_string() ? member->get<std::string>() : std::string();
}

// A job whose main analysis is completed stays open while its mail kind is pending, but only with
// the classification switched on. A job without a stored analysis object is never open, so it
// neither gets polled nor counts towards the limit.
bool open_for_polling(const Job& job, std::string_view account_id, bool classify_mail) {
    if (!job.automatic || job.account_id != account_id || !job.analysis ||
        !job.analysis->is_object())
        return false;
    const std::string status = text_member(*job.analysis, "status");
    if (status == "queued" || status == "running") return true;
    return status == "completed" && classify_mail && mail_kind::classification_pending(job);
}

// The wait the poll reply asks for: its "retryAfter" held to 2 to 60 seconds.
std::chrono::seconds poll_delay(const Json& reply) {
    const Json* after = find_member(reply, "retryAfter");
    if (!after) return backlog_delay;
    std::uint64_t n = 0;
    if (after->is_number_unsigned())
        n = after->get<std::uint64_t>();
    else if (after->is_number_integer() && after->get<std::int64_t>() >= 0)
        n = static_cast<std::uint64_t>(after->get<std::int64_t>());
    else
        return backlog_delay;
    // Examples: 17 gives 17 seconds, 1 gives 2, and 500 gives 60. A negative number, a fraction or
    // a text such as "17" has already left with the 2 seconds above.
    if (n < 3) return backlog_delay;
    if (n >= 60) return std::chrono::seconds(60);
    return std::chrono::seconds(n);
}

// Converts a fetched message to the analysis input. Missing texts become empty strings instead of
// failing here, and recipients without a text address are left out.
ridgenote::MailInput mail_input(const Json& message, const std::string& email,
                                const std::string& message_id) {
    ridgenote::MailInput mail;
    mail.expected_email = email;
    mail.automatic = true;
    mail.source_folder = "INBOX";
    mail.source_id = message_id;
    mail.stable_id = text_member(message, "stableId");
    mail.subject = text_member(message, "subject");
    if (const Json* from = find_member(message, "from")) mail.from = text_member(*from, "address");
    if (const Json* to = find_member(message, "to"); to && to->is_array())
        for (const Json& element : *to)
            if (const Json* address = find_member(element, "address");
                address && address->is_string())
                mail.to.push_back(address->get<std::string>());
    mail.received_at = text_member(message, "date");
    mail.text = text_member(message, "body");
    mail.exclude_from_knowledge = true;
    return mail;
}

// Exactly 80,000 characters pass and 80,001 do not. These are the text limits of the analysis
// request, tested early so that `run` can step over a mail that would be refused each time.
bool usable_text(const std::string& text) {
    return !platform::text::trim_white_space(text).empty() &&
           ridgenote::detail::scalar_count(text) <= max_text_characters;
}

// The account whose mail the run works on, renewed for an IMAP session; under the mail lock.
Result<records::AccountConfig> refreshed_account(const AppState& state, const FeederSeams& seams) {
    return outlook_auth::refresh_outlook_token(state, seams.outlook);
}

// A snapshot of the profile, so that the store lock need not be held during network calls. An
// empty `cursor` means that no inbox position has been recorded for the account.
struct Copied {
    std::optional<ridgenote::Config> settings;
    std::optional<records::Cursor> cursor;
    std::vector<Job> jobs;
};

Result<Copied> copy_profile(const AppState& state, const std::string& account_id) {
    auto guard = state.store->lock();
    if (!guard) return fail(std::string(app::sentences::store_is_busy));
    const app::StoreSlot& slot = **guard;
    // The lock can be had while the slot is empty; that is the locked profile, which is a
    // different failure from a busy store.
    if (!slot) return fail(std::string(app::sentences::store_locked));
    const records::Data& data = slot->data;
    Copied copied;
    copied.settings = data.ridge_note;
    if (auto found = data.incoming_cursors.find(account_id); found != data.incoming_cursors.end())
        copied.cursor = found->second;
    copied.jobs = data.ridge_note_jobs;
    return copied;
}

// Writes the account's timing back into the shared map however the run ends.
struct TimingSlot {
    // Refers to the entry in the shared map, so the map's guard must outlive this object.
    Json& slot;
    IncomingAccountState timing;
    ~TimingSlot() { slot = account_state_value(timing); }
};

Result<void> run(const AppState& state, app::IncomingState& accounts, const FeederSeams& seams) {
    QUILL_TRY(ai::require_ai_enabled(state));
    const records::AccountConfig account = QUILL_TRY(app_store::require_unlocked_store(state));
    const std::string account_id = app_store::account_id_for_email(account.email);
    Json& slot = accounts[account_id];
    IncomingAccountState first;
    first.next_check = seams.now();  // the first run after the start checks at once
    // From here on every return, including the early ones of QUILL_TRY, stores the timing through
    // the destructor.
    TimingSlot held_timing{slot, slot.is_null() ? first : read_account_state(slot)};
    IncomingAccountState& timing = held_timing.timing;
    const Copied copied = QUILL_TRY(copy_profile(state, account_id));
    if (!copied.settings || !copied.settings->automatic_summaries) return {};

    // Holds pointers into `copied.jobs`, which is const and outlives the list.
    std::vector<const Job*> open;
    for (const Job& job : copied.jobs) {
        if (open.size() == max_open_jobs) break;
        if (open_for_polling(job, account_id, copied.settings->classify_mail)) open.push_back(&job);
    }
    for (const Job* job : open) {
        const std::string& key = job->fingerprint;
        if (auto due = timing.retry_at.find(key);
            due != timing.retry_at.end() && due->second > seams.now())
            continue;
        auto polled =
            ridgenote_service::kb_analysis_action(key, "poll", Json::object(), state, seams.kb);
        // Replaces the old time after a failure too, so a job that cannot be polled waits 60
        // seconds instead of being asked again on the next run.
        timing.retry_at[key] =
            seams.now() + (polled.ok() ? poll_delay(*polled) : failed_poll_delay);
    }

    const auto preferences = QUILL_TRY(preferences::load_preferences(state.data_dir));
    // Zero switches off the intake of new mail only; the jobs already open were polled above.
    if (preferences.poll_seconds == 0) return {};
    if (seams.now() < timing.next_check) return {};
    // `open` was built before the polls, so a job that has just finished still counts here.
    // `next_check` is left alone, so the first run with a free place checks the inbox at once.
    if (open.size() == max_open_jobs) return {};
    // Held to a year so that no stored value can overflow the clock.
    timing.next_check = seams.now() + std::chrono::seconds(std::min<std::uint64_t>(
                                          preferences.poll_seconds, 86'400ull * 365));

    // The next check was set before the mailbox is read, so a failed token renewal or IMAP session
    // waits the full interval.
    mail::InboxState inbox;
    {
        auto held = QUILL_TRY(app::lock_area(*state.mail_lock, app::sentences::mail_busy));
        const records::AccountConfig current = QUILL_TRY(refreshed_account(state, seams));
        inbox = QUILL_TRY(mail::read_inbox_unread_status(current, copied.cursor, seams.mail.imap));
    }
    if (inbox.reset) return save_incoming_cursor(state, account_id, inbox.validity, inbox.last_uid);
    if (inbox.ids.empty()) return {};
    // Shortens the wait whenever mail was found. With 300 poll seconds, a check at second 0 that
    // finds mail sets the next to second 2; if that one finds none, the following is due at second
    // 302.
    timing.next_check = seams.now() + backlog_delay;

    for (std::uint32_t uid : inbox.ids) {
        const std::string message_id = mail::message_id_text(inbox.validity, uid);
        Result<Json> message = Json();
        {
            // Taken anew for each message and released at the end of the block, so the mail area
            // is free while the service is asked.
            auto held = QUILL_TRY(app::lock_area(*state.mail_lock, app::sentences::mail_busy));
            const records::AccountConfig current = QUILL_TRY(refreshed_account(state, seams));
            // The lock was free in between, so the active account may have changed. The message id
            // belongs to the first account's mailbox and must not be used on another.
            if (app_store::account_id_for_email(current.email) != account_id)
                return fail("Das aktive Mailkonto hat sich geändert.");
            Json payload = Json::object();
            payload["folder"] = "INBOX";
            payload["id"] = message_id;
            auto mail_dir = mail::account_mail_dir(state);
            // Ends the run without an error and with the cursor unmoved, so the same message comes
            // up again.
            if (!mail_dir) return {};
            message = mail::run_mail_operation(current, "get", payload, *mail_dir, seams.mail);
        }
        // Tried again at the next check, before anything later.
        if (!message.ok()) return {};

        ridgenote::MailInput mail = mail_input(*message, account.email, message_id);
        if (!usable_text(mail.text)) {
            // Moves past a mail without usable text; otherwise it would block all later ones.
            QUILL_TRY(save_incoming_cursor(state, account_id, inbox.validity, uid));
            continue;
        }
        // Built before the mail is moved into `kb_analyze`, because it copies the stable id.
        records::Task task{.email = account.email,
                           .folder = "INBOX",
                           .id = message_id,
                           .stable_id = mail.stable_id};
        // A failure leaves the cursor before this message, so it is tried again after the backlog
        // delay.
        if (!ridgenote_service::kb_analyze(std::move(mail), state, seams.kb).ok()) return {};
        // The analysis is started; a full index queue does not hold the intake up.
        (void)semantic_service::queue_embedding_task(state, std::move(task));
        // Saved only after the analysis was accepted: a stop between the two steps repeats a mail
        // rather than losing it.
        QUILL_TRY(save_incoming_cursor(state, account_id, inbox.validity, uid));
    }
    return {};
}

}  // namespace

// Counterpart of `account_state_value`. Missing members keep their defaults, so an incomplete
// value means a check that is due and no waiting jobs.
IncomingAccountState read_account_state(const Json& value) {
    IncomingAccountState state;
    if (const Json* next = find_member(value, "nextCheck")) state.next_check = from_ticks(*next);
    if (const Json* retry = find_member(value, "retryAt"); retry && retry->is_object())
        for (const auto& [key, at] : retry->items()) state.retry_at[key] = from_ticks(at);
    return state;
}

Json account_state_value(const IncomingAccountState& state) {
    Json value = Json::object();
    value["nextCheck"] = ticks(state.next_check);
    Json retry = Json::object();
    for (const auto& [key, at] : state.retry_at) retry[key] = ticks(at);
    value["retryAt"] = std::move(retry);
    return value;
}

Result<void> process_incoming(const AppState& state, const FeederSeams& seams) {
    // Tried only: a second run at the same time returns at once.
    auto [tried, guard] = state.incoming_state->try_lock();
    if (tried != platform::AreaLock<app::IncomingState>::TryState::acquired) return {};
    // The guard lives until `run` has returned, so the final write of the timing still happens
    // under the lock.
    return run(state, **guard, seams);
}

Result<void> save_incoming_cursor(const AppState& state, std::string_view account_id,
                                  std::uint32_t validity, std::uint32_t uid) {
    return app_store::update_store(state, [&](records::Data& copy) -> Result<void> {
        // Looked up in the copy being changed, not taken from the caller, since the account may
        // have changed since the run began.
        const records::AccountConfig* account = mail::find_account(state.account_id, copy);
        if (!account || app_store::account_id_for_email(account->email) != account_id)
            return fail("Das aktive Mailkonto hat sich geändert.");
        // Replaces validity and uid together, because a uid only has meaning under its own
        // UIDVALIDITY.
        copy.incoming_cursors[std::string(account_id)] =
            records::Cursor{.validity = validity, .uid = uid};
        return {};
    });
}

}  // namespace quill::incoming
