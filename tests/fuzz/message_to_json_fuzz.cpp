// Raw bytes to the message record and to attachment answers: never a crash, always JSON that
// can be written, and the record's own promises kept.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/mail_message.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

std::size_t scalars(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using quill::mail::MessageForm;
    std::string_view raw(reinterpret_cast<const char*>(data), size);

    auto preview =
        quill::mail::message_to_json(raw, "1:2", "INBOX", false, true, MessageForm::preview);
    auto full = quill::mail::message_to_json(raw, "1:2", "INBOX", true, false, MessageForm::full);
    // Whatever the bytes, a record: one unreadable message must never end a listing.
    require(preview.ok() && full.ok());
    // dump() throws on text that is not UTF-8; an escaping exception ends the run as a crash.
    std::string written = full->dump() + preview->dump();
    require(!written.empty());

    const auto& record = *full;
    require(record["stableId"].get<std::string>().size() == 64);
    require(record["attachments"].is_array());
    require((*preview)["attachments"].empty());
    require(scalars((*preview)["body"].get<std::string>()) <= quill::mail::kPreviewBodyChars);
    std::string body = record["body"];
    require(body.rfind((*preview)["body"].get<std::string>(), 0) == 0);

    // the invitation scan's bounds
    const auto& calendar = record["calendar"];
    require(calendar["items"].is_array() && calendar["items"].size() <= 100);
    require(calendar["issues"].is_array() && calendar["issues"].size() <= 20);
    for (const auto& item : calendar["items"]) {
        require(item["source"].is_string() && item["format"].is_string());
        require(item["kind"].is_string() && item["attendees"].size() <= 200);
    }

    const auto& attachments = record["attachments"];
    for (std::size_t i = 0; i < attachments.size() && i < 8; ++i) {
        require(attachments[i]["id"] == std::to_string(i));
        auto answer = quill::mail::attachment_answer(raw, i);
        if (!answer.ok()) {
            require(answer.error() == "Anhang konnte nicht gelesen werden.");
            require(attachments[i]["size"] == 0);
            continue;
        }
        std::string base64 = (*answer)["base64"];
        require(base64.size() % 4 == 0);
        std::size_t padding = base64.empty() ? 0 : base64.size() - base64.find_last_not_of('=') - 1;
        require(base64.size() / 4 * 3 - padding == attachments[i]["size"].get<std::uint64_t>());
        require((*answer)["contentType"] == attachments[i]["contentType"]);
    }
    auto missing = quill::mail::attachment_answer(raw, attachments.size());
    require(!missing.ok());
    return 0;
}
