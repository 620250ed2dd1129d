// A move-only callable: work handed between threads often owns secrets or large buffers that must
// be moved, never copied, and std::function needs copyable targets.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace quill::platform::runtime {

template <class Signature>
class UniqueFunction;

// The callable lives on the heap in an Impl and is reached through Base, so this type depends on
// the signature alone.
template <class R, class... Args>
class UniqueFunction<R(Args...)> {
  public:
    UniqueFunction() = default;
    UniqueFunction(std::nullptr_t) {}
    // The first condition leaves moves of another UniqueFunction to the move constructor; the
    // second tests an lvalue call, which is how the stored callable is invoked.
    template <class F>
    requires(!std::is_same_v<std::decay_t<F>, UniqueFunction> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>) UniqueFunction(F&& f)
        : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;
    // Destroys the callable and its captures at once, which BlockingJob uses to release them on
    // the pool's thread.
    UniqueFunction& operator=(std::nullptr_t) noexcept {
        impl_.reset();
        return *this;
    }

    // Must not be called while empty, that is after default construction, nullptr or a move;
    // PoolJob's destructor tests for this first.
    R operator()(Args... args) { return impl_->call(std::forward<Args>(args)...); }
    explicit operator bool() const { return static_cast<bool>(impl_); }

  private:
    struct Base {
        // Virtual because impl_ deletes the Impl through a Base pointer.
        virtual ~Base() = default;
        virtual R call(Args... args) = 0;
    };
    template <class F>
    struct Impl final : Base {
        template <class G>
        explicit Impl(G&& g) : f(std::forward<G>(g)) {}
        R call(Args... args) override { return std::invoke(f, std::forward<Args>(args)...); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

}  // namespace quill::platform::runtime
