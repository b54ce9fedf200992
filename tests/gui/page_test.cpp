// The page as the shell serves it: files under the internal origin, the global API in
// the top frame only, navigation kept at home, and the drag strip refused.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell_harness.hpp"

namespace korvelund::shell {
namespace {

using harness::in_page;
using harness::make_context;
using harness::run_shell;

// A 3 x 2 PNG, so the page can tell that the real picture arrived.
std::string small_png() {
    // An unpainted ARGB32 surface. Only its 3 x 2 size and its encoded byte length are checked,
    // against the icon's natural size and the fetched body.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 3, 2);
    std::string bytes;
    // The same chunked writer appends each cairo chunk, so bytes ends up holding the whole PNG.
    // This function runs again for the expected length, which relies on both encodings being the
    // same size.
    cairo_surface_write_to_png_stream(
        surface,
        [](void* out, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &bytes);
    cairo_surface_destroy(surface);
    return bytes;
}

// The strip is a fixed 34 px band at the top marked as a drag region. The header is also marked
// and pushed 40 px down so it clears the strip. The icon and the iframe give the served-files test
// something to load.
const char* const index_page = R"(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body>
<div id="strip" data-korvelund-drag-region style="position:fixed;top:0;left:0;right:0;height:34px"></div>
<header data-korvelund-drag-region style="margin-top:40px"><span id="name">Korvelund</span></header>
<img id="icon" src="assets/icon.png" alt="">
<iframe id="inner" src="inner.html"></iframe>
</body></html>)";

// Sends `count` presses and releases of the left button at a point of the page.
void press(Window& window, int x, int y, int count) {
    GtkWidget* view = GTK_WIDGET(window.web_view());
    GdkWindow* surface = gtk_widget_get_window(view);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
    // A shared static clock stepped 20 ms per event, so the second press of a pair follows the
    // first closely enough to count as a double press.
    static guint32 time = 1000;
    for (int i = 0; i < count; ++i) {
        // Each count is one press followed by one release, in that order.
        for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            // The event holds its own window reference, which gdk_event_free drops again.
            event->button.window = GDK_WINDOW(g_object_ref(surface));
            event->button.send_event = TRUE;
            event->button.time = time += 20;
            event->button.x = x;
            event->button.y = y;
            event->button.button = 1;
            gdk_event_set_device(event, pointer);
            // Dispatched synchronously. Callers run this from an in_page callback on the main
            // thread.
            gtk_main_do_event(event);
            gdk_event_free(event);
        }
    }
}

TEST(Page, FilesAreServedFromTheInternalOriginWithTheirTypes) {
    Builder builder;
    // Every check runs once the top page has loaded. window.close ends run_shell, which is then
    // expected to return 0.
    builder.on_page_loaded([&](Window& window) {
        EXPECT_EQ(window.uri(), "korvelund://localhost/index.html");
        // Waits for the icon and the iframe to load, so that naturalWidth and contentDocument are
        // ready to read.
        in_page(window, R"(
            const icon = document.getElementById("icon");
            if (!icon.complete) await new Promise((done) => icon.addEventListener("load", done));
            const inner = document.getElementById("inner");
            if (inner.contentDocument?.readyState !== "complete") {
              await new Promise((done) => inner.addEventListener("load", done));
            }
            const probe = async (path) => {
              const response = await fetch(path);
              return [response.status, response.headers.get("content-type"), (await response.arrayBuffer()).byteLength];
            };
            return {
              icon: [icon.naturalWidth, icon.naturalHeight],
              page: await probe("index.html"),
              png: await probe("/assets/icon.png"),
              spaced: await probe("assets/two%20words.txt"),
              missing: await probe("assets/missing.png"),
              wrongCase: await probe("INDEX.HTML"),
              innerHasApi: inner.contentWindow.__KORVELUND__ !== undefined,
              innerText: inner.contentDocument.body.textContent.trim(),
            };)",
                [&](const nlohmann::json& r) {
                    EXPECT_EQ(r["icon"], nlohmann::json({3, 2}));
                    EXPECT_EQ(r["page"][0], 200);
                    EXPECT_EQ(r["page"][1], "text/html");
                    EXPECT_EQ(r["png"][0], 200);
                    EXPECT_EQ(r["png"][1], "image/png");
                    // The fetched body is exactly as long as the PNG bytes stored in the context.
                    EXPECT_EQ(r["png"][2], small_png().size());
                    // The %20 maps back to the stored "two words.txt". The .txt file is served as
                    // text/plain, and 5 is the length of "hello".
                    EXPECT_EQ(r["spaced"], nlohmann::json({200, "text/plain", 5}));
                    EXPECT_EQ(r["missing"][0], 404);
                    // Differently cased paths are not found, so path lookups are case-sensitive.
                    EXPECT_EQ(r["wrongCase"][0], 404);
                    // The API lives in the top frame only.
                    EXPECT_FALSE(r["innerHasApi"]);
                    EXPECT_EQ(r["innerText"], "inner");
                    window.close();
                });
    });
    // make_context maps each path to its contents. Those entries are all the page can fetch.
    EXPECT_EQ(run_shell(builder, make_context({{"/index.html", index_page},
                                               {"/inner.html", "<!doctype html><body>inner</body>"},
                                               {"/assets/icon.png", small_png()},
                                               {"/assets/two words.txt", "hello"}})),
              0);
}

