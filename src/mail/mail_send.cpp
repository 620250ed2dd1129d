/*
 * Turns a composed message into an SMTP delivery or a draft appended over IMAP; a payload that
 * cannot be built ends the call before this code connects or writes a receipt. A delivery follows
 * a JSON object on disk that maps each idempotency key to "pending" and then "sent": read it, stop
 * at a known key, write "pending", deliver, write "sent", file the copy. A draft uses one IMAP
 * session throughout, and the folder selected while the old version is checked is the one that
 * version is later removed from.
 */
#include "mail/mail_send.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "mail/mail.hpp"
#include "mail/mail_account_rules.hpp"
#include "mail/mail_compose.hpp"
#include "mail/mail_imap_steps.hpp"
#include "platform/text/uuid.hpp"
#include "profile/json_member.hpp"

namespace quill::mail {
namespace {

using nlohmann::json;
namespace imap = platform::imap;
namespace smtp = platform::smtp;

// Stands for each failure of deliver, even a refused connection, because by then the receipt says
// "pending" and a retry with the same key is refused.
constexpr const char* not_confirmed =
    "Der Versand konnte nicht bestätigt werden. Bitte prüfe Gesendet, um einen doppelten Versand "
    "zu vermeiden.";

json answer(std::optional<std::string> warning) {
    json out = json::object();
    out["ok"] = true;
    out["warning"] = warning ? json(*warning) : json();
    return out;
}

files::FileSystem& file_system(const MailSeams& seams) {
    return seams.files ? *seams.files : files::system_files();
}

// The receipts as a JSON object. A missing file whose backup is there is read from the backup:
// a save stopped between its two renames leaves exactly that, and the "pending" it holds must
// still stop a second delivery.
Result<json> read_receipts(const std::filesystem::path& path, files::FileSystem& fs) {
    // No file and no backup means no receipt yet, so an empty object is the start. Text that is
    // not a JSON object is an error instead, because starting over from it would forget keys that
    // must not be delivered again.
    if (!files::target_or_backup_exists(path, fs)) return json::object();
    std::string text = QUILL_TRY(files::read_file_or_backup(path, fs));
    json receipts = json::parse(text, nullptr, false);
    if (receipts.is_discarded() || !receipts.is_object())
        return fail("Versandprotokoll konnte nicht gelesen werden.");
    return receipts;
}

Result<void> write_receipts(const std::filesystem::path& path, const json& receipts,
                            files::FileSystem& fs) {
    // Compact, members in byte order of their names (the map of json keeps them so).
    return files::write_file_atomic(
        path, receipts.dump(-1, ' ', false, json::error_handler_t::replace), fs);
}

Result<void> deliver(const smtp::Transport& transport, const BuiltMessage& message,
                     const smtp::ConnectSeams& seams) {
    smtp::Session session = QUILL_TRY(smtp::Session::open(transport, seams));
    // The outcome is kept before QUIT, so a message the server has accepted counts as delivered
    // however the session closes.
    auto sent = session.send({message.sender, message.recipients}, message.bytes);
    session.quit();
    return sent;
}

// The old version is checked first, the new one appended next, and only then is the old one
// removed, so a failure up to the append leaves the old one untouched.
Result<json> save_draft(const records::AccountConfig& account, const json& payload,
                        const BuiltMessage& message, const MailSeams& seams) {
    imap::Session session = QUILL_TRY(connect_imap(account, seams.imap));
    json folders = QUILL_TRY(list_folders(session, badge_days_of(payload)));
    auto drafts = std::find_if(folders.begin(), folders.end(), [](const json& f) {
        auto type = f.find("type");
        return type != f.end() && *type == "drafts";
    });
    const json* path = drafts == folders.end() ? nullptr : find_member(*drafts, "path");
    if (!path || !path->is_string())
        return fail("Kein Entwurfsordner vorhanden. Bitte richte ihn beim Mailanbieter ein.");
    const std::string& drafts_path = path->get_ref<const std::string&>();
    std::optional<std::uint32_t> previous;
    // Without a string draftId nothing is replaced; with one, a failed check ends the call before
    // anything is appended.
    if (const json* id = find_member(payload, "draftId"); id && id->is_string())
        previous = QUILL_TRY(
            check_previous_draft(session, payload, drafts_path, id->get_ref<const std::string&>()));
    if (!session.append(drafts_path, "(\\Draft)", message.bytes))
        return fail("Der Entwurf konnte nicht gespeichert werden.");
    std::optional<std::string> warning;
    if (previous) {
        // Both commands act on the folder that check_previous_draft selected. The && skips the
        // expunge when marking failed, and either failure is only a warning, since the new version
        // is already stored.
        bool removed = mark_deleted(session, std::to_string(*previous)).ok() &&
                       expunge_uid(session, *previous).ok();
        if (!removed)
            warning = "Neuer Entwurf gespeichert. Die vorige Version konnte nicht entfernt werden.";
    }
    (void)session.logout();
    return answer(warning);
}

Result<json> send(const records::AccountConfig& account, const json& payload,
                  const BuiltMessage& message, const std::filesystem::path& mail_dir,
                  const MailSeams& seams) {
    const json* key_value = find_member(payload, "idempotencyKey");
    if (!key_value || !key_value->is_string()) return fail("Das Feld idempotencyKey fehlt.");
    // The key stays as the interface sent it; two spellings of one UUID are two keys.
    const std::string& key = key_value->get_ref<const std::string&>();
    if (!platform::text::is_uuid(key)) return fail("Ungültige Versandkennung.");

    files::FileSystem& fs = file_system(seams);
    const std::filesystem::path path = mail_dir / receipts_file_name;
    json receipts = QUILL_TRY(read_receipts(path, fs));
    // Only the key is compared, not the message. "sent" gives an ok answer with a warning, so a
    // repeated request ends as a success; "pending" gives an error, since the first attempt may or
    // may not have reached the server.
    if (auto it = receipts.find(key); it != receipts.end() && it->is_string()) {
        const std::string& state = it->get_ref<const std::string&>();
        if (state == "sent")
            return answer(
                "Diese Nachricht wurde bereits gesendet. Sie wird nicht erneut verschickt.");
        if (state == "pending")
            return fail(
                "Der Versandstatus ist unklar. Bitte prüfe den Ordner Gesendet, bevor du eine neue "
                "Nachricht erstellst.");
    }
    // Settings that cannot be made mean nothing can be sent: checked before the receipt, so
    // that a retry is not told the delivery status is unclear.
    smtp::Transport transport = QUILL_TRY(build_smtp_transport(account));

    // On disk before the first byte goes to the server: whatever happens from here on, a retry
    // with this key is refused instead of delivered again.
    receipts[key] = "pending";
    QUILL_TRY(write_receipts(path, receipts, fs));

    // A failure leaves "pending" on disk: the first call with a key writes it and fails here, the
    // second call with that key reads it and stops above without connecting.
    if (!deliver(transport, message, seams.smtp)) return fail(not_confirmed);

    // Delivered: what fails from here on is a warning, never an error, so nobody sends again.
    receipts[key] = "sent";
    bool recorded = write_receipts(path, receipts, fs).ok();
    // Tried even when the receipt could not be updated; if both fail, the receipt warning is the
    // one returned.
    bool copied = store_sent_copy(payload, account, message.bytes, seams.imap).ok();
    if (!recorded)
        return answer(
            "Nachricht gesendet, aber das lokale Versandprotokoll konnte nicht gespeichert werden. "
            "Bitte nicht erneut senden.");
    if (!copied)
        return answer(
            "Nachricht gesendet. Die Kopie konnte nicht im Ordner Gesendet abgelegt werden.");
    return answer(std::nullopt);
}

}  // namespace

Result<smtp::Transport> build_smtp_transport(const records::AccountConfig& account) {
    QUILL_TRY(validate_account_config(account));
    auto name = platform::net::server_name_for(account.smtp_host);
    if (!name) return fail("Ungültiger SMTP-Server.");
    smtp::Transport t;
    t.host = account.smtp_host;
    t.port = account.smtp_port;
    t.security = account.smtp_port == 465 ? smtp::Security::implicit_tls : smtp::Security::starttls;
    t.server_name = std::move(name).value();
    if (account.oauth) {
        t.username = account.username;
        t.secret = account.oauth->access_token;
        t.mechanisms = {smtp::Mechanism::xoauth2};
    } else {
        // User name and password fall back independently: an account with its own SMTP user name
        // but an empty SMTP password signs in with that name and the IMAP password.
        t.username = account.smtp_username.empty() ? account.username : account.smtp_username;
        t.secret = account.smtp_password.empty() ? account.password : account.smtp_password;
        t.mechanisms = {smtp::Mechanism::plain, smtp::Mechanism::login};
    }
    return t;
}

// Leaves drafts_path selected in the session, which mark_deleted and expunge_uid in save_draft
// depend on. Each failed check returns before the draft is touched.
Result<std::uint32_t> check_previous_draft(imap::Session& session, const json& payload,
                                           std::string_view drafts_path,
                                           std::string_view draft_id) {
    const json* folder = find_member(payload, "folder");
    if (!folder || !folder->is_string() || folder->get_ref<const std::string&>() != drafts_path)
        return fail("Der bisherige Entwurf gehört nicht zum Entwurfsordner.");
    auto selected = session.select(drafts_path);
    if (!selected) return fail("Entwurfsordner konnte nicht geöffnet werden.");
    if (!selected->uidvalidity) return fail("Ordnerkennung fehlt.");
    // A UID identifies a message only together with the folder's UIDVALIDITY, so an id issued
    // under another value must not lead to a deletion here.
    std::uint32_t uid = QUILL_TRY(parse_message_id(draft_id, *selected->uidvalidity));
    auto capabilities = session.capability();
    if (!capabilities) return fail("Serverfähigkeiten konnten nicht geprüft werden.");
    // Without UIDPLUS, removal would need a plain EXPUNGE, which also removes every other message
    // in the folder marked \Deleted.
    if (!imap::has_capability(*capabilities, "UIDPLUS"))
        return fail(
            "Dieser Anbieter unterstützt kein sicheres Ersetzen von Entwürfen (UIDPLUS). Der "
            "bisherige Entwurf bleibt erhalten.");
    auto fetched = session.uid_fetch(std::to_string(uid), "(UID FLAGS)");
    if (!fetched) return fail("Der bisherige Entwurf konnte nicht geprüft werden.");
    if (!has_draft_flag(*fetched, uid))
        return fail("Der bisherige Entwurf wurde verändert oder entfernt. Bitte neu öffnen.");
    return uid;
}

// The message must already carry \Deleted, because UID EXPUNGE skips a UID without that flag;
// save_draft marks it first.
Result<void> expunge_uid(imap::Session& session, std::uint32_t uid) {
    return session.uid_expunge(std::to_string(uid));
}

Result<json> send_message(const records::AccountConfig& account, std::string_view operation,
                          const json& payload, const std::filesystem::path& mail_dir,
                          const MailSeams& seams) {
    const bool draft = operation == "draft";
    BuiltMessage message = QUILL_TRY(build_message(account, payload, draft));
    if (draft) return save_draft(account, payload, message, seams);
    return send(account, payload, message, mail_dir, seams);
}

}  // namespace quill::mail
