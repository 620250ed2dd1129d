/*
 * Reads Outlook .msg files, which are compound files with storages as folders and streams as
 * files. open_outlook_msg checks that the bytes hold a message, then read_outlook_msg treats each
 * message storage alike: first the named-property table, then the property stream that needs it,
 * then the attachments. Items and attachment data leave through the hooks; an embedded message is
 * read by recursion with the table of the message around it as a fallback. Failure is passed as
 * nullopt by the readers and as `true` by read_outlook_msg, and ends in a single issue for the
 * whole file.
 */
#include "invitations/outlook_msg.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace quill::outlook_msg {

namespace {

namespace cfb = platform::cfb;
using outlook_values::Guid;
using outlook_values::OutlookProperties;
using outlook_values::OutlookProperty;

constexpr std::string_view kUnreadable =
    "Outlook-Datei erkannt, aber der MSG-Inhalt ist beschädigt oder nicht lesbar.";
constexpr std::string_view kPartial = "Die MSG-Datei konnte nur teilweise gelesen werden.";
constexpr std::string_view kTooDeep =
    "Weitere verschachtelte Outlook-Dateien vorhanden; die Prüfung wurde begrenzt.";
constexpr std::string_view kAttachPrefix = "__attach_version1.0_";

// The caller must make sure that four bytes exist at `at`; here the checks on stream size and
// record length do so. The casts through unsigned char prevent sign extension of high bytes.
std::uint32_t le32(std::string_view bytes, std::size_t at) {
    auto b = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
    };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

std::uint16_t le16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// The root already ends in a slash: "/" and "a" give "/a", "/a" and "b" give "/a/b".
std::string child_path(const std::string& path, std::string_view name) {
    return (path == "/" ? path : path + "/") + std::string(name);
}

// The tag is written as eight upper-case hex digits: 0x0037001F gives "__substg1.0_0037001F", 20
// characters that fit the buffer with their terminator.
std::string value_stream_name(std::uint32_t tag) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "__substg1.0_%08X", tag);
    return buffer;
}

// The named-property table of a message storage; nothing when it cannot be read.
std::optional<NamedPropertyTable> read_named_properties(const cfb::CompoundFile& file,
                                                        const std::string& path) {
    std::string storage = child_path(path, "__nameid_version1.0");
    std::optional<std::string> guids = read_msg_stream(file, storage + "/__substg1.0_00020102");
    std::optional<std::string> entries = read_msg_stream(file, storage + "/__substg1.0_00030102");
    // Only unreadable streams fail. Missing ones arrive as empty strings and lead to an empty
    // table, which makes read_outlook_msg use the parent's.
    if (!guids || !entries) return std::nullopt;
    if (entries->size() > kMaxNamedEntries || entries->size() % 8 != 0) return std::nullopt;
    NamedPropertyTable table;
    for (std::size_t at = 0; at < entries->size(); at += 8) {
        std::uint32_t lid = le32(*entries, at);
        std::uint16_t index_and_kind = le16(*entries, at + 4);
        std::uint16_t property_index = le16(*entries, at + 6);
        if (index_and_kind & 1) continue;  // a string name
        // The low bit tells names from numbers and the rest is the GUID index. A value of 0x0008
        // gives index 4, so the GUID lies at (4 - 3) * 16 = 16 and the list must hold 32 bytes.
        std::size_t guid_index = index_and_kind >> 1;
        // Index values below 3 have no place in the GUID stream, and the subtraction below would
        // wrap for them.
        if (guid_index < 3) continue;  // PS_MAPI, PS_PUBLIC_STRINGS: never wanted
        std::size_t offset = (guid_index - 3) * 16;
        if (guids->size() < offset + 16) continue;
        // The sum 0x8000 + index must fit in 16 bits; an index of 0x8000 would wrap to id 0, so
        // the table is refused as damaged.
        if (property_index >= 0x8000) return std::nullopt;
        Guid guid;
        std::copy_n(guids->begin() + static_cast<std::ptrdiff_t>(offset), 16, guid.begin());
        table[static_cast<std::uint16_t>(0x8000 + property_index)] = {guid, lid};
    }
    return table;
}

}  // namespace

