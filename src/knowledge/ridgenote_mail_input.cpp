#include "knowledge/ridgenote.hpp"

namespace quill::ridgenote {

Result<MailInput> deserialize_mail_input(const Json& value) {
    // nlohmann's objects keep their members in byte order, which is the order of examination.
    return codec::read_value<MailInput>(value);
}

Result<std::size_t> mail_input_field_index(std::string_view name) {
    using Form = codec::detail::Codec<MailInput>;
    std::size_t index = Form::index_of(name);
    if (index == Form::N)
        return fail(codec::detail::unknown_field(name, Form::keys.data(), Form::N));
    return index;
}

}  // namespace quill::ridgenote
