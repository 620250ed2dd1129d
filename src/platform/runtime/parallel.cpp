/*
 * Caller and helpers run the same loop, drawing indices from one shared atomic counter until it
 * reaches the count. The first exception is kept and rethrown once the helpers are joined.
 */
#include "platform/runtime/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quill::platform::runtime {

unsigned burst_helpers(unsigned at_most) {
    const unsigned cores = std::thread::hardware_concurrency();
    // An unknown core count is reported as 0 and, like 1, gives no helpers; 4 cores allow up to 3.
    return std::min(at_most, cores > 1 ? cores - 1 : 0u);
}

void run_in_parallel(std::size_t count, unsigned helpers,
                     const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr first_error;
    std::mutex error_mutex;
    auto take = [&] {
        try {
            for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
        } catch (...) {
            std::lock_guard hold(error_mutex);
            if (!first_error) first_error = std::current_exception();
            next = count;  // the others stop at their next index
        }
    };
    std::vector<std::thread> threads;
    // The caller works too, so 3 items need at most 2 helpers; the test keeps count - 1 from
    // wrapping at zero.
    const std::size_t wanted = std::min<std::size_t>(helpers, count > 1 ? count - 1 : 0);
    try {
        for (std::size_t h = 0; h < wanted; ++h) threads.emplace_back(take);
    } catch (const std::system_error&) {
        // Fewer helpers: the caller and those running take what is left.
    }
    take();
    // The threads use this function's locals, so they must end before it returns or reads
    // first_error without the lock.
    for (auto& thread : threads) thread.join();
    if (first_error) std::rethrow_exception(first_error);
}

}  // namespace quill::platform::runtime