// Keeps three cases apart: nullopt for an entry that cannot be read, an empty string for one that
// is absent or no stream, and otherwise the content, read with kMaxStream as the limit. Callers
// rely on this to treat optional streams as empty rather than damaged.
std::optional<std::string> read_msg_stream(const cfb::CompoundFile& file, const std::string& path) {
    cfb::EntryKind kind = file.kind(path);
    if (kind == cfb::EntryKind::Unreadable) return std::nullopt;
    if (kind != cfb::EntryKind::Stream) return std::string();
    return file.read_stream(path, kMaxStream);
}

// Reads the 16-byte records that follow a header of `header_size` bytes. One unreadable value
// makes the whole set fail, so callers never work with a silently shortened one.
std::optional<OutlookProperties> read_property_stream(const cfb::CompoundFile& file,
                                                      const std::string& path,
                                                      const NamedPropertyTable& table,
                                                      std::size_t header_size) {
    std::optional<std::string> stream =
        read_msg_stream(file, child_path(path, "__properties_version1.0"));
    if (!stream) return std::nullopt;
    std::size_t n = stream->size();
    // The first test must come first, as the unsigned difference would wrap. It also refuses a
    // missing stream, which arrives empty. With a header of 32, a stream of 80 bytes holds three
    // records.
    if (n < header_size || (n - header_size) % 16 != 0 || n > kMaxPropertyStream) {
        return std::nullopt;
    }
    OutlookProperties properties;
    for (std::size_t at = header_size; at < n; at += 16) {
        std::uint32_t tag = le32(*stream, at);
        // The low half of the tag is the type and the high half the id: 0x0037001F splits into
        // type 0x001F and id 0x0037.
        auto type = static_cast<std::uint16_t>(tag & 0xFFFF);
        auto id = static_cast<std::uint16_t>(tag >> 16);
        std::string key;
        auto named = table.find(id);
        if (named != table.end()) {
            key = outlook_values::named_property_key(named->second.first, named->second.second);
        } else {
            key = outlook_values::tagged_property_key(id);
        }
        // Skipped before the value stream is opened, so damage in a property nobody needs does not
        // fail the set.
        if (!outlook_values::is_wanted_msg_property(key)) continue;

        OutlookProperty property{type, {}};
        // Values of variable length lie in a stream of their own, named after the tag; others sit
        // in the last eight bytes of the record.
        if (type == outlook_values::kPtString8 || type == outlook_values::kPtUnicode ||
            type == outlook_values::kPtBinary) {
            std::optional<std::string> value =
                read_msg_stream(file, child_path(path, value_stream_name(tag)));
            if (!value) return std::nullopt;
            property.value = std::move(*value);
        } else {
            property.value = stream->substr(at + 8, 8);
        }
        auto existing = properties.find(key);
        // An item that stores a text twice is read in its Unicode form, whatever the order.
        if (existing != properties.end() && type == outlook_values::kPtString8 &&
            existing->second.type == outlook_values::kPtUnicode) {
            continue;
        }
        properties[key] = std::move(property);
    }
    return properties;
}

