/*
 * Window reads state from its GTK window and WebKit view (window_ and view_) and starts
 * asynchronous WebKit work: running a script, calling an async function body, and taking a
 * snapshot. Each start puts the caller's callback, or a SnapshotJob, on the heap and passes it as
 * user data. The matching on_ function takes it back into a unique_ptr, finishes the WebKit call
 * and invokes the callback once with the result. to_json turns the finished JSCValue or GError
 * into a ScriptResult.
 */
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "shell/window.hpp"

namespace korvelund::shell {

namespace {

// to_json takes ownership of both arguments: it frees the error on failure and unreferences the
// value otherwise. A script that yields undefined gives JSON null, and one that yields 1 + 1 gives
// 2.
ScriptResult to_json(JSCValue* value, GError* error) {
    if (!value) {
        std::string text = error ? error->message : "the script failed";
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
    ScriptResult result = nlohmann::json(nullptr);
    if (!jsc_value_is_undefined(value)) {
        gchar* text = jsc_value_to_json(value, 0);
        // A null text leaves the result as JSON null.
        if (text) {
            // Passing false turns off exceptions, so malformed text yields a discarded value
            // instead of throwing.
            auto parsed = nlohmann::json::parse(text, nullptr, false);
            g_free(text);
            result = parsed.is_discarded() ? ScriptResult(std::unexpected("the result is not JSON")) : parsed;
        }
    }
    g_object_unref(value);
    return result;
}

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    // Owning the callback here frees it on every path, including when it is empty.
    std::unique_ptr<std::function<void(ScriptResult)>> done(static_cast<std::function<void(ScriptResult)>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    auto answer = to_json(value, error);
    if (*done) (*done)(std::move(answer));
}

void on_called(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(ScriptResult)>> done(static_cast<std::function<void(ScriptResult)>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    auto answer = to_json(value, error);
    if (*done) (*done)(std::move(answer));
}

struct SnapshotJob {
    std::filesystem::path file;
    std::function<void(bool)> done;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // Only success or failure reaches the caller; the error text is dropped.
    if (error) g_error_free(error);
    bool written = false;
    if (surface) {
        // written stays false when no surface came back or cairo could not write the file.
        written = cairo_surface_write_to_png(surface, job->file.c_str()) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(surface);
    }
    if (job->done) job->done(written);
}

}  // namespace

std::string Window::title() const {
    const char* text = gtk_window_get_title(window_);
    return text ? text : "";
}

WindowSize Window::content_size() const {
    // This is the view's allocation, not the whole window's.
    return {gtk_widget_get_allocated_width(GTK_WIDGET(view_)), gtk_widget_get_allocated_height(GTK_WIDGET(view_))};
}

WindowSize Window::minimum_size() const {
    GtkRequisition minimum{};
    // Only the minimum request is read; the natural size is not asked for.
    gtk_widget_get_preferred_size(GTK_WIDGET(window_), &minimum, nullptr);
    return {minimum.width, minimum.height};
}

WindowRect Window::frame() const {
    WindowRect rect;
    gtk_window_get_position(window_, &rect.x, &rect.y);
    gtk_window_get_size(window_, &rect.width, &rect.height);
    return rect;
}

WindowRect Window::monitor_area() const {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
    // The window's own monitor is used once it has a GdkWindow, otherwise the primary one, then
    // the first. With no monitor at all the rectangle stays zero.
    GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(display, surface)
                                  : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{};
    // The work area leaves out space the desktop reserves, such as panels.
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    return {area.x, area.y, area.width, area.height};
}

bool Window::is_maximized() const { return gtk_window_is_maximized(window_); }

std::string Window::uri() const {
    const char* text = webkit_web_view_get_uri(view_);
    return text ? text : "";
}

void Window::evaluate_javascript(std::string script, std::function<void(ScriptResult)> done) {
    // The length is passed, so the script needs no terminator of its own. The world, source URI
    // and cancellable are left null.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_evaluated, new std::function<void(ScriptResult)>(std::move(done)));
}

void Window::call_async_javascript(std::string body, std::function<void(ScriptResult)> done) {
    // WebKit runs body as the body of an async function and waits for its promise; no arguments
    // are passed.
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, on_called,
                                                   new std::function<void(ScriptResult)>(std::move(done)));
}

void Window::snapshot_png(std::filesystem::path file, std::function<void(bool)> done) {
    // Only the visible part of the view is captured.
    webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, new SnapshotJob{std::move(file), std::move(done)});
}

void Window::close() { gtk_window_close(window_); }

}  // namespace korvelund::shell
