#include "invitations/invitations.hpp"

#include "platform/mime/mime.hpp"

namespace quill::invitations {

namespace {

namespace mime = platform::mime;

constexpr std::string_view kLimited =
    "Die Terminprüfung wurde wegen Größe oder Verschachtelung begrenzt. Der Anhang bleibt zum "
    "Speichern verfügbar.";

std::string part_label(GMimeObject* part, std::string_view parent) {
    std::optional<std::string> name = mime::disposition_parameter(part, "filename");
    if (!name || name->empty()) name = mime::content_type_parameter(part, "name");
    if (!name || name->empty()) return std::string(parent);
    return std::string(parent) + " \u203A " + *name;
}

}  // namespace

void add_invitation_issue(InvitationScan& scan, std::string_view source, std::string_view format,
                          std::string_view message) {
    nlohmann::json issue = {{"source", source}, {"format", format}, {"message", message}};
    if (scan.issues.size() >= kMaxIssues) return;
    for (const auto& existing : scan.issues) {
        if (existing == issue) return;
    }
    scan.issues.push_back(std::move(issue));
}

void scan_invitation_parts(InvitationScan& scan, GMimeObject* part, std::string_view label,
                           unsigned depth) {
    if (!part) return;
    std::string here = part_label(part, label);
    if (GMIME_IS_MULTIPART(part)) {
        ++scan.visits;
        if (depth > kMaxDepth || scan.visits > kMaxVisits || scan.budget > kMaxBudget) {
            add_invitation_issue(scan, here, "Datei", kLimited);
            return;
        }
        GMimeMultipart* multipart = GMIME_MULTIPART(part);
        int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i) {
            scan_invitation_parts(scan, g_mime_multipart_get_part(multipart, i), here, depth + 1);
        }
    }
}

}  // namespace quill::invitations
