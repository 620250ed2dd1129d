/*
 * Binds the general codec to the concrete records: each function makes one codec call, and the
 * member lists come from the codec_form overloads of the headers, so a change of format belongs
 * there.
 */
#include "profile/records.hpp"

#include "platform/crypto/sha256.hpp"

namespace quill::records {

Json contact_to_value(const std::vector<Contact>& contacts) {
    return codec::write_value(contacts);
}

std::string snapshot_fingerprint(const Snapshot& snapshot) {
    return platform::crypto::sha256_hex(codec::write_json(snapshot));
}

Result<Data> read_data_json(std::string_view text) {
    return codec::read_json<Data>(text);
}

Result<Data> read_data(Json&& value) {
    // A named rvalue reference is an lvalue, so the move has to be repeated.
    return codec::read_value<Data>(std::move(value));
}

platform::crypto::SecretBytes write_data_json(const Data& data) {
    platform::crypto::SecretBytes out;
    // Starting capacity only; the text may grow past 128 bytes.
    out.reserve(128);
    codec::write_json(data, out);
    return out;
}

Result<std::map<std::string, Json>> read_json_object_map(Json&& value) {
    return codec::read_value<std::map<std::string, Json>>(std::move(value));
}

}  // namespace quill::records

namespace quill::ridgenote {

Result<nlohmann::json> category_to_json(const std::vector<Category>& categories) {
    return codec::write_value(categories);
}

}  // namespace quill::ridgenote
