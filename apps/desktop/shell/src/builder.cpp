/*
 * Builds and runs the shell's single window. Builder collects a command handler and hooks. run
 * initialises GTK, copies these into a ShellApp on its own stack, builds one browser view and
 * top-level window from the first window description, and blocks in a GLib main loop until that
 * window is destroyed. The view gets its own web context with per-identifier data folders, the
 * internal asset scheme, the command bridge and injected scripts. Navigation policy confines it to
 * the internal origin, and load events decide when the page-loaded hook receives the Window.
 */
#include <string>

#include "internal_origin.hpp"
#include "page_scripts.hpp"
#include "server/base/console.hpp"
#include "shell_app.hpp"

namespace korvelund::shell {

namespace {

// The browser view keeps its data per user, in folders named after the identifier.
WebKitWebContext* create_web_context(const ProductConfig& config) {
    // An empty identifier falls back to a fixed folder name, so the data still lands in a folder
    // of its own.
    const std::string name = config.identifier.empty() ? std::string("korvelund-shell") : config.identifier;
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), name.c_str(), nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), name.c_str(), nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    return context;
}

// Each script is injected at document start, so it runs before any script of the page itself.
void add_script(WebKitUserContentManager* content, const std::string& source) {
    // Only the top frame of the internal origin gets the shell's scripts.
    const std::string pattern = internal_url("*");
    // WebKit reads the allow list up to its null terminator.
    const gchar* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

WebKitUserContentManager* create_content_manager(ShellApp& app) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    connect_bridge(content, app);
    add_script(content, console_capture_script());
    if (app.context.config.with_global_api) {
        // A set global_api_scripts replaces the built-in API script rather than adding to it, so
        // an empty list installs no API at all.
        const auto scripts = app.context.global_api_scripts.value_or(std::vector<std::string>{global_api_script()});
        for (const auto& source : scripts) add_script(content, source);
    }
    add_script(content, drag_region_script());
    return content;
}

// Keeps the view on the internal origin: the bridge must never be reachable from a
// foreign page, and the page opens no windows of its own.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    // Other decision types, such as responses, are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    // Only navigation to an internal URL proceeds. A new-window request is blocked even when it
    // targets an internal URL, and so is a link to an external https address.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_internal_url(target)) return FALSE;
    write_console_line("navigation blocked: " + target);
    webkit_policy_decision_ignore(decision);
    auto& app = *static_cast<ShellApp*>(data);
    if (app.navigation_blocked) app.navigation_blocked(target);
    // TRUE marks the decision as taken here, so no default handling follows.
    return TRUE;
}

// Records the failure so that the LOAD_FINISHED that follows does not fire the page-loaded hook.
// Returning FALSE leaves the error to WebKit's own handling.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    static_cast<ShellApp*>(data)->load_failed = true;
    write_console_line(std::string("page load failed: ") + (uri ? uri : "") + ": " + (error ? error->message : ""));
    return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& app = *static_cast<ShellApp*>(data);
    // A new load clears the flag, so a retry after a failure can still report a finished page.
    if (event == WEBKIT_LOAD_STARTED) app.load_failed = false;
    if (event != WEBKIT_LOAD_FINISHED || app.load_failed) return;
    const char* uri = webkit_web_view_get_uri(view);
    // Only a successfully finished load of an internal page reaches the hook, with the Window
    // built in build_window.
    if (uri && is_internal_url(uri) && app.page_loaded) app.page_loaded(*app.automation);
}

// The view paints in software, without its compositor. Where there is no GPU (a virtual
// machine, a remote desktop) the compositor runs on a software GL that costs far more than
// a software paint; a flat page like the window's gains nothing from it where there is one.
void paint_without_compositing(WebKitWebView* view) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

void set_icon(GtkWindow* window, const Icon& icon) {
    // Rows are packed with no padding. A 16 by 16 icon has a stride of 64 and needs at least 1024
    // bytes; shorter data or a zero size leaves the window without this icon.
    const std::size_t stride = static_cast<std::size_t>(icon.width) * 4;
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < stride * icon.height) return;
    // The pixels are copied into the GBytes, so the pixbuf does not depend on the Icon's vector
    // afterwards.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), stride * icon.height);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(stride));
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
}

