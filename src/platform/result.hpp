// The program's error model: every fallible operation yields a value or one German sentence
// that the interface shows unchanged. No exceptions cross a module boundary.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quill::platform {

// One failure: the sentence the user sees.
struct Error {
    std::string message;
};

// Builds a failure that converts into any Result<T>.
inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Result> &&
                 !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, T>)
    Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    // By value, so that QUILL_TRY's temporary may die safely afterwards.
    T value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const& {
        assert(!ok());
        return std::get<1>(state_).message;
    }
    Error take_error() && {
        assert(!ok());
        return std::get<1>(std::move(state_));
    }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }

    const std::string& error() const& {
        assert(!ok());
        return error_.message;
    }
    Error take_error() && {
        assert(!ok());
        return std::move(error_);
    }

private:
    Error error_;
    bool failed_ = false;
};

inline Result<void> ok() { return {}; }

}  // namespace quill::platform

namespace quill {
using platform::Error;
using platform::fail;
using platform::Result;
}  // namespace quill

// Early return for call sites that only pass a failure on:
//   auto text = QUILL_TRY(read_file(path));      // yields the value
//   QUILL_TRY(write_file(path, bytes));          // Result<void>
// A GNU statement expression, as GCC and Clang both support it.
#define QUILL_TRY(expr)                                                  \
    ({                                                                   \
        auto&& quill_try_result_ = (expr);                               \
        if (!quill_try_result_.ok())                                     \
            return std::move(quill_try_result_).take_error();            \
        std::move(quill_try_result_).value();                            \
    })
