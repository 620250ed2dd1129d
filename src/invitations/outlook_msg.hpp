// Outlook items (.msg compound files): the properties of the message and of its attachments,
// embedded messages read one level deeper, every other attachment handed back to the
// attachment reader. Reading never fails; problems become issues of the scan.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "invitations/invitations.hpp"
#include "invitations/outlook_tnef.hpp"
#include "invitations/outlook_values.hpp"
#include "platform/cfb/compound_file.hpp"

namespace quill::outlook_msg {

// The item mapping: scan, properties, fallback class, fallback subject, code page, source
// label, format ("MSG" here).
using ItemMapper = std::function<void(
    invitations::InvitationScan&, const outlook_values::OutlookProperties&, std::string_view,
    std::string_view, std::uint16_t, std::string_view, std::string_view)>;

// Where the items and the other attachments of an Outlook item go.
struct OutlookHooks {
    ItemMapper item;
    outlook_tnef::AttachmentReader attachment;
};

// Named-property id (0x8000 and up) to its property set and LID.
using NamedPropertyTable = std::map<std::uint16_t, std::pair<outlook_values::Guid, std::uint32_t>>;

inline constexpr std::uint64_t kMaxStream = 8'000'000;
inline constexpr std::size_t kMaxPropertyStream = 65'536;
inline constexpr std::size_t kMaxNamedEntries = 32'768;
inline constexpr std::size_t kMaxAttachments = 256;
inline constexpr unsigned kMaxMsgDepth = 8;

// Reads a .msg body found at the given depth under the given source label.
void open_outlook_msg(invitations::InvitationScan& scan, std::string_view bytes,
                      std::string_view label, unsigned depth, const OutlookHooks& hooks);

// One message storage with its item and attachments; true when something in it (or in a
// message inside it) could not be read.
bool read_outlook_msg(const platform::cfb::CompoundFile& file, const std::string& path,
                      const NamedPropertyTable& parent_table, std::string_view label,
                      unsigned depth, invitations::InvitationScan& scan, const OutlookHooks& hooks);

// The wanted properties of one storage's property stream; nothing when the stream is missing
// or unusable or one of its wanted values could not be read.
std::optional<outlook_values::OutlookProperties> read_property_stream(
    const platform::cfb::CompoundFile& file, const std::string& path,
    const NamedPropertyTable& table, std::size_t header_size);

// One stream whole: empty bytes when the path names nothing or a storage; nothing when it is
// above 8,000,000 bytes or cannot be read.
std::optional<std::string> read_msg_stream(const platform::cfb::CompoundFile& file,
                                           const std::string& path);

}  // namespace quill::outlook_msg
