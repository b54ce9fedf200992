// The window as the X server and GTK see it: title, content size, minimum, centring,
// icon; and a snapshot of the page written to a PNG.
#include <cstdio>
#include <regex>

#include "shell_harness.hpp"

// Xlib's macros clash with names in the test framework, so its header comes last.
#include <cairo.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

namespace korvelund::shell {
namespace {

using harness::make_context;
using harness::run_shell;

// The page places a 100 x 100 teal square at (20, 60) on a near-black background. The snapshot
// test reads one pixel inside the square and one near the bottom-right corner.
const char* const page = R"(<!doctype html><html><head><meta charset="utf-8"><title>t</title>
<style>html,body{margin:0;height:100%;background:#07080d;color:#f2f5fb;font:16px sans-serif}
#mark{position:absolute;left:20px;top:60px;width:100px;height:100px;background:#19c2b8}</style></head>
<body><h1 style="margin:0;padding:200px 20px 0">Korvelund</h1><div id="mark"></div></body></html>)";

// Collects the command's standard output; if popen fails, the result is empty and the callers'
// searches then find nothing.
std::string command_output(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        pclose(pipe);
    }
    return output;
}

// Returns the first integer, possibly negative, after label and optional whitespace, or -1 when
// there is none. The label is inserted into the pattern as regex text.
int number_after(const std::string& text, const std::string& label) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(label + R"(\s*(-?\d+))"))) return -1;
    return std::stoi(match[1]);
}

// A 4 x 4 icon with 4 bytes per pixel in RGBA order, every pixel the same opaque colour. xprop
// must report it as "Icon (4 x 4)".
Icon small_icon() {
    Icon icon{4, 4, std::vector<std::uint8_t>(4 * 4 * 4, 0)};
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        icon.rgba[i] = 0x6b, icon.rgba[i + 1] = 0x9b, icon.rgba[i + 2] = 0xff, icon.rgba[i + 3] = 0xff;
    }
    return icon;
}

// Calls `check` once `ready` holds, polling the main loop; fails after a generous bound.
void when(std::function<bool()> ready, std::function<void()> check) {
    // Heap-owned state for one wait. The timeout callback deletes it once check has run, so it
    // lives exactly as long as the polling source.
    struct Wait {
        std::function<bool()> ready;
        std::function<void()> check;
        int tries_left = 1500;  // 1500 x at least 20 ms: a busy machine may take its time
    };
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* wait = static_cast<Wait*>(data);
            // tries_left drops only while not ready. When it reaches zero, polling stops and check
            // still runs, after the failure below is recorded.
            if (!wait->ready() && --wait->tries_left > 0) return G_SOURCE_CONTINUE;
            EXPECT_GT(wait->tries_left, 0) << "the window did not reach the expected state";
            wait->check();
            delete wait;
            return G_SOURCE_REMOVE;
        },
        new Wait{std::move(ready), std::move(check)});
}

