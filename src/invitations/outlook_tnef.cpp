/*
 * Turns a TNEF stream into properties in two layers. The reader checks a fixed 40-byte header,
 * then yields one attribute per call as a view of the caller's bytes, moving only past frames
 * whose length and checksum hold. The list parser takes the data of an attribute and copies the
 * wanted values into a map by key, from which the last function draws content, name and MIME type
 * for the callback. The map owns its values, so it may outlive the input.
 */
#include "invitations/outlook_tnef.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "platform/text/charset.hpp"

namespace quill::outlook_tnef {

namespace {

using outlook_values::OutlookProperties;
using outlook_values::OutlookProperty;

constexpr std::uint32_t kSignature = 0x223E9F78;
constexpr std::uint32_t kTnefVersionId = 0x00089006;
constexpr std::uint32_t kOemCodepageId = 0x00069007;

// Indexed by kind.
constexpr std::uint32_t kMessageIds[] = {
    0x00078008, 0x00008000, 0x00018004, 0x00038005, 0x00038006, 0x00068007, 0x00018009,
    0x0001800B, 0x00048020, 0x0004800D, 0x00038020, 0x00069003, 0x00069004, 0x00070600,
    0x00060000, 0x00060001, 0x00060002, 0x00030006, 0x00030007, 0x00050008, 0x00040009};
// The order must match the attachment_kind constants, since the position found here becomes the
// kind: 0x00069005 stands at index 7, which is kAttachment.
constexpr std::uint32_t kAttachmentIds[] = {0x0006800F, 0x00018010, 0x00068011, 0x00038012,
                                            0x00038013, 0x00069001, 0x00069002, 0x00069005};

// Does no bounds check; the caller makes sure of four bytes from at on. Without the step through
// unsigned char, a signed byte 9F would widen to FFFFFF9F and spoil the higher bytes. 78 9F 3E 22
// gives 0x223E9F78.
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

// Wraps modulo 65536 like the 16-bit checksum field: 258 bytes of FF add up to 65790 and give 254.
// Empty data gives 0.
std::uint16_t byte_sum(std::string_view data) {
    std::uint16_t sum = 0;
    for (char c : data) sum = static_cast<std::uint16_t>(sum + static_cast<unsigned char>(c));
    return sum;
}

template <std::size_t N>
int kind_of(const std::uint32_t (&table)[N], std::uint32_t id) {
    const std::uint32_t* found = std::find(std::begin(table), std::end(table), id);
    return found == std::end(table) ? -1 : static_cast<int>(found - std::begin(table));
}

}  // namespace

// Checks run in stream order, with a length test before each part, so the first fault decides the
// error: five bytes with a wrong signature give BadSignature, with the right one Truncated.
TnefOpened TnefReader::open(std::string_view bytes) {
    auto failure = [](TnefError error) { return TnefOpened(TnefFailure{error}); };
    const std::size_t n = bytes.size();
    if (n < 4) return failure(TnefError::Truncated);
    if (le32(bytes, 0) != kSignature) return failure(TnefError::BadSignature);
    if (n < 6) return failure(TnefError::Truncated);

    // attTnefVersion at 6: level, identifier, length, 4 data bytes, checksum.
    if (n < 15) return failure(TnefError::Truncated);
    if (bytes[6] != 1 || le32(bytes, 7) != kTnefVersionId || le32(bytes, 11) != 4) {
        return failure(TnefError::BadHeader);
    }
    if (n < 19) return failure(TnefError::Truncated);
    if (le32(bytes, 15) != 0x00010000) return failure(TnefError::BadHeader);
    if (n < 21) return failure(TnefError::Truncated);
    // The data bytes were just found to be 00 00 01 00, so their sum can only be 1.
    if (le16(bytes, 19) != 1) return failure(TnefError::BadChecksum);

    // attOemCodepage at 21: 8 data bytes, one 64-bit number.
    if (n < 30) return failure(TnefError::Truncated);
    if (bytes[21] != 1 || le32(bytes, 22) != kOemCodepageId || le32(bytes, 26) != 8) {
        return failure(TnefError::BadHeader);
    }
    if (n < 40) return failure(TnefError::Truncated);
    if (le16(bytes, 38) != byte_sum(bytes.substr(30, 8))) return failure(TnefError::BadChecksum);
    // The number is 64 bits wide but only the low half is kept, so a high half other than 0 is
    // refused rather than cut off.
    if (le32(bytes, 34) != 0) return failure(TnefError::UnsupportedCodePage);
    std::uint32_t code_page = le32(bytes, 30);
    if (!platform::text::code_page_encoding(static_cast<std::uint16_t>(code_page & 0xFFFF))) {
        return failure(TnefError::UnsupportedCodePage);
    }
    return TnefReader(bytes.substr(40), code_page);
}

// Every error of next_attribute leaves through here. After a broken frame the start of the next
// one is unknown, so reading cannot resume.
TnefFailure TnefReader::finish(TnefError error, std::uint32_t detail) {
    finished_ = true;
    rest_ = {};
    return TnefFailure{error, detail};
}

// Works on a local copy of the remaining bytes and moves rest_ only after the whole frame has
// passed. A frame is 11 bytes plus its data: level 1, identifier 4, length 4, data, checksum 2.
// The loop goes round only for skipped attributes.
TnefStep TnefReader::next_attribute() {
    while (true) {
        if (finished_) return TnefEnd{};
        if (rest_.empty()) {
            finished_ = true;
            return TnefEnd{};
        }
        auto level_byte = static_cast<unsigned char>(rest_[0]);
        TnefLevel level;
        if (level_byte == 1) {
            if (!message_allowed_) return finish(TnefError::MessageAfterAttachment);
            level = TnefLevel::Message;
        } else if (level_byte == 2) {
            // Cleared before the identifier is looked at, so even an attachment attribute that is
            // then skipped rules out message attributes after it.
            message_allowed_ = false;
            level = TnefLevel::Attachment;
        } else {
            return finish(TnefError::UnknownLevel, level_byte);
        }
        std::string_view rest = rest_.substr(1);

        if (rest.size() < 4) return finish(TnefError::Truncated);
        std::uint32_t id = le32(rest, 0);
        int kind =
            level == TnefLevel::Message ? kind_of(kMessageIds, id) : kind_of(kAttachmentIds, id);
        rest.remove_prefix(4);

        if (rest.size() < 4) return finish(TnefError::Truncated);
        std::uint32_t length = le32(rest, 0);
        rest.remove_prefix(4);
        if (rest.size() < length) return finish(TnefError::Truncated);
        std::string_view data = rest.substr(0, length);
        rest.remove_prefix(length);
        if (rest.size() < 2) return finish(TnefError::Truncated);
        if (le16(rest, 0) != byte_sum(data)) return finish(TnefError::BadChecksum);
        rest_ = rest.substr(2);
        // Outlook writes attributes the table lacks (attBody, attParentID and the like); one in a
        // sound frame is passed over, as other TNEF readers do.
        if (kind >= 0) return TnefAttribute{level, static_cast<std::uint8_t>(kind), data};
    }
}

// ---- MAPI property lists ----

namespace {

// A bounded cursor over a property list; every read checks the bytes left first.
class ListCursor {
  public:
    explicit ListCursor(std::string_view bytes) : rest_(bytes) {}

