// Runs one piece of work on a thread of its own with a stack of a chosen size and waits for it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include "platform/result.hpp"

namespace quill::platform::os {

// Runs `body` on a new thread whose stack is `stack_bytes` (reserved address space; pages are
// committed as they are touched) and returns once it has ended. Fails when the thread cannot be
// created or the body ended by an exception.
Result<void> run_on_stack(std::size_t stack_bytes, const std::function<void()>& body);

template <class T>
Result<T> run_on_stack(std::size_t stack_bytes, const std::function<T()>& body) {
    std::optional<T> value;
    QUILL_TRY(run_on_stack(stack_bytes, std::function<void()>([&] { value.emplace(body()); })));
    return std::move(*value);
}

}  // namespace quill::platform::os