void apply_description(GtkWindow* window, GtkWidget* view, const WindowDescription& d) {
    gtk_window_set_title(window, d.title.c_str());
    // Sizes and positions are truncated to int, so a width of 800.7 becomes 800.
    gtk_window_set_default_size(window, static_cast<int>(d.width), static_cast<int>(d.height));
    // The minimum is set on the page's area, so it bounds the content, not the frame.
    if (d.min_width || d.min_height) {
        // A value of -1 leaves that dimension free, so a min_width of 400 alone gives a request of
        // 400 by -1.
        gtk_widget_set_size_request(view, static_cast<int>(d.min_width.value_or(-1)),
                                    static_cast<int>(d.min_height.value_or(-1)));
    }
    if (d.max_width || d.max_height) {
        GdkGeometry hints{};
        // An unset maximum falls back to G_MAXSHORT, so in effect only the given dimension is
        // bounded.
        hints.max_width = static_cast<int>(d.max_width.value_or(G_MAXSHORT));
        hints.max_height = static_cast<int>(d.max_height.value_or(G_MAXSHORT));
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MAX_SIZE);
    }
    // center takes precedence over an explicit position, and a position is applied only when both
    // x and y are set.
    if (d.center) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    } else if (d.x && d.y) {
        gtk_window_move(window, static_cast<int>(*d.x), static_cast<int>(*d.y));
    }
    gtk_window_set_resizable(window, d.resizable);
    gtk_window_set_decorated(window, d.decorations);
    gtk_window_set_deletable(window, d.closable);
    gtk_window_set_accept_focus(window, d.focusable);
    // Focus on map is requested only when the window can take focus at all.
    gtk_window_set_focus_on_map(window, d.focus && d.focusable);
    gtk_window_set_keep_above(window, d.always_on_top);
    gtk_window_set_keep_below(window, d.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window, d.skip_taskbar);
    // Maximize and fullscreen are requested before the window is shown; GTK applies them when the
    // window maps.
    if (d.maximized) gtk_window_maximize(window);
    if (d.fullscreen) gtk_window_fullscreen(window);
}

std::expected<void, std::string> build_window(ShellApp& app) {
    // Only the first description is used; any further ones are ignored.
    if (app.context.config.windows.empty()) return std::unexpected("the configuration describes no window");
    const WindowDescription& description = app.context.config.windows.front();

    WebKitWebContext* web_context = create_web_context(app.context.config);
    register_asset_scheme(web_context, app);
    WebKitUserContentManager* content = create_content_manager(app);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(web_context);
    app.view = WEBKIT_WEB_VIEW(view);
    paint_without_compositing(app.view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &app);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &app);

    app.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_container_add(GTK_CONTAINER(app.window), view);
    apply_description(app.window, view, description);
    if (app.context.default_window_icon) set_icon(app.window, *app.context.default_window_icon);
    // Destroying the window quits the main loop, which lets run return 0.
    g_signal_connect_swapped(app.window, "destroy", G_CALLBACK(g_main_loop_quit), app.loop);
    // The automation Window exists before loading starts, so the page-loaded hook always has one
    // to receive.
    app.automation = std::make_unique<Window>(app.window, app.view);

    if (description.visible) {
        gtk_widget_show_all(GTK_WIDGET(app.window));
        if (description.focus) gtk_window_present(app.window);
    } else {
        // Only the view is shown, which leaves the top-level window itself unmapped.
        gtk_widget_show(view);
    }
    // Loading starts last, after every signal handler and the automation Window are in place.
    webkit_web_view_load_uri(app.view, internal_url(description.url).c_str());
    return {};
}

}  // namespace

// The state registry and runtime are shared pointers, so each run's ShellApp shares the same
// objects as the Builder.
Builder::Builder() : states_(std::make_shared<StateRegistry>()), runtime_(std::make_shared<Runtime>()) {}

Builder::~Builder() = default;

// Each setter replaces the previous value and returns the builder for chaining. Values are copied
// into the app when run starts, so a later change does not reach a run already under way.
Builder& Builder::command_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Builder& Builder::on_page_loaded(std::function<void(Window&)> hook) {
    page_loaded_ = std::move(hook);
    return *this;
}

Builder& Builder::on_navigation_blocked(std::function<void(const std::string&)> hook) {
    navigation_blocked_ = std::move(hook);
    return *this;
}

Builder& Builder::on_console_message(std::function<void(const ConsoleMessage&)> hook) {
    console_message_ = std::move(hook);
    return *this;
}

// Returns an error before any window exists if GTK cannot open a display or no window is
// described. Otherwise it blocks until the window is destroyed and then returns 0.
std::expected<int, std::string> Builder::run(AppContext context) {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    // setup runs once per run, before the asset scheme can send any request to the provider.
    if (context.assets) context.assets->setup();

    // Signal handlers and the scheme hold app's address; that address stays valid because the loop
    // runs entirely inside this frame.
    ShellApp app;
    app.context = std::move(context);
    app.handler = handler_;
    app.states = states_;
    app.runtime = runtime_;
    app.page_loaded = page_loaded_;
    app.console_message = console_message_;
    app.navigation_blocked = navigation_blocked_;
    app.loop = g_main_loop_new(nullptr, FALSE);
    if (auto built = build_window(app); !built) {
        // The loop never ran on this path, so it is the only thing to release here.
        g_main_loop_unref(app.loop);
        return std::unexpected(built.error());
    }
    g_main_loop_run(app.loop);
    g_main_loop_unref(app.loop);
    return 0;
}

}  // namespace korvelund::shell
