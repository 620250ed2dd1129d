// TNEF streams (winmail.dat): a strict reader of the container's attributes, the MAPI property
// lists inside them, and the hand-back of a finished attachment to the attachment reader.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "invitations/invitations.hpp"
#include "invitations/outlook_values.hpp"

namespace quill::outlook_tnef {

enum class TnefError : std::uint8_t {
    BadSignature = 0,
    BadHeader = 1,
    UnsupportedCodePage = 2,
    MessageAfterAttachment = 3,
    BadChecksum = 4,
    UnknownLevel = 5,
    UnknownMessageAttribute = 6,
    UnknownAttachmentAttribute = 7,
    Truncated = 8,
};

// An error with what it carries: the level byte (UnknownLevel) or the identifier (the unknown
// attributes); 0 for the others. The reader passes over an attribute of an unknown identifier
// whose frame is sound, so UnknownMessageAttribute and UnknownAttachmentAttribute keep only
// their numbers; a broken frame is reported by what is broken, whatever its identifier.
struct TnefFailure {
    TnefError error;
    std::uint32_t detail = 0;
    bool operator==(const TnefFailure&) const = default;
};

enum class TnefLevel : std::uint8_t { Message = 1, Attachment = 2 };

// Kinds: the index of the identifier in its level's table. Message kind 8 is the identifier
// 0x00048020, accepted so that streams carrying it stay readable; nothing uses it.
namespace message_kind {
inline constexpr std::uint8_t kMessageClass = 0, kFrom = 1, kSubject = 2, kDateSent = 3,
                              kDateRecd = 4, kMessageStatus = 5, kMessageId = 6,
                              kConversationId = 7, kUnnamed8 = 8, kPriority = 9, kDateModified = 10,
                              kMsgProps = 11, kRecipTable = 12, kOriginalMessageClass = 13,
                              kOwner = 14, kSentFor = 15, kDelegate = 16, kDateStart = 17,
                              kDateEnd = 18, kAidOwner = 19, kRequestRes = 20;
}
namespace attachment_kind {
inline constexpr std::uint8_t kAttachData = 0, kAttachTitle = 1, kAttachMetaFile = 2,
                              kAttachCreateDate = 3, kAttachModifyDate = 4,
                              kAttachTransportFilename = 5, kAttachRendData = 6, kAttachment = 7;
}

// One attribute; data points into the caller's bytes.
struct TnefAttribute {
    TnefLevel level;
    std::uint8_t kind;
    std::string_view data;
};

struct TnefEnd {};

using TnefStep = std::variant<TnefEnd, TnefAttribute, TnefFailure>;

class TnefReader;
using TnefOpened = std::variant<TnefReader, TnefFailure>;

// Reads one stream without copying or allocating. The bytes must outlive the reader.
class TnefReader {
  public:
    // Checks the signature and both header attributes (attTnefVersion, attOemCodepage).
    static TnefOpened open(std::string_view bytes);

    std::uint32_t code_page() const { return code_page_; }

    // The next attribute of a known identifier, the end, or an error; after the end or an
    // error, only the end. An attribute whose identifier the tables lack is skipped when its
    // frame (level, length within the input, checksum) is sound.
    TnefStep next_attribute();

  private:
    TnefReader(std::string_view rest, std::uint32_t code_page)
        : rest_(rest), code_page_(code_page) {}
    TnefFailure finish(TnefError error, std::uint32_t detail = 0);

    std::string_view rest_;
    std::uint32_t code_page_ = 0;
    bool message_allowed_ = true;
    bool finished_ = false;
};

inline constexpr std::uint32_t kMaxListProperties = 4096;
inline constexpr std::uint32_t kMaxListValues = 4096;
inline constexpr std::size_t kMaxPropertyValue = 8'000'000;

// Reads the MAPI property list of an attMsgProps or attAttachment attribute into the record;
// false when it is not readable (what was stored before stays). Later properties replace
// earlier ones of the same key, whatever their types.
bool read_tnef_property_list(std::string_view bytes, outlook_values::OutlookProperties& properties);

// The attachment reader, as the hand-back of an Outlook attachment calls it: scan, content,
// file name, MIME type (both possibly empty), source label, depth.
using AttachmentReader =
    std::function<void(invitations::InvitationScan&, std::string_view, std::string_view,
                       std::string_view, std::string_view, unsigned)>;

// Hands a finished TNEF attachment with attachment data to the attachment reader, one level
// deeper and labelled "<label> › <name>" ("Outlook-Anhang" without a name).
void read_msg_attachment(const outlook_values::OutlookProperties& properties,
                         std::uint16_t code_page, std::string_view label, unsigned depth,
                         invitations::InvitationScan& scan, const AttachmentReader& reader);

}  // namespace quill::outlook_tnef