// Returns true if some part of the message could not be read. What the hooks were given before
// that point stays in the scan.
bool read_outlook_msg(const cfb::CompoundFile& file, const std::string& path,
                      const NamedPropertyTable& parent_table, std::string_view label,
                      unsigned depth, invitations::InvitationScan& scan,
                      const OutlookHooks& hooks) {
    if (depth > kMaxMsgDepth) {
        invitations::add_invitation_issue(scan, label, "MSG", kTooDeep);
        // False, because the issue just added already tells the user; the caller goes on with its
        // next attachment.
        return false;
    }
    std::optional<NamedPropertyTable> own_table = read_named_properties(file, path);
    if (!own_table) return true;
    // An embedded message may have no table of its own and then uses the ids of the message around
    // it. `own_table` lives until this call returns, so the reference may be passed down the
    // recursion.
    const NamedPropertyTable& table = own_table->empty() ? parent_table : *own_table;

    std::optional<OutlookProperties> properties =
        read_property_stream(file, path, table, path == "/" ? 32 : 24);
    if (!properties) return true;
    std::uint32_t page = outlook_values::integer_property(*properties, "p3ffd");
    // A page of 0 is replaced by 1252, the Western European Windows code page.
    auto code_page = static_cast<std::uint16_t>(page == 0 ? 1252 : page);
    // Called before the attachments are touched, so the item is reported even if one of them turns
    // out to be damaged.
    if (hooks.item) hooks.item(scan, *properties, "", "", code_page, label, "MSG");

    std::optional<std::vector<std::string>> children = file.children(path);
    if (!children) return true;
    std::vector<std::string> attachments;
    for (const std::string& name : *children) {
        if (!name.starts_with(kAttachPrefix)) continue;
        cfb::EntryKind kind = file.kind(child_path(path, name));
        // an attachment the reader cannot open is a part of the item not read
        if (kind == cfb::EntryKind::Unreadable) return true;
        if (kind == cfb::EntryKind::Storage) attachments.push_back(name);
    }
    // Counted before any is opened: a message over the limit has none of its attachments read and
    // is reported as partial.
    if (attachments.size() > kMaxAttachments) return true;
    for (const std::string& name : attachments) {
        std::string attachment_path = child_path(path, name);
        // Attachments carry no table of their own here and are read with the message's.
        std::optional<OutlookProperties> attachment =
            read_property_stream(file, attachment_path, table, 8);
        if (!attachment) return true;
        std::string file_name = outlook_values::msg_property_text(*attachment, "p3707", code_page);
        if (file_name.empty()) {
            file_name = outlook_values::msg_property_text(*attachment, "p3704", code_page);
        }
        std::string attachment_label =
            std::string(label) + " \u203A " + (file_name.empty() ? "Outlook-Anhang" : file_name);
        // An attached Outlook item is a storage under this name, not a stream, and is read as a
        // message in its own right.
        std::string embedded = child_path(attachment_path, "__substg1.0_3701000D");
        cfb::EntryKind embedded_kind = file.kind(embedded);
        if (embedded_kind == cfb::EntryKind::Unreadable) return true;
        if (embedded_kind == cfb::EntryKind::Storage) {
            // The first unreadable part ends the walk on every level above it, so attachments
            // after it are not examined.
            if (read_outlook_msg(file, embedded, table, attachment_label, depth + 1, scan, hooks)) {
                return true;
            }
            continue;
        }
        auto data = attachment->find("p3701");
        // An attachment without stored data is passed over and does not make the file partial.
        if (data == attachment->end()) continue;
        std::string mime = outlook_values::msg_property_text(*attachment, "p370e", code_page);
        if (hooks.attachment) {
            // The deeper level goes along so that nesting continues to count across file formats.
            hooks.attachment(scan, data->second.value, file_name, mime, attachment_label,
                             depth + 1);
        }
    }
    return false;
}

void open_outlook_msg(invitations::InvitationScan& scan, std::string_view bytes,
                      std::string_view label, unsigned depth, const OutlookHooks& hooks) {
    // A damaged file makes libgsf warn on standard error about each piece it cannot follow;
    // the issue added to the scan is the report. Declared first, so that it also covers the
    // release of the file.
    const cfb::QuietLibraryLog quiet;
    std::optional<cfb::CompoundFile> file = cfb::CompoundFile::open(bytes);
    if (!file) {
        invitations::add_invitation_issue(scan, label, "MSG", kUnreadable);
        return;
    }
    // Another kind of compound document (a Word file, say) is no Outlook item; one whose
    // property stream the reader refuses is a damaged one.
    cfb::EntryKind properties = file->kind("/__properties_version1.0");
    if (properties == cfb::EntryKind::Unreadable) {
        invitations::add_invitation_issue(scan, label, "MSG", kUnreadable);
        return;
    }
    if (properties != cfb::EntryKind::Stream) return;
    // The root has no message around it, so its fallback table is empty and ids in the named range
    // are then keyed by their plain number.
    if (read_outlook_msg(*file, "/", NamedPropertyTable{}, label, depth, scan, hooks)) {
        invitations::add_invitation_issue(scan, label, "MSG", kPartial);
    }
}

}  // namespace quill::outlook_msg
