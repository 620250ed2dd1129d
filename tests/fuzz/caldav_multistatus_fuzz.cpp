// Raw bytes to the readers of the CalDAV replies, the calendar-query multistatus and the probe's
// propfind: never a crash or a hang, and what the multistatus reader lists keeps its promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "calendar/caldav.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view reply(reinterpret_cast<const char*>(data), size);
    auto resources = quill::caldav::read_multistatus(reply);
    if (resources) {
        require(resources->size() <= quill::caldav::kMaxResources);
        for (const auto& resource : *resources)
            require(!resource.href.empty() && !resource.etag.empty() && !resource.data.empty());
    }
    auto finding = quill::caldav::read_probe_reply(reply);
    if (finding) require(finding->primary.has_value());
    return 0;
}
