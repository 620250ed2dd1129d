// A handle to the running application for work outside the main thread: events to the page and
// desktop notifications, from any thread. It sits beside the shared state so that the background
// work below the command layer can reach the window without knowing it.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace quill::app {

// Once the window layer is gone both calls do nothing.
class AppHandle {
  public:
    virtual ~AppHandle() = default;
    virtual void emit(std::string event, nlohmann::json payload) = 0;
    virtual void notify(std::string title, std::string body) = 0;
};
using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace quill::app
