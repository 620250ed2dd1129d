// The answer to one command call from the page: exactly one JSON value or one rejection
// sentence, from any thread. The desk layer delivers it on the GTK main thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace quill::platform::desk {

class Responder {
  public:
    // Receives the answer once: ok with the JSON text of the value, or not ok with the sentence.
    using Sink = std::function<void(bool ok, std::string text)>;

    // What the page gets when a call is dropped without an answer.
    static constexpr const char* kDropped = "Die Aktion konnte nicht abgeschlossen werden.";

    explicit Responder(Sink sink) : core_(std::make_shared<Core>(std::move(sink))) {}

    // Answers with a value. False when the call was already answered.
    bool resolve(const nlohmann::json& value) const {
        return core_->answer(true,
                             value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // Answers with a rejection whose value is the sentence as a plain string.
    bool reject(std::string sentence) const { return core_->answer(false, std::move(sentence)); }

    bool answered() const {
        std::lock_guard lock(core_->mutex);
        return core_->done;
    }

  private:
    struct Core {
        explicit Core(Sink s) : sink(std::move(s)) {}
        // A call whose last copy of the responder goes away unanswered must not leave the page
        // waiting for ever.
        ~Core() {
            if (!done && sink) sink(false, kDropped);
        }
        bool answer(bool ok, std::string text) {
            Sink take;
            {
                std::lock_guard lock(mutex);
                if (done) return false;
                done = true;
                take = std::move(sink);
            }
            if (take) take(ok, std::move(text));
            return true;
        }
        std::mutex mutex;
        bool done = false;
        Sink sink;
    };
    std::shared_ptr<Core> core_;
};

}  // namespace quill::platform::desk
