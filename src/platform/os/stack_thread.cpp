/*
 * Hands a job on the caller's stack to a new pthread, joins it and reports an exception caught
 * there as a failed Result.
 */
#include "platform/os/stack_thread.hpp"

#include <pthread.h>

namespace quill::platform::os {

namespace {

struct Job {
    const std::function<void()>* body;
    bool failed = false;
};

void* run_job(void* data) {
    auto* job = static_cast<Job*>(data);
    // An exception leaving the thread's start function would terminate the program.
    try {
        (*job->body)();
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
}

}  // namespace

Result<void> run_on_stack(std::size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return fail("Der Startfaden konnte nicht angelegt werden.");
    Job job{&body};
    pthread_t thread;
    bool created = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                   pthread_create(&thread, &attr, run_job, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!created) return fail("Der Startfaden konnte nicht angelegt werden.");
    // The thread uses job and body through pointers, so this frame must outlive it; the join also
    // makes job.failed safe to read.
    pthread_join(thread, nullptr);
    if (job.failed) return fail("Die Arbeit auf dem Startfaden ist fehlgeschlagen.");
    return {};
}

}  // namespace quill::platform::os
