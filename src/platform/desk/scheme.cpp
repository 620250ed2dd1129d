// The page's own scheme: every request is answered from the embedded files, HTML documents with
// the content security policy. The scheme counts as secure, so the page is a secure context.
#include <libsoup/soup.h>

#include "platform/desk/app_impl.hpp"

namespace quill::platform::desk {

namespace {

constexpr const char* kScheme = "quillmarch";

void finish_not_found(WebKitURISchemeRequest* request, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Answers one request in full: address check, path, file, start state, then the response with its
// headers. Each refusal finishes the request with an error before returning, since a request left
// unfinished would keep the page waiting.
void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view u(uri ? uri : ""), origin(kPageOrigin);
    // The prefix alone is not enough: the origin followed by "x/" begins with it too, but names
    // another host. So the address must end right after the origin or go on with a slash.
    if (u.substr(0, origin.size()) != origin ||
        (u.size() > origin.size() && u[origin.size()] != '/')) {
        finish_not_found(request, "Unbekannte Adresse.");
        return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    // The path arrives percent-encoded, so "/a%20b" is looked up as "/a b". An invalid escape
    // makes GLib return null, and the path is then used as it came.
    gchar* decoded = g_uri_unescape_string(raw_path ? raw_path : "/", nullptr);
    std::string path = decoded ? decoded : (raw_path ? raw_path : "/");
    g_free(decoded);

    auto served = serve_request(app->context.files, path, app->context.content_security_policy);
    if (!served.ok()) {
        finish_not_found(request, served.error());
        return;
    }
    // The start state goes into HTML documents alone, and before the size is taken below, so that
    // the stated length covers the added text.
    if (served->content_type == "text/html" && app->start_state && app->self)
        served->body = with_start_state(std::move(served->body), app->start_state(*app->self));
    // WebKit reads the stream after this function has returned, so the body moves to the heap. The
    // GBytes points into that string without copying it and deletes it when the last reference, by
    // then the stream's, goes away.
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    gsize size = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    if (!served->content_security_policy.empty()) {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    served->content_security_policy.c_str());
    }
    // The response takes ownership of the headers, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace

// Must run before the first page load on this context, as create_window() does. The handler keeps
// a bare pointer to app, which therefore has to outlive the context's requests.
void register_page_scheme(App::Impl& app, WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, kScheme, on_page_request, &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
}

}  // namespace quill::platform::desk
