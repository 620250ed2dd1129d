// The mail operations "send" and "draft": the composer's message delivered over SMTP with a copy
// in the Sent folder, guarded against a second delivery by the receipts in send-receipts.json, or
// appended to the Drafts folder, replacing an earlier version only when the server can do that
// safely (UIDPLUS).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/imap/session.hpp"
#include "platform/result.hpp"
#include "platform/smtp/client.hpp"
#include "profile/files.hpp"
#include "profile/records.hpp"

namespace quill::mail {

// Build parameters of test code; the program uses the defaults.
struct MailSeams {
    platform::imap::ConnectSeams imap;
    platform::smtp::ConnectSeams smtp;
    files::FileSystem* files = nullptr;  // nullptr: the real file calls
};

inline constexpr std::string_view receipts_file_name = "send-receipts.json";

// The SMTP settings of an account (not yet connected): 465 with TLS from the first byte, 587 with
// STARTTLS required; PLAIN, then LOGIN with the SMTP credentials (or the IMAP ones when those are
// empty), or XOAUTH2 alone with the Microsoft access token.
Result<platform::smtp::Transport> build_smtp_transport(const records::AccountConfig& account);

// The UID of the draft that a new version replaces, checked in the selected Drafts folder: the
// payload's folder is the Drafts folder, the id belongs to its UIDVALIDITY, the server has UIDPLUS
// and the message still carries \Draft.
Result<std::uint32_t> check_previous_draft(platform::imap::Session& session,
                                           const nlohmann::json& payload,
                                           std::string_view drafts_path, std::string_view draft_id);

// UID EXPUNGE of one UID in the selected folder (RFC 4315).
Result<void> expunge_uid(platform::imap::Session& session, std::uint32_t uid);

// "send" (any operation name but "draft") or "draft" for one account; the answer is
// {"ok": true, "warning": null or a sentence}. `mail_dir` is the account's own mail folder, which
// holds its receipts.
Result<nlohmann::json> send_message(const records::AccountConfig& account,
                                    std::string_view operation, const nlohmann::json& payload,
                                    const std::filesystem::path& mail_dir,
                                    const MailSeams& seams = {});

}  // namespace quill::mail
