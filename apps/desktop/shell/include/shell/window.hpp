// The shell's window as automation sees it: read back its geometry, run script in its
// page, take a snapshot and close it. Tests and tools use it through Builder::on_page_loaded.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace korvelund::shell {

struct WindowSize {
    int width = 0;
    int height = 0;
};

struct WindowRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// One line of the page's console: level is "log", "info", "warn", "error" or "debug";
// uncaught errors and unhandled promise rejections arrive as "error".
struct ConsoleMessage {
    std::string level;
    std::string text;
};

// A script's result as JSON (undefined reads as null), or the script's error text.
using ScriptResult = std::expected<nlohmann::json, std::string>;

// A view of the one window. Every member must be called on the GTK main thread (the
// thread that called Builder::run); callbacks are called there too. The object lives
// until run() returns; callbacks still pending when the window goes are called with
// an error (or false).
class Window {
public:
    Window(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {}

    std::string title() const;
    // Size of the area the page is drawn in, in logical pixels.
    WindowSize content_size() const;
    // The smallest size the window accepts, as GTK enforces it.
    WindowSize minimum_size() const;
    // Position of the window's top-left corner on the screen.
    WindowRect frame() const;
    // The work area of the monitor the window stands on.
    WindowRect monitor_area() const;
    bool is_maximized() const;
    std::string uri() const;

    // Evaluates a script in the page; the value of its last statement comes back.
    void evaluate_javascript(std::string script, std::function<void(ScriptResult)> done);
    // Runs `body` as the body of an async function (so it may `await` and must `return`);
    // a rejected promise comes back as the error.
    void call_async_javascript(std::string body, std::function<void(ScriptResult)> done);
    // Writes what the page shows now to a PNG file; done(true) when it is written.
    void snapshot_png(std::filesystem::path file, std::function<void(bool)> done);
    // Closes the window as its close button would; run() then returns 0.
    void close();

    GtkWindow* gtk_window() const { return window_; }
    WebKitWebView* web_view() const { return view_; }

private:
    GtkWindow* window_;
    WebKitWebView* view_;
};

}  // namespace korvelund::shell
