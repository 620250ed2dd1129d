// The background feeders of the customer knowledge: the customer test and upload record of one
// fetched message, the export pass that walks the new mail of an account's inbox and sent folder
// (at most two messages per folder and run), and the registration of the user's mailboxes.
//
// Both background passes (the check loop and the index worker) call `register_mailbox` once and
// `customer_mail_export` for every connected account, and drop the results; what the user sees
// is the counters of `customer_mail_state` in the status.
//
// Locks: `customer_mail_state` is only ever tried; a run that does not get it skips without a
// sentence. The store and mail-access locks are held only for short reads and single mail
// operations, never across a request to the service.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "knowledge/ridgenote.hpp"
#include "mail/mail_send.hpp"
#include "mail/outlook_auth.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::customer_mail {

using Json = nlohmann::json;
using app::AppState;

// Build parameters of test code for the feeders; the program uses the defaults.
struct FeederSeams {
    ridgenote::KbSeams kb;
    mail::MailSeams mail;                // IMAP sessions of the export and the intake
    outlook_auth::OutlookSeams outlook;  // the token renewal before mail work
    // The monotonic clock of the pacing; empty: std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> steady_now;

    std::chrono::steady_clock::time_point now() const;
};

// ---------------------------------------------------------------------------------------------
// Customer message records

// The addresses of the message's "to" or "cc": each object element's string "address", trimmed
// and lower-cased (full Unicode mapping); other elements skipped; duplicates and empty texts kept.
std::vector<std::string> address_list(const Json& message, std::string_view member);

// One element of such an array as an address, or none when it gives none.
std::optional<std::string> extract_addresses(const Json& element);

// Whether a customer source covers the message. `sent`: the message lies in a sent folder.
// Mailbox mode (a "mailbox" source of the own address) covers every message from its "since";
// otherwise an address source covers a message whose counterpart has its address. A source
// without a usable "since", and the user's own address, never cover anything. Never fails.
bool is_customer_mail(const Json& message, bool sent, const Json& sources,
                      std::string_view account_email);

// The upload record of a covered message, or "Eine Kundenmail hat keinen Klartext oder
// überschreitet 80.000 Zeichen. Übernahme ist angehalten." for a blank body or one of more than
// 80,000 UTF-16 units, or the request encoder's size sentence.
Result<Json> customer_message_json(std::string_view account_email, const Json& message, bool sent);

// ---------------------------------------------------------------------------------------------
// The export pass

// The key of a folder's position in `customer_mail_cursors`: SHA-256 of the compact JSON array
// [sha256_hex(key), account id, username, imapHost, imapPort as a number, folder path].
std::string customer_cursor_key(std::string_view api_key, const records::AccountConfig& account,
                                std::string_view folder_path);

// The export for the request account of `state`, when it is wanted (AI on, the service set up
// with knowledge storage and customer-mail intake, an interval) and due: at most once per
// max(pollSeconds, 30) seconds, two seconds after a run that found new mail.
Result<void> customer_mail_export(const AppState& state, const FeederSeams& seams = {});

// One run for the request account, updating its entry (sources, stored, next_run).
Result<void> customer_mail_sync(const AppState& state, app::CustomerMailEntry& entry,
                                const FeederSeams& seams = {});

// ---------------------------------------------------------------------------------------------
// Mailbox registration

inline constexpr std::string_view client_id_file = "ridgenote-mailboxes-id";

// {"address","label"} of every account, in ascending order of account id (an older profile's
// single account included once): the address trimmed and lower-cased, the name's first 100
// characters.
Json mailbox_list(const records::Data& data);

// SHA-256 (lower-case hex) of the compact JSON text [apiKey, mailboxes].
std::string registration_fingerprint(std::string_view api_key, const Json& mailboxes);

// Registers the mailboxes under the installation's client id ("qm_" and the UUID kept in
// `client_id_file`), with a personal key only, at most once per 30 seconds and again when the
// key or a mailbox changed or the last confirmation is 900 seconds old.
Result<void> register_mailbox(const AppState& state, const FeederSeams& seams = {});

}  // namespace quill::customer_mail
