// The event fetch: one calendar query (or one download of a subscribed file), the multistatus
// reading and the import of every resource.
#include "calendar/caldav.hpp"
#include "calendar/caldav_xml.hpp"
#include "calendar/calendar.hpp"

namespace quill::caldav {

using detail::XmlPull;

// Works as a small state machine: `current` names the field that text belongs to, and `resource`
// gathers the fields of one response element until that element closes. A failure anywhere
// discards the resources read so far.
Result<std::vector<CalDavResource>> read_multistatus(std::string_view reply) {
    enum class Field { none, href, etag, data };
    XmlPull pull(reply);
    Field current = Field::none;
    CalDavResource resource;
    std::vector<CalDavResource> resources;
    for (;;) {
        switch (pull.next()) {
            case XmlPull::Kind::start: {
                const auto name = pull.name();
                // Each start tag sets the field anew, so text inside an element of no interest is
                // ignored instead of being added to the previous field.
                current = name == "calendar-data" ? Field::data
                          : name == "getetag"     ? Field::etag
                          : name == "href"        ? Field::href
                                                  : Field::none;
                if (name == "response") resource = {};
                break;
            }
            case XmlPull::Kind::end:
                // A response without calendar data is skipped silently, for example one that only
                // describes the collection. One with data must have both href and ETag, because
                // the events made from it carry them.
                if (pull.name() == "response" && !resource.data.empty()) {
                    if (resource.href.empty() || resource.etag.empty())
                        return fail("CalDAV-Antwort ohne Ressource oder ETag.");
                    // Tested before the push, so the 10,000th resource is still accepted and the
                    // 10,001st fails the reply.
                    if (resources.size() == kMaxResources)
                        return fail("Zu viele Kalenderressourcen.");
                    resources.push_back(std::move(resource));
                    resource = {};
                }
                // Without this reset, the line breaks and indentation between elements would be
                // appended to the field just closed.
                current = Field::none;
                break;
            // Text is appended, not assigned, because one element can deliver it in several
            // pieces: calendar data made of text, CDATA and text again is joined in that order.
            case XmlPull::Kind::text:
                if (current == Field::data) resource.data.append(pull.value());
                if (current == Field::etag) resource.etag.append(pull.value());
                if (current == Field::href) resource.href.append(pull.value());
                break;
            case XmlPull::Kind::cdata:
                if (current == Field::data) resource.data.append(pull.value());
                break;
            case XmlPull::Kind::empty:
            case XmlPull::Kind::other:
                break;
            case XmlPull::Kind::doctype:
                return fail("Kalenderantwort enthält eine unzulässige Dokumenttypdefinition.");
            case XmlPull::Kind::entity:
            case XmlPull::Kind::bad_text:
                return fail("Ungültige CalDAV-Textdaten.");
            case XmlPull::Kind::malformed:
                return fail("Ungültige CalDAV-Antwort.");
            case XmlPull::Kind::done:
                return resources;
        }
    }
}

Result<Json> fetch_caldav_events(const Source& source, std::string_view time_zone,
                                 const CaldavSeams& seams) {
    const bool subscribed = source.kind == "ical";
    std::vector<CalDavResource> resources;
    if (subscribed) {
        auto file = QUILL_TRY(
            send_caldav_request(source, "GET", std::nullopt, std::nullopt, std::nullopt, seams));
        // The downloaded file becomes a single resource without href or ETag, so both source kinds
        // share the import below. Its events therefore carry empty strings in `remoteHref` and
        // `etag`.
        resources.push_back({std::string(), std::string(), std::move(file)});
    } else {
        const auto reply = QUILL_TRY(send_caldav_request(source, "REPORT", std::nullopt,
                                                         kCalendarQuery, std::nullopt, seams));
        resources = QUILL_TRY(read_multistatus(reply));
    }
    return import_caldav_resources(source, std::move(resources), time_zone);
}

Result<Json> import_caldav_resources(const Source& source, std::vector<CalDavResource> resources,
                                     std::string_view time_zone) {
    const bool subscribed = source.kind == "ical";
    // Past the limit the rest is still imported, since a failed import has the last word, but
    // its events are no longer kept: a flood of them is never held in full.
    Json events = Json::array();
    std::size_t count = 0;
    for (auto& resource : resources) {
        Json imported = QUILL_TRY(calendar::import_ics(resource.data, time_zone));
        // Swapping with an empty string gives the buffer back, whereas clear() would usually keep
        // its capacity. This way the raw texts shrink while the event list grows.
        std::string().swap(resource.data);  // the text is no longer needed
        // Counting continues past the limit. With resources of 6,000 and 5,000 events, the first
        // is kept, the second raises the count to 11,000 and is skipped, and the test after the
        // loop fails the fetch. Exactly 10,000 events pass.
        count += imported.size();
        if (count > kMaxEvents) continue;
        for (auto& event : imported) {
            if (!event.is_object()) continue;  // the import answers objects only
            const auto own = event.find("id");
            const std::string own_id =
                own != event.end() && own->is_string() ? own->get<std::string>() : "";
            // The source id in front keeps equal event ids from two sources apart: event "42" of
            // source "s1" becomes "s1:42". An event without a text id gets "s1:".
            event["id"] = source.id + ":" + own_id;
            event["sourceId"] = source.id;
            event["sourceName"] = source.name;
            event["readOnly"] = subscribed;
            event["remoteHref"] = resource.href;
            event["etag"] = resource.etag;
            events.push_back(std::move(event));
        }
    }
    if (count > kMaxEvents) return fail("Zu viele externe Kalendertermine.");
    return events;
}

}  // namespace quill::caldav
