// Reading a command's arguments by key from the JSON text of its argument object.
//
// The page bridge delivers the arguments as JSON text. The reader checks the whole text once and
// notes where each top-level member lies; each argument is then read from its own piece of text
// by its kind, so a 30-million-element byte array goes straight into bytes without a value tree.
// Every failure is the framework's argument error: English, naming the key and the command.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/crypto/secret.hpp"
#include "platform/result.hpp"
#include "profile/record_codec.hpp"

namespace quill::app {

// The most arrays and objects an argument's value may nest; deeper arguments are refused before
// any command body runs, since copying and writing a value recurses once per level.
inline constexpr std::size_t kMaxArgumentNesting = 128;

// The JSON text of a record-kind argument (an object, or the record's array form), kept for the
// record's own reader.
struct RecordText {
    std::string json;
};

class Arguments {
  public:
    // Checks the text and finds its members; a member nested deeper than kMaxArgumentNesting
    // fails like text that is not JSON. `wipe` overwrites the text with zeros when the reader is
    // released (arguments that carry passwords).
    static Result<Arguments> parse(std::string_view command, std::string text, bool wipe = false);

    Arguments(Arguments&& other) noexcept;
    Arguments& operator=(Arguments&&) = delete;
    ~Arguments();

    std::string_view command() const { return command_; }
    // The raw JSON text of a member, when present. A key given twice: the last one counts.
    std::optional<std::string_view> member(std::string_view key) const;

    // text: a JSON string.
    Result<std::string> text(std::string_view key) const;
    // text that carries a secret, decoded straight into a zeroing buffer.
    Result<platform::crypto::SecretString> secret_text(std::string_view key) const;
    // text or null: absent and null both give none.
    Result<std::optional<std::string>> text_or_null(std::string_view key) const;
    // boolean: true or false.
    Result<bool> boolean(std::string_view key) const;
    // optional boolean: absent and null both give none.
    Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    // number of an integer type: a JSON number without fraction or exponent, in the type's range.
    template <std::integral I>
    Result<I> whole_number(std::string_view key) const;
    // any JSON value; null is a value.
    Result<nlohmann::json> any(std::string_view key) const;
    // list of texts: an array whose elements are all strings.
    Result<std::vector<std::string>> text_list(std::string_view key) const;
    // optional list of texts: absent and null both give none.
    Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;
    // bytes: an array of whole numbers from 0 to 255.
    Result<std::vector<std::uint8_t>> byte_list(std::string_view key) const;
    // record: present and an object or an array; the record's reader takes the text.
    Result<RecordText> record_text(std::string_view key) const;
    // record read by the record codec from the member's text, the form in which doubled and
    // unknown members are still visible to the records that refuse them. The codec's failure
    // becomes the argument error.
    template <class T>
    Result<T> record(std::string_view key) const {
        return record<T>(key, [](std::string_view text) { return codec::read_json<T>(text); });
    }
    // record read by a reader of its own from the member's text.
    template <class T, class Reader>
    Result<T> record(std::string_view key, Reader&& read) const;
    // record read by its own reader from the member's parsed value.
    template <class T, class Reader>
    Result<T> record_value(std::string_view key, Reader&& read) const;

    // The argument errors, as the framework words them.
    std::string missing(std::string_view key) const;
    std::string wrong_type(std::string_view key, std::string_view expected,
                           std::string_view found) const;
    std::string invalid(std::string_view key, std::string_view detail) const;

  private:
    struct Member {
        std::size_t key_begin, key_end;  // inside the quotes
        bool key_escaped;
        std::size_t value_begin, value_end;
    };
    Arguments(std::string_view command, std::string text, bool wipe)
        : command_(command), text_(std::move(text)), wipe_(wipe) {}

    Result<std::string_view> required(std::string_view key) const;
    Result<std::int64_t> signed_number(std::string_view key, std::int64_t min,
                                       std::int64_t max) const;
    Result<std::uint64_t> unsigned_number(std::string_view key, std::uint64_t max) const;

    std::string command_;
    std::string text_;
    std::vector<Member> members_;
    bool wipe_;
};

// The framework's error for a command that needs the registered state when none is registered.
std::string state_not_registered(std::string_view command);
// The framework's error for a name that is not a command.
std::string command_not_found(std::string_view name);

// What a piece of JSON text is, for error texts ("a string", "null", the number itself, ...).
std::string describe_json(std::string_view value_text);

template <std::integral I>
Result<I> Arguments::whole_number(std::string_view key) const {
    if constexpr (std::is_same_v<I, bool>) {
        static_assert(!std::is_same_v<I, bool>, "use boolean()");
    } else if constexpr (std::is_signed_v<I>) {
        auto n = QUILL_TRY(
            signed_number(key, std::numeric_limits<I>::min(), std::numeric_limits<I>::max()));
        return static_cast<I>(n);
    } else {
        auto n = QUILL_TRY(unsigned_number(key, std::numeric_limits<I>::max()));
        return static_cast<I>(n);
    }
}

template <class T, class Reader>
Result<T> Arguments::record(std::string_view key, Reader&& read) const {
    auto raw = QUILL_TRY(required(key));
    Result<T> value = read(raw);
    if (!value.ok()) return fail(invalid(key, value.error()));
    return value;
}

template <class T, class Reader>
Result<T> Arguments::record_value(std::string_view key, Reader&& read) const {
    auto raw = QUILL_TRY(required(key));
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(raw);
    } catch (const nlohmann::json::exception&) {
        return fail(invalid(key, "not valid JSON"));
    }
    Result<T> value = read(std::as_const(parsed));
    if (!value.ok()) return fail(invalid(key, value.error()));
    return value;
}

}  // namespace quill::app
