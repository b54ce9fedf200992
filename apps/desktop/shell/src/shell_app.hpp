// The state of one running shell, shared by the window, the page serving and the
// command bridge for the time of Builder::run. Touched on the GTK main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app.hpp"
#include "shell/window.hpp"

namespace korvelund::shell {

struct ShellApp {
    AppContext context;
    CommandHandler handler;
    std::shared_ptr<StateRegistry> states;
    std::shared_ptr<Runtime> runtime;
    std::function<void(Window&)> page_loaded;
    std::function<void(const ConsoleMessage&)> console_message;
    std::function<void(const std::string&)> navigation_blocked;

    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::unique_ptr<Window> automation;
    GMainLoop* loop = nullptr;
    bool load_failed = false;
};

// Answers requests for the internal origin from the context's page files.
void register_asset_scheme(WebKitWebContext* web_context, ShellApp& app);

// Registers the page's command and console channels on the content manager.
void connect_bridge(WebKitUserContentManager* content, ShellApp& app);

// Delivers one call from the page: permission check, then the shell's own command or
// the program's handler.
// Used by the bridge's message handler; tests may feed it messages directly.
void dispatch_call(ShellApp& app, std::string_view message, Reply::Sink sink);

}  // namespace korvelund::shell
