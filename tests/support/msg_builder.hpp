// Outlook .msg files for tests, written with libgsf's GsfOutfileMSOle: a tree of storages and
// streams, property streams with their value streams, and the named-property map.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::test {

struct CfbStorage {
    std::vector<std::pair<std::string, std::string>> streams;
    std::vector<std::pair<std::string, CfbStorage>> storages;

    CfbStorage& storage(std::string name);
    CfbStorage& stream(std::string name, std::string bytes);
};

// The compound file's bytes; children are written in the order given.
std::string write_compound_file(const CfbStorage& root);

// One entry of a property stream: PT_STRING8, PT_UNICODE and PT_BINARY values go into their
// own "__substg1.0_<TAG>" stream, every other value into the entry's 8 bytes.
struct MsgProperty {
    std::uint32_t tag;
    std::string value;
};

inline constexpr std::size_t kRootHeader = 32;
inline constexpr std::size_t kEmbeddedHeader = 24;
inline constexpr std::size_t kAttachmentHeader = 8;

// Writes "__properties_version1.0" and the value streams into the storage.
CfbStorage& put_properties(CfbStorage& storage, std::size_t header_size,
                           const std::vector<MsgProperty>& properties);

// One entry of the named-property entry stream: LID, GUID index (3 and up: the GUID stream),
// string-name flag, property index (the id less 0x8000).
struct NamedEntry {
    std::uint32_t lid;
    std::uint16_t guid_index;
    bool string_name;
    std::uint16_t property_index;
};

// "__nameid_version1.0" with its GUID and entry streams.
CfbStorage& put_named_properties(CfbStorage& root, const std::vector<std::string>& guids,
                                 const std::vector<NamedEntry>& entries);

}  // namespace quill::test
