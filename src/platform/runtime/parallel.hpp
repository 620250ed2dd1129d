// A short burst of independent work spread over a few cores: work(i) for every i below
// `count`, on the calling thread and up to `helpers` threads of its own, returning once all ran.
#pragma once

#include <cstddef>
#include <functional>

namespace quill::platform::runtime {

// The helpers a burst may take beside the caller: a few, and none on a single core.
unsigned burst_helpers(unsigned at_most = 3);

// An exception of work(i) reaches the caller after every thread has stopped.
void run_in_parallel(std::size_t count, unsigned helpers,
                     const std::function<void(std::size_t)>& work);

}  // namespace quill::platform::runtime
