// Records and their JSON forms. A record is declared once, as its name and its members in
// declaration order; reading from JSON text, reading from a JSON value, writing compact JSON text
// and writing into a JSON value all follow from that one declaration.
//
//   struct Note {
//       std::string id, title, body;
//       std::uint16_t stars = 0;
//       std::optional<std::string> sent_at;
//   };
//   // Found by argument-dependent lookup: declare it next to the record (or as a hidden friend).
//   constexpr auto codec_form(codec::Tag<Note>) {
//       using namespace codec;
//       return record("Note", refuse_unknown,                 // or skip_unknown
//                     required("id", &Note::id),
//                     required("title", &Note::title),
//                     defaulted("body", &Note::body),         // missing: the empty value
//                     defaulted("stars", &Note::stars, 3),    // missing: 3
//                     optional("sentAt", &Note::sent_at));    // missing or null: absent
//   }
//
//   enum class Protocol { responses, chat_completions };
//   constexpr auto codec_form(codec::Tag<Protocol>) {
//       return codec::enumeration(codec::variant(Protocol::responses, "responses"),
//                                 codec::variant(Protocol::chat_completions, "chat-completions"));
//   }
//
//   Result<Note> c = codec::read_json<Note>(text);               // errors carry line, column
//   Result<Note> d = codec::read_value<Note>(std::move(value));  // strings are moved out
//   Result<Note> e = codec::read_value<Note>(value);             // the caller keeps its value
//   std::string out = codec::write_json(*c);                     // declaration order, compact
//   nlohmann::json v = codec::write_value(*c);                   // keys then sorted by bytes
//
// Member types: bool; std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, std::int32_t,
// std::int64_t (and the other fixed widths); float, double; std::string and SecretString;
// std::vector<T>; std::set<std::string>; std::map<std::string, T>; std::optional<T>; records and
// enumerations declared as above; nlohmann::json for a free JSON value (its objects keep their keys
// in byte order). The four operations accept any of these types at the top too
// (codec::read_json<std::vector<Job>>(text), codec::write_json(cursor_map)).
//
// Presence: required members must be there; optional members (std::optional) are absent when
// missing or null, but the array form must reach them; defaulted members take their default when
// missing in either form, and accept null only when their type is a std::optional.
// `.omit_if(predicate)` leaves a member out of both written forms while the predicate holds for
// its value, e.g. defaulted("classifyMail", &Config::classify_mail, true)
//     .omit_if([](bool on) { return on; }).
//
// The error texts are the codec's own ("missing field `id`", "invalid length 2, expected struct
// Note with 5 elements", ...); text-form errors end in " at line L column C". Callers show their
// own sentence instead.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/crypto/secret.hpp"
#include "platform/result.hpp"

namespace quill::codec {

using Json = nlohmann::json;

// The argument by which a record's or an enumeration's codec_form is found.
template <class T>
struct Tag {};

// What a record does with a key that names none of its members.
enum class Unknown { skip, refuse };
inline constexpr Unknown skip_unknown = Unknown::skip;
inline constexpr Unknown refuse_unknown = Unknown::refuse;

enum class Presence { required, optional, defaulted };

// A member's default when none is given: the empty value of its type.
struct EmptyDefault {};
// A member written always.
struct WriteAlways {};

template <class R, class M, Presence P, class D = EmptyDefault, class Omit = WriteAlways>
struct Member {
    using record_type = R;
    using value_type = M;
    static constexpr Presence presence = P;

    std::string_view key;
    M R::*field;
    D fallback{};
    Omit omit{};

    // Leaves the member out of both written forms while `predicate(value)` is true.
    template <class Pred>
    constexpr Member<R, M, P, D, Pred> omit_if(Pred predicate) const {
        return {key, field, fallback, predicate};
    }
};

template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};

template <class R, class M>
constexpr Member<R, M, Presence::required> required(std::string_view key, M R::*field) {
    return {key, field};
}

template <class R, class M>
constexpr Member<R, M, Presence::optional> optional(std::string_view key, M R::*field) {
    static_assert(is_std_optional<M>::value, "an optional member is a std::optional");
    return {key, field};
}

template <class R, class M>
constexpr Member<R, M, Presence::defaulted> defaulted(std::string_view key, M R::*field) {
    return {key, field};
}

// `fallback` is a value convertible to the member's type, or a callable returning one.
template <class R, class M, class D>
constexpr Member<R, M, Presence::defaulted, D> defaulted(std::string_view key, M R::*field,
                                                         D fallback) {
    return {key, field, fallback};
}

template <class R, class... Ms>
struct RecordForm {
    using record_type = R;
    static constexpr std::size_t size = sizeof...(Ms);

    std::string_view name;  // "Data" gives "struct Data" and "struct Data with 20 elements"
    Unknown unknown;
    std::tuple<Ms...> members;
};

template <class M0, class... Ms>
constexpr RecordForm<typename M0::record_type, M0, Ms...> record(std::string_view name,
                                                                 Unknown unknown, M0 first,
                                                                 Ms... rest) {
    static_assert((std::is_same_v<typename M0::record_type, typename Ms::record_type> && ...),
                  "all members belong to one record");
    return {name, unknown, {first, rest...}};
}

template <class E>
struct Variant {
    E value;
    std::string_view name;
};

template <class E>
constexpr Variant<E> variant(E value, std::string_view name) {
    return {value, name};
}

template <class E, std::size_t N>
struct EnumForm {
    std::array<Variant<E>, N> variants;
};

template <class E, class... Es>
constexpr EnumForm<E, 1 + sizeof...(Es)> enumeration(Variant<E> first, Variant<Es>... rest) {
    static_assert((std::is_same_v<E, Es> && ...), "all variants belong to one enumeration");
    return {{first, rest...}};
}

// The four operations. T is a record, an enumeration or any member type listed above.

// Reads the whole text as one T; only whitespace may follow it.
template <class T>
Result<T> read_json(std::string_view text);

// Reads T from a JSON value that is taken over (strings and nested values are moved).
template <class T>
Result<T> read_value(Json&& value);

// Reads T from a JSON value that the caller keeps (strings are copied).
template <class T>
Result<T> read_value(const Json& value);

// Compact JSON text; records in declaration order. Cannot fail.
template <class T>
std::string write_json(const T& value);

// Appends the compact JSON text to `out` (a std::string or a zeroing SecretBytes buffer).
template <class T, class Out>
void write_json(const T& value, Out& out);

// A JSON value; a record becomes an object (whose keys are then held in byte order).
template <class T>
Json write_value(const T& value);

// Compact text of a free JSON value: keys in byte order, numbers keep their kind, no whitespace.
// Bytes that are not UTF-8 are written as U+FFFD rather than making the text unreadable.
std::string dump(const Json& value);

}  // namespace quill::codec

#include "profile/record_codec_text.hpp"
#include "profile/record_codec_values.hpp"
#include "profile/record_codec_forms.hpp"