    bool u32(std::uint32_t& out) {
        if (rest_.size() < 4) return false;
        out = le32(rest_, 0);
        rest_.remove_prefix(4);
        return true;
    }
    bool take(std::uint64_t size, std::string_view& out) {
        if (rest_.size() < size) return false;
        out = rest_.substr(0, static_cast<std::size_t>(size));
        rest_.remove_prefix(static_cast<std::size_t>(size));
        return true;
    }
    bool skip(std::uint64_t size) {
        std::string_view ignored;
        return take(size, ignored);
    }
    // A length-prefixed value padded to a multiple of 4.
    bool counted(std::string_view& out) {
        std::uint32_t length = 0;
        if (!u32(length)) return false;
        if (!take(length, out)) return false;
        // The outer modulo turns a full 4 into 0: length 5 needs 3 bytes of padding, length 8
        // none. Padding is required after the last value too, so a list cut off there fails.
        return skip((4 - length % 4) % 4);
    }

  private:
    std::string_view rest_;
};

// The size of one value of a fixed type; 0 for a variable type, -1 for an unsupported one.
int fixed_size(std::uint16_t type) {
    switch (type) {
        case 0x0001:
            return 0;
        case 0x0002:
        case 0x0003:
        case 0x0004:
        case 0x000A:
        case 0x000B:
            return 4;
        case 0x0005:
        case 0x0006:
        case 0x0007:
        case 0x0014:
        case 0x0040:
            return 8;
        case 0x0048:
            return 16;
        // Variable types land here as well, so read_property tests is_variable first. For other
        // types the next property cannot be located and the list has to stop.
        default:
            return -1;
    }
}

bool is_variable(std::uint16_t type) {
    return type == outlook_values::kPtObject || type == outlook_values::kPtString8 ||
           type == outlook_values::kPtUnicode || type == outlook_values::kPtBinary;
}

// One property: its key and first value; false when the list cannot be read on.
bool read_property(ListCursor& cursor, std::string& key, std::uint16_t& type,
                   std::optional<std::string_view>& first) {
    std::uint32_t tag = 0;
    if (!cursor.u32(tag)) return false;
    // The low word is the type and the high word the id: 0x3701000D is id 3701 of type PT_OBJECT
    // and gets the key p3701.
    type = static_cast<std::uint16_t>(tag & 0xFFFF);
    auto id = static_cast<std::uint16_t>(tag >> 16);
    if (id >= 0x8000) {
        std::string_view guid_bytes;
        std::uint32_t name_kind = 0;
        if (!cursor.take(16, guid_bytes) || !cursor.u32(name_kind)) return false;
        if (name_kind == 0) {
            std::uint32_t lid = 0;
            if (!cursor.u32(lid)) return false;
            outlook_values::Guid guid;
            std::copy(guid_bytes.begin(), guid_bytes.end(), guid.begin());
            key = outlook_values::named_property_key(guid, lid);
        } else if (name_kind == 1) {
            std::string_view name;
            // The name is read only to move past it. The empty key is not a wanted one, so the
            // value that follows is read and then dropped.
            if (!cursor.counted(name)) return false;
            key.clear();
        } else {
            return false;
        }
    } else {
        key = outlook_values::tagged_property_key(id);
    }

    bool multi = (type & 0x1000) != 0;
    // With the flag removed, a multi-valued 0x101F is kept as 0x001F and decodes like a single
    // PT_UNICODE value.
    type = static_cast<std::uint16_t>(type & ~0x1000);
    first.reset();
    if (is_variable(type) || multi) {
        std::uint32_t count = 0;
        if (!cursor.u32(count) || count > kMaxListValues) return false;
        int size = is_variable(type) ? 0 : fixed_size(type);
        if (size < 0) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string_view value;
            if (size == 0 && is_variable(type)) {
                if (!cursor.counted(value)) return false;
            } else if (!cursor.take(static_cast<std::uint64_t>(size), value)) {
                return false;
            }
            // Only the first value is kept, but the others must still be consumed to bring the
            // cursor to the next property. A count of 0 leaves first without a value.
            if (i == 0) first = value;
        }
        return true;
    }
    int size = fixed_size(type);
    if (size < 0) return false;
    std::string_view value;
    if (!cursor.take(static_cast<std::uint64_t>(size), value)) return false;
    // PT_SHORT and PT_BOOLEAN are 16 bits in a 4-byte slot.
    if (type == outlook_values::kPtShort || type == outlook_values::kPtBoolean) {
        value = value.substr(0, 2);
    }
    first = value;
    return true;
}

}  // namespace

