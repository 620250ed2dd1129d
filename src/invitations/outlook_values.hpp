// The MAPI properties that the Outlook readers (.msg files and TNEF streams) keep of an item,
// under the five-character keys both readers form, and the values read back from them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quill::outlook_values {

// MAPI property types (the low word of a property tag).
inline constexpr std::uint16_t kPtShort = 0x0002;
inline constexpr std::uint16_t kPtLong = 0x0003;
inline constexpr std::uint16_t kPtBoolean = 0x000B;
inline constexpr std::uint16_t kPtObject = 0x000D;
inline constexpr std::uint16_t kPtString8 = 0x001E;
inline constexpr std::uint16_t kPtUnicode = 0x001F;
inline constexpr std::uint16_t kPtSystime = 0x0040;
inline constexpr std::uint16_t kPtBinary = 0x0102;

// Property set GUIDs in their stored byte order (the first three fields little-endian).
using Guid = std::array<std::uint8_t, 16>;
// PSETID_Appointment {00062002-0000-0000-C000-000000000046}
inline constexpr Guid kPsetidAppointment = {0x02, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// PSETID_Meeting {6ED8DA90-450B-101B-98DA-00AA003F1305}
inline constexpr Guid kPsetidMeeting = {0x90, 0xDA, 0xD8, 0x6E, 0x0B, 0x45, 0x1B, 0x10,
                                        0x98, 0xDA, 0x00, 0xAA, 0x00, 0x3F, 0x13, 0x05};

// One stored property: its type and its value bytes as stored, undecoded.
struct OutlookProperty {
    std::uint16_t type = 0;
    std::string value;
};

// Property key to property, for one message or attachment.
using OutlookProperties = std::map<std::string, OutlookProperty, std::less<>>;

// "p" and the id as four lower-case hex digits, for ids below 0x8000; empty otherwise.
std::string tagged_property_key(std::uint16_t id);
// "a" (PSETID_Appointment) or "m" (PSETID_Meeting) and the LID as at least four lower-case hex
// digits; empty for any other property set.
std::string named_property_key(const Guid& property_set, std::uint32_t lid);

// True for exactly the 24 keys the readers keep, compared byte for byte.
bool is_wanted_msg_property(std::string_view key);

// A kept string property as text: PT_UNICODE as UTF-16LE, PT_STRING8 in the encoding of the
// code page's low 16 bits (windows-1252 when the table has none), no byte-order mark looked
// for, malformed input as U+FFFD, trailing U+0000 removed. Empty for a missing key or another
// type. Never fails.
std::string msg_property_text(const OutlookProperties& properties, std::string_view key,
                              std::uint32_t code_page);

// PT_SHORT or PT_BOOLEAN (16 bits) or PT_LONG (32 bits), little-endian; 0 when missing, of
// another type or too short.
std::uint32_t integer_property(const OutlookProperties& properties, std::string_view key);

// A PT_BINARY value of 1 to 4,096 bytes as lower-case hex; empty otherwise.
std::string binary_property_hex(const OutlookProperties& properties, std::string_view key);

}  // namespace quill::outlook_values
