#pragma once
// A listing's `_sync` as JSON arrays: its UID lists travel as binary values of 32-bit
// little-endian UIDs, which the tests compare as the numbers they stand for.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace quill::test {

inline std::vector<std::uint8_t> uid_bytes(const std::vector<std::uint32_t>& uids) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t uid : uids)
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<std::uint8_t>(uid >> shift));
    return bytes;
}

inline nlohmann::json sync_lists(const nlohmann::json& sync) {
    nlohmann::json out = sync;
    if (!out.is_object()) return out;
    for (auto& value : out) {
        if (!value.is_binary()) continue;
        const auto& bytes = value.get_binary();
        nlohmann::json uids = nlohmann::json::array();
        for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4)
            uids.push_back(std::uint32_t{bytes[i]} | std::uint32_t{bytes[i + 1]} << 8 |
                           std::uint32_t{bytes[i + 2]} << 16 | std::uint32_t{bytes[i + 3]} << 24);
        if (bytes.size() % 4 != 0) uids.push_back("a broken list");
        value = std::move(uids);
    }
    return out;
}

}  // namespace quill::test