TEST(Page, NavigationAwayFromTheInternalOriginIsBlocked) {
    // Each attempt runs once the previous one was refused; the page must still be ours,
    // loaded once, after all of them. (Loopback only, should a block ever fail.)
    const std::vector<std::pair<std::string, std::string>> attempts = {
        {"location.href = 'http://127.0.0.1:8765/'", "http://127.0.0.1:8765/"},
        {"location.href = 'korvelund://localhost.other/index.html'", "korvelund://localhost.other/index.html"},
        {"location.href = 'korvelund://localhost:8765/index.html'", "korvelund://localhost:8765/index.html"},
        {"location.href = 'data:text/html,x'", "data:text/html,x"},
        {"document.getElementById('away').click()", "http://127.0.0.1:8765/link"},
        {"const f = document.createElement('iframe'); f.src = 'http://127.0.0.1:8765/frame'; document.body.append(f)",
         "http://127.0.0.1:8765/frame"},
        {"document.getElementById('popup').click()", "korvelund://localhost/index.html?popup"},
    };
    Builder builder;
    Window* window = nullptr;
    std::vector<std::string> blocked;
    int loads = 0;
    // try_next runs the attempt whose index equals blocked.size(), so each refusal advances to the
    // next attempt. After the last refusal it checks that the page is still at home with the API.
    auto try_next = [&] {
        if (blocked.size() < attempts.size()) {
            // Appending "; true" makes every attempt end with a plain boolean value instead of
            // whatever its last statement would yield.
            window->evaluate_javascript(attempts[blocked.size()].first + "; true", {});
            return;
        }
        // After all the refusals, the location must still be the internal index page, and the top
        // frame's invoke must still be a function.
        in_page(*window, "return [location.href, typeof window.__KORVELUND__.core.invoke];",
                [&](const nlohmann::json& r) {
                    EXPECT_EQ(r, nlohmann::json({"korvelund://localhost/index.html", "function"}));
                    window->close();
                });
    };
    // Records the window and counts loads. A navigation that got through and replaced the page
    // would push loads above 1.
    builder.on_page_loaded([&](Window& loaded) {
        window = &loaded;
        ++loads;
        try_next();
    });
    // Each blocked URI is compared with the expected one for the current index before it is
    // recorded. The next attempt is posted as a separate step instead of running inside this
    // callback.
    builder.on_navigation_blocked([&](const std::string& uri) {
        EXPECT_LT(blocked.size(), attempts.size());
        if (blocked.size() < attempts.size()) {
            EXPECT_EQ(uri, attempts[blocked.size()].second);
        }
        blocked.push_back(uri);
        harness::post_step(try_next);
    });
    EXPECT_EQ(run_shell(builder, make_context({{"/index.html", R"(<!doctype html><body>
                  <a id="away" href="http://127.0.0.1:8765/link">away</a>
                  <a id="popup" target="_blank" href="index.html?popup">popup</a></body>)"}})),
              0);
    // A single load shows that none of the attempts, including the same-origin popup, replaced the
    // page.
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(blocked.size(), attempts.size());
}

TEST(Page, DragRegionRequestsAreRefusedAndTheWindowStays) {
    Builder builder;
    std::vector<std::string> handled;
    std::vector<std::string> rejections;
    WindowRect before;
    Window* window = nullptr;
    // Records every command that reaches the app's handler and declines it. handled staying empty
    // shows that the drag requests were refused before reaching it.
    builder.command_handler([&](Invocation& call) {
        handled.push_back(call.command);
        return false;
    });
    // Collects console errors. The frame check runs only when the third rejection arrives, posted
    // as a separate step.
    builder.on_console_message([&](const ConsoleMessage& line) {
        if (line.level == "error") rejections.push_back(line.text);
        if (rejections.size() != 3) return;
        harness::post_step([&] {
            const WindowRect after = window->frame();
            EXPECT_EQ(after.x, before.x);
            EXPECT_EQ(after.y, before.y);
            EXPECT_EQ(after.width, before.width);
            EXPECT_EQ(after.height, before.height);
            EXPECT_FALSE(window->is_maximized());
            window->close();
        });
    });
    builder.on_page_loaded([&](Window& loaded) {
        window = &loaded;
        // The frame is taken at load, before any press, as the reference the final check compares
        // against.
        before = loaded.frame();
        // A real press and a double press of the left button, delivered to the view as GTK
        // delivers pointer input: on the strip, then on the header's text.
        in_page(loaded, R"(
            const centre = (id) => { const r = document.getElementById(id).getBoundingClientRect();
                                     return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; };
            return {strip: centre("strip"), name: centre("name")};)",
                [&](const nlohmann::json& r) {
                    // One press on the strip, then a double press on the header's name. Both use
                    // the element's centre, rounded to whole pixels.
                    press(loaded, r["strip"][0], r["strip"][1], 1);
                    press(loaded, r["name"][0], r["name"][1], 2);
                });
    });
    EXPECT_EQ(run_shell(builder, make_context({{"/index.html", index_page},
                                               {"/inner.html", "<!doctype html><body>inner</body>"}})),
              0);
    EXPECT_TRUE(handled.empty());
    // The double press is a press (drag) and then a second press that counts as double.
    const std::string drag = "Unhandled rejection: " + not_allowed_error("shell:start_dragging");
    const std::string maximize = "Unhandled rejection: " + not_allowed_error("shell:toggle_maximize");
    // The strip's press asks to drag, the name's first press asks to drag again, and its second
    // press asks to toggle maximize, giving three rejections in that order.
    EXPECT_EQ(rejections, (std::vector<std::string>{drag, drag, maximize}));
}

}  // namespace
}  // namespace korvelund::shell
