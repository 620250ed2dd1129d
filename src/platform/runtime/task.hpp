// Coroutine tasks of the asynchronous runtime. A Task is lazy: it starts when it is awaited by
// another task or handed to Runtime::spawn. Every suspension point of a spawned chain is owned by
// exactly one SuspendedTask; whoever holds it either resumes the chain or, by dropping it,
// destroys the whole chain so that the destructors of its locals run (a call's responder then
// answers instead of waiting for ever).
//
// GCC 12 copies aggregate temporaries (lambda closures, structs built in place) bitwise when they
// appear inside a co_await operand and then destroys both copies. Build such arguments as named
// locals before the co_await: `Args args{...}; co_await child(std::move(args));`.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quill::platform::runtime {

namespace detail {

struct PromiseBase {
    std::coroutine_handle<> continuation;
    // The outermost frame of the chain this frame belongs to; destroying it destroys them all.
    std::coroutine_handle<> root;
    bool detached = false;
    std::exception_ptr error;
};

template <class T>
struct ValueSlot : PromiseBase {
    std::optional<T> value;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct ValueSlot<void> : PromiseBase {
    void return_void() noexcept {}
};

struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
        PromiseBase& p = self.promise();
        if (p.detached) {
            // A spawned chain ends here; nobody else will release the frame.
            self.destroy();
            return std::noop_coroutine();
        }
        if (p.continuation) return p.continuation;
        return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

}  // namespace detail

// Ownership of one suspended chain.
class SuspendedTask {
  public:
    SuspendedTask() = default;
    SuspendedTask(std::coroutine_handle<> leaf, std::coroutine_handle<> root)
        : leaf_(leaf), root_(root) {}
    SuspendedTask(SuspendedTask&& other) noexcept
        : leaf_(std::exchange(other.leaf_, {})), root_(std::exchange(other.root_, {})) {}
    SuspendedTask& operator=(SuspendedTask&&) = delete;
    SuspendedTask(const SuspendedTask&) = delete;
    ~SuspendedTask() {
        if (root_) root_.destroy();
    }

    explicit operator bool() const { return static_cast<bool>(leaf_); }

    void resume() {
        auto leaf = std::exchange(leaf_, {});
        root_ = {};
        leaf.resume();
    }

  private:
    std::coroutine_handle<> leaf_;
    std::coroutine_handle<> root_;
};

// The token for a coroutine that suspends at an awaiter of the runtime.
template <class P>
SuspendedTask suspend_point(std::coroutine_handle<P> handle) {
    return SuspendedTask(handle, handle.promise().root);
}

template <class T = void>
class [[nodiscard]] Task {
  public:
    struct promise_type : detail::ValueSlot<T> {
        Task get_return_object() {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        detail::FinalAwaiter final_suspend() noexcept { return {}; }
        void unhandled_exception() noexcept { this->error = std::current_exception(); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&&) = delete;
    Task(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    struct Awaiter {
        Handle child;
        bool await_ready() const noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
            child.promise().continuation = parent;
            child.promise().root = parent.promise().root;
            return child;
        }
        T await_resume() {
            auto& p = child.promise();
            if (p.error) std::rethrow_exception(p.error);
            if constexpr (!std::is_void_v<T>) return std::move(*p.value);
        }
    };
    Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

    // Gives up ownership of a task that becomes the root of a spawned chain.
    Handle detach() {
        Handle h = std::exchange(handle_, {});
        h.promise().root = h;
        h.promise().detached = true;
        return h;
    }

  private:
    explicit Task(Handle h) : handle_(h) {}
    Handle handle_;
};

}  // namespace quill::platform::runtime
