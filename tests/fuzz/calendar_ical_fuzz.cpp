// Feeds arbitrary bytes to the iCalendar reader and the import, and what imports to the export and
// back: nothing may crash, hang or leak, whatever the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "calendar/calendar.hpp"

using namespace quill::calendar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)read_icalendar(text);
    auto events = import_ics(text, "Europe/Berlin");
    if (!events) return 0;
    for (const Json& event : *events) {
        auto exported = export_ics(event, std::string("REPLY"),
                                   ReplyAttendee{"ich@example.org", "ACCEPTED"}, Instant{0, 0});
        if (exported) (void)import_ics(*exported, "UTC");
    }
    (void)expand_occurrences(*events, "2025-01-01T00:00:00Z", "2025-04-30T00:00:00Z");
    return 0;
}