TEST(Window, OpensCentredWithItsTitleSizeMinimumAndIcon) {
    Builder builder;
    builder.on_page_loaded([&](Window& window) {
        EXPECT_EQ(window.title(), "Korvelund");
        EXPECT_EQ(window.content_size().width, 420);
        EXPECT_EQ(window.content_size().height, 700);
        EXPECT_EQ(window.minimum_size().width, 380);
        EXPECT_EQ(window.minimum_size().height, 620);
        // Accepts either the window being active or its web view having focus.
        EXPECT_TRUE(gtk_window_is_active(window.gtk_window()) || gtk_widget_has_focus(GTK_WIDGET(window.web_view())));

        const WindowRect area = window.monitor_area();
        const WindowRect frame = window.frame();
        // Centring can only be checked when the monitor area can hold the 700-pixel window.
        ASSERT_GE(area.height, 700) << "run under a screen of at least 1280 x 1024";
        // The expected x is the area's left edge plus half the spare width: for an area 1280 wide
        // at x 0, that is (1280 - 420) / 2 = 430, with 1 pixel allowed either way.
        EXPECT_NEAR(frame.x, area.x + (area.width - 420) / 2, 1);
        EXPECT_NEAR(frame.y, area.y + (area.height - 700) / 2, 1);

        // The same facts as the X server holds them.
        const auto xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window.gtk_window()))));
        // xwininfo reports the X window's size and absolute position, which must agree with GTK's
        // numbers above.
        const std::string info = command_output("xwininfo -id " + xid);
        EXPECT_EQ(number_after(info, "Width:"), 420) << info;
        EXPECT_EQ(number_after(info, "Height:"), 700) << info;
        EXPECT_EQ(number_after(info, "Absolute upper-left X:"), frame.x) << info;
        EXPECT_EQ(number_after(info, "Absolute upper-left Y:"), frame.y) << info;
        const std::string hints = command_output("xprop -id " + xid + " WM_NORMAL_HINTS WM_NAME _NET_WM_ICON");
        // The minimum set through GTK must reach the window manager as WM_NORMAL_HINTS.
        EXPECT_NE(hints.find("program specified minimum size: 380 by 620"), std::string::npos) << hints;
        EXPECT_NE(hints.find("\"Korvelund\""), std::string::npos) << hints;
        EXPECT_NE(hints.find("Icon (4 x 4)"), std::string::npos) << hints;
        // Closing the window ends builder.run, so run_shell returns and its status can be checked.
        window.close();
    });
    auto context = make_context({{"/index.html", page}});
    context.default_window_icon = small_icon();
    EXPECT_EQ(run_shell(builder, std::move(context)), 0);
}

TEST(Window, CannotBeMadeSmallerThanItsMinimumButCanGrow) {
    Builder builder;
    builder.on_page_loaded([&](Window& window) {
        auto size_is = [&window](int width, int height) {
            return [&window, width, height] {
                const WindowSize now = window.content_size();
                return now.width == width && now.height == height;
            };
        };
        // A 200 x 200 request must be held at the 380 x 620 minimum. Only once that size is seen
        // does the second request grow the window to 900 x 1000.
        gtk_window_resize(window.gtk_window(), 200, 200);
        when(size_is(380, 620), [&window, size_is] {
            gtk_window_resize(window.gtk_window(), 900, 1000);
            when(size_is(900, 1000), [&window] { window.close(); });
        });
    });
    EXPECT_EQ(run_shell(builder, make_context({{"/index.html", page}})), 0);
}

TEST(Window, SnapshotOfThePageIsWrittenAsPng) {
    // The PNG goes one level above the binary folder and is removed first, so a file left by an
    // earlier run cannot pass the checks.
    const std::filesystem::path file = std::filesystem::path(KORVELUND_BIN_DIR) / ".." / "gui-window-snapshot.png";
    std::filesystem::remove(file);
    Builder builder;
    bool written = false;
    builder.on_page_loaded([&](Window& window) {
        // The callback both records the outcome and closes the window, so the run ends only after
        // writing has finished or failed.
        window.snapshot_png(file, [&](bool ok) {
            written = ok;
            window.close();
        });
    });
    EXPECT_EQ(run_shell(builder, make_context({{"/index.html", page}})), 0);
    ASSERT_TRUE(written);

    cairo_surface_t* image = cairo_image_surface_create_from_png(file.c_str());
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(image), 420);
    EXPECT_EQ(cairo_image_surface_get_height(image), 700);
    // ARGB32 in native order: the page's background and the teal square.
    auto pixel = [image](int x, int y) {
        const auto* row = cairo_image_surface_get_data(image) + y * cairo_image_surface_get_stride(image);
        // Each pixel is a native-order 32-bit ARGB word; masking with 0xffffff drops alpha and
        // leaves 0xRRGGBB, directly comparable with the page's CSS colours.
        return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xffffffu;
    };
    // Flushing makes any pending drawing visible in the data buffer before it is read.
    cairo_surface_flush(image);
    EXPECT_EQ(pixel(400, 680), 0x07080du);
    EXPECT_EQ(pixel(70, 110), 0x19c2b8u);
    cairo_surface_destroy(image);
}

}  // namespace
}  // namespace korvelund::shell