bool read_tnef_property_list(std::string_view bytes, OutlookProperties& properties) {
    ListCursor cursor(bytes);
    std::uint32_t count = 0;
    if (!cursor.u32(count) || count > kMaxListProperties) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string key;
        std::uint16_t type = 0;
        std::optional<std::string_view> first;
        if (!read_property(cursor, key, type, first)) return false;
        // A property that has no value, is unwanted or is too large is passed over and leaves an
        // earlier one of the same key in place.
        if (!first || !outlook_values::is_wanted_msg_property(key)) continue;
        if (first->size() > kMaxPropertyValue) continue;
        properties[key] = OutlookProperty{type, std::string(*first)};
    }
    return true;
}

void read_msg_attachment(const OutlookProperties& properties, std::uint16_t code_page,
                         std::string_view label, unsigned depth, invitations::InvitationScan& scan,
                         const AttachmentReader& reader) {
    auto data_property = properties.find("p3701");
    if (data_property == properties.end()) return;
    std::string name = outlook_values::msg_property_text(properties, "p3707", code_page);
    if (name.empty()) name = outlook_values::msg_property_text(properties, "p3704", code_page);
    std::string mime = outlook_values::msg_property_text(properties, "p370e", code_page);
    std::string attachment_label =
        std::string(label) + " \u203A " + (name.empty() ? "Outlook-Anhang" : name);
    std::string_view data = data_property->second.value;
    // With fewer than 16 bytes the content becomes empty, and the reader is still called.
    if (data_property->second.type == outlook_values::kPtObject) {
        // The interface identifier in front of an embedded object.
        data = data.size() < 16 ? std::string_view() : data.substr(16);
    }
    // Calling an empty std::function would throw, hence the test. data is a view into properties,
    // so a reader that keeps the content must copy it.
    if (reader) reader(scan, data, name, mime, attachment_label, depth + 1);
}

}  // namespace quill::outlook_tnef
