/*
 * Connects the page's script messages to the shell's commands. A bridge message is parsed, checked
 * by route_command, and then either run by the shell itself (start dragging, toggle maximize) or
 * handed to the program's handler as an Invocation. Whoever answers the Reply has the result
 * wrapped in an envelope. The envelope is delivered to the page on the main thread. A second,
 * one-way channel carries captured console lines, which are written to output and passed to the
 * console hook.
 */
#include <cstdio>
#include <exception>
#include <utility>

#include "access.hpp"
#include "bridge_protocol.hpp"
#include "main_thread.hpp"
#include "server/base/console.hpp"
#include "shell_app.hpp"

namespace korvelund::shell {

namespace {

// The page's side of one call. The browser's objects may only be touched on the main
// thread, so answers made elsewhere are carried there first, and so is the release of
// these references, wherever the last owner lets go.
struct PendingAnswer {
    // Referenced in the constructor and released only by the destructor's main-thread callback.
    WebKitScriptMessageReply* reply;
    JSCContext* script_context;

    PendingAnswer(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), script_context(JSC_CONTEXT(g_object_ref(c))) {}
    // The references are passed to a queued callback rather than dropped here, because the last
    // shared owner may let go on a thread other than the main one.
    ~PendingAnswer() {
        auto* held = new std::pair<WebKitScriptMessageReply*, JSCContext*>(reply, script_context);
        queue_on_main_thread(
            [](gpointer data) -> gboolean {
                std::unique_ptr<std::pair<WebKitScriptMessageReply*, JSCContext*>> held(
                    static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(data));
                webkit_script_message_reply_unref(held->first);
                g_object_unref(held->second);
                return G_SOURCE_REMOVE;
            },
            held);
    }
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;
};

// One answer in transit to the main thread. Its shared PendingAnswer keeps the reply and script
// context alive until the value is returned.
struct Delivery {
    std::shared_ptr<PendingAnswer> pending;
    std::string envelope;
};

// Owns and frees the Delivery. Dropping it may release the last PendingAnswer reference, which in
// turn queues the unref of the reply and context.
gboolean deliver_on_main_thread(gpointer data) {
    std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
    JSCValue* value = jsc_value_new_string(delivery->pending->script_context, delivery->envelope.c_str());
    webkit_script_message_reply_return_value(delivery->pending->reply, value);
    g_object_unref(value);
    return G_SOURCE_REMOVE;
}

// The envelope is encoded on whatever thread calls the sink; only the finished text crosses to the
// main thread.
Reply::Sink make_sink(std::shared_ptr<PendingAnswer> pending) {
    return [pending = std::move(pending)](std::expected<nlohmann::ordered_json, std::string> answer) mutable {
        auto* delivery = new Delivery{std::move(pending), encode_bridge_answer(answer)};
        queue_on_main_thread(deliver_on_main_thread, delivery);
    };
}

// A value that is not a string yields an empty string. parse_bridge_call then rejects that text as
// a malformed command call.
std::string take_string(JSCValue* value) {
    if (!jsc_value_is_string(value)) return {};
    gchar* text = jsc_value_to_string(value);
    std::string copy = text ? text : "";
    g_free(text);
    return copy;
}

// Returning TRUE tells WebKit the reply will be given later, so the answer may arrive after this
// callback has returned.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto& app = *static_cast<ShellApp*>(data);
    // The value's script context is kept because the answer's string value must be created in that
    // same context.
    auto pending = std::make_shared<PendingAnswer>(reply, jsc_value_get_context(value));
    dispatch_call(app, take_string(value), make_sink(std::move(pending)));
    return TRUE;
}

// A console line arrives as JSON text with "level" and "text". Anything that is not an object is
// dropped, and a missing field defaults to level "log" or empty text.
void on_console_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& app = *static_cast<ShellApp*>(data);
    const std::string text = take_string(webkit_javascript_result_get_js_value(result));
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return;
    ConsoleMessage message{parsed.value("level", std::string("log")), parsed.value("text", std::string())};
    // One write: a long message would otherwise reach a terminal in pieces, with the
    // receiver's console lines from other threads between them.
    write_output_line("console." + message.level + ": " + message.text);
    if (app.console_message) app.console_message(message);
}

// Runs one of the shell's own commands. A name the grants allow but that is not handled here is
// rejected as not found.
void run_shell_command(ShellApp& app, const std::string& command, Reply& reply) {
    if (command == start_dragging_command) {
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(app.window)));
        gint x = 0, y = 0;
        gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        // The pointer's current position on the default seat stands in for the press point, with
        // button 1 as the dragging button.
        gtk_window_begin_move_drag(app.window, 1, x, y, GDK_CURRENT_TIME);
    } else if (command == toggle_maximize_command) {
        if (gtk_window_is_maximized(app.window)) {
            gtk_window_unmaximize(app.window);
        } else {
            gtk_window_maximize(app.window);
        }
    } else {
        reply.reject(command_not_found_error(command));
        return;
    }
    reply.resolve(nullptr);
}

}  // namespace

// Every path that does not reach the program's handler answers the call here. When the handler
// returns true, answering is left to the reply inside the Invocation.
void dispatch_call(ShellApp& app, std::string_view message, Reply::Sink sink) {
    auto call = parse_bridge_call(message);
    if (!call) {
        // A call that cannot be parsed has no command name, so its Reply is built from the sink
        // alone.
        Reply(std::move(sink)).reject(call.error());
        return;
    }
    Reply reply(std::move(sink), call->command);
    switch (route_command(app.context.access_control, call->command)) {
    case CommandRoute::shell_refused:
        reply.reject(not_allowed_error(call->command));
        return;
    case CommandRoute::shell_allowed:
        run_shell_command(app, call->command, reply);
        return;
    case CommandRoute::program:
        break;
    }
    // The reply moves into the invocation, so from here on only invocation.reply can answer.
    Invocation invocation{call->command, std::move(call->args), std::move(reply), app.states.get(),
                          app.runtime.get()};
    bool handled = false;
    try {
        // No handler at all counts the same as a handler that declined the call.
        handled = app.handler && app.handler(invocation);
    } catch (const std::exception& e) {
        // An exception must not cross the browser's C callbacks; the call fails instead.
        write_console_line("command " + call->command + " failed: " + e.what());
        invocation.reply.reject(e.what());
        return;
    }
    // A handler that returns false has declined the command. For example, a page calling "save"
    // with no program code for it gets the not-found error.
    if (!handled) invocation.reply.reject(command_not_found_error(call->command));
}

// Both callbacks receive the ShellApp's address, so the app must outlive the content manager.
void connect_bridge(WebKitUserContentManager* content, ShellApp& app) {
    // Connect before registering, so no message can arrive unheard.
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + bridge_channel).c_str(),
                     G_CALLBACK(on_bridge_message), &app);
    // This channel expects a reply, while the console channel below is one-way.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge_channel, nullptr);
    g_signal_connect(content, (std::string("script-message-received::") + console_channel).c_str(),
                     G_CALLBACK(on_console_message), &app);
    webkit_user_content_manager_register_script_message_handler(content, console_channel);
}

}  // namespace korvelund::shell
