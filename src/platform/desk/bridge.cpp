// The command bridge: a page script, injected before any script of the page, defines
// window.__DESKHOST__; its calls arrive as script messages with a reply and are answered on the
// main thread.
#include <sodium.h>

#include <cstring>

#include "platform/desk/app_impl.hpp"

namespace quill::platform::desk {

namespace {

// The page script reaches this same name as messageHandlers.deskhost, and install_bridge uses it
// both to register the handler and as the detail of the signal. All three must agree, or invoke
// finds no channel and its messages never reach on_message.
constexpr const char* kChannel = "deskhost";

// Replies travel as one JSON text, {"ok":true,"value":…} or {"ok":false,"error":"…"}, so that a
// failed command rejects with the sentence as a plain string and not as an Error object.
constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  if (window.__DESKHOST__ || !window.webkit || !window.webkit.messageHandlers) return;
  const channel = window.webkit.messageHandlers.deskhost;
  const listeners = new Map();
  const asText = (failure) =>
    typeof failure === 'string' ? failure : String((failure && failure.message) || failure);

  function invoke(cmd, args) {
    if (typeof cmd !== 'string') return Promise.reject('invalid command name: expected a string');
    if (args === undefined || args === null) args = {};
    if (typeof args !== 'object' || Array.isArray(args)) {
      return Promise.reject(`invalid args for command ${cmd}: expected an object`);
    }
    let text;
    try {
      text = JSON.stringify(args);
    } catch (failure) {
      return Promise.reject(`invalid args for command ${cmd}: ${asText(failure)}`);
    }
    return channel.postMessage({ cmd, args: text }).then(
      (reply) => {
        const answer = JSON.parse(reply);
        if (answer.ok) return answer.value;
        throw answer.error;
      },
      (failure) => { throw asText(failure); });
  }

  function listen(name, handler) {
    if (typeof handler !== 'function') return Promise.reject('event handler must be a function');
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = { handler };
    set.add(entry);
    return Promise.resolve(() => { set.delete(entry); });
  }

  function emit(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const { handler } of [...set]) {
      try {
        handler({ event: name, payload });
      } catch (failure) {
        setTimeout(() => { throw failure; });
      }
    }
  }

  const host = { core: Object.freeze({ invoke }), event: Object.freeze({ listen }) };
  Object.defineProperty(host, '__emit', { value: emit });
  Object.defineProperty(window, '__DESKHOST__', {
    value: Object.freeze(host), enumerable: false, configurable: false, writable: false,
  });
})();)JS";

// Both pointers are borrowed, so the application state and the view have to outlive the signal
// connection that carries this record.
struct BridgeData {
    App::Impl* app;
    WebKitWebView* view;
};

bool from_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri) return false;
    std::string_view u(uri), origin(kPageOrigin);
    return u.size() > origin.size() && u.substr(0, origin.size()) == origin &&
           u[origin.size()] == '/';
}

// Reports through `present` whether the property is a string, so that a missing or differently
// typed value can be told apart from an empty one; both give an empty text.
std::string string_property(JSCValue* object, const char* name, bool& present) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    present = value && jsc_value_is_string(value);
    std::string text;
    if (present) {
        gchar* s = jsc_value_to_string(value);
        text = s ? s : "";
        // The arguments may carry a password; no copy of ours is released unwiped.
        if (s) sodium_memzero(s, std::strlen(s));
        g_free(s);
    }
    if (value) g_object_unref(value);
    return text;
}

// Holds one reference each on the reply and its script context, because a command may answer long
// after on_message has returned. The posted task gives both back, so the sink has to run exactly
// once for each message.
Responder::Sink reply_sink(WebKitScriptMessageReply* reply, JSCContext* js) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    return [reply, js](bool ok, std::string text) {
        std::string message;
        if (ok) {
            // On success `text` is spliced in as it stands and so must already be valid JSON: 3
            // gives {"ok":true,"value":3}. An error is a plain sentence instead, and the dump
            // below quotes and escapes it.
            message = R"({"ok":true,"value":)" + text + "}";
        } else {
            message = nlohmann::json{{"ok", false}, {"error", text}}.dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        // The sink may be called from a worker thread, while the script value and the reply may
        // only be touched on the main thread.
        post_to_main([reply, js, message = std::move(message)] {
            JSCValue* value = jsc_value_new_string(js, message.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    };
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* bridge = static_cast<BridgeData*>(data);
    // Built before any check, so that each early return below can reject and the page's promise
    // does not stay pending.
    Responder responder(reply_sink(reply, jsc_value_get_context(value)));
    if (!from_page(bridge->view)) {
        responder.reject("commands are only served to the program's own page");
        return TRUE;
    }
    bool has_cmd = false, has_args = false;
    std::string cmd, args;
    if (jsc_value_is_object(value)) {
        cmd = string_property(value, "cmd", has_cmd);
        args = string_property(value, "args", has_args);
    }
    if (!has_cmd) {
        responder.reject("invalid command message: expected a command name");
        return TRUE;
    }
    // A message without args, or with args that are no string, counts as a command without
    // arguments. Only the first character is examined after that, so the command handler still has
    // to expect malformed JSON.
    if (!has_args) args = "{}";
    if (args.empty() || args.front() != '{') {
        responder.reject("invalid args for command " + cmd + ": expected an object");
        return TRUE;
    }
    App::Impl& app = *bridge->app;
    bool handled = app.commands && app.commands(*app.self, cmd, args, responder);
    // The handler gets `args` by reference and the text is zeroed as soon as it returns, so a
    // command that goes on working later needs its own copy of what it uses.
    sodium_memzero(args.data(), args.size());
    // A handler that returns false must have left the responder unanswered, since the answer is
    // given here. The same path serves a program that installed no command handler.
    if (!handled) responder.reject("command " + cmd + " not found");
    return TRUE;
}

}  // namespace

void install_bridge(App::Impl& app, WebKitUserContentManager* manager, WebKitWebView* view) {
    // Restricts the script to the page's own origin, so other documents get no
    // window.__DESKHOST__. The list ends with a null pointer, as WebKit expects.
    std::string allowed = std::string(kPageOrigin) + "/*";
    const gchar* allow_list[] = {allowed.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    // The manager keeps its own reference to the script, so ours can go.
    webkit_user_script_unref(script);

    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kChannel,
                                                                           nullptr);
    std::string signal = std::string("script-message-with-reply-received::") + kChannel;
    // The connection owns the BridgeData: the destroy callback deletes it when the handler is
    // disconnected or the manager goes away.
    g_signal_connect_data(
        manager, signal.c_str(), G_CALLBACK(on_message), new BridgeData{&app, view},
        [](gpointer data, GClosure*) { delete static_cast<BridgeData*>(data); }, GConnectFlags(0));
}

// Name and payload are both written as JSON, which makes them valid script literals whatever
// quotes they contain: the name saved with the payload {"n":1} ends in __emit("saved",{"n":1}).
// The leading test turns the call into a no-op in a document without the bridge.
std::string event_script(const std::string& name, const nlohmann::json& payload) {
    auto dump = [](const nlohmann::json& j) {
        // The replace mode puts U+FFFD in place of invalid UTF-8, where the default mode would
        // throw.
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    return "window.__DESKHOST__&&window.__DESKHOST__.__emit(" + dump(nlohmann::json(name)) + "," +
           dump(payload) + ");";
}

}  // namespace quill::platform::desk
