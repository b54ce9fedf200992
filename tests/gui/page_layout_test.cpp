// The window page's layout in the real browser view: the code's size, the banner's
// height, the column at the default and the smallest window, no scrolling, no selection,
// and the look values the engine actually took.
#include <cairo.h>
#include <gtk/gtk.h>

#include <mutex>

#include "page_driver.hpp"
#include "server/base/crypto.hpp"
#include "server/session/qr_svg.hpp"

namespace korvelund::shell {
namespace {

using nlohmann::json;
using page_harness::PageDriver;
using page_harness::ScriptedCommands;
using page_harness::run_page;
using page_harness::window_page_files;
using harness::make_context;
using namespace std::chrono_literals;

// The JSON text that qr_state answers with as its payload. It is also fed to render_qr_svg to make
// the SVG the page inserts. The layout checks depend only on the code drawn from it having a fixed
// size.
const char* const payload =
    R"({"e":1700000060,"h":["10.0.0.5","192.168.1.20"],"k":"5d41402abc4b2a76b9719d911017c592ae2f1c7d8e0b7f6a3c4d5e6f708192a3","p":50123,"s":"0123456789abcdef","t":"00112233445566778899aabbccddeeff","v":1})";

// A plain PNG picture of the given size, as the banner command answers it.
std::string image_uri(int width, int height) {
    // RGB24 has no alpha, so the picture is opaque. Its width and height become the image's
    // natural size, which the first wait checks through naturalWidth 300.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    // A solid fill: only the picture's dimensions matter to the layout checks.
    cairo_set_source_rgb(cr, 0.1, 0.6, 0.6);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::string png;
    // Cairo calls the lambda once per chunk of encoded PNG, with the string passed as its closure,
    // so after the call png holds the whole file. The lambda captures nothing, so it converts to
    // the plain function pointer cairo expects.
    cairo_surface_write_to_png_stream(
        surface,
        [](void* out, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
            // Returning success lets cairo keep writing; any other status would end the stream
            // early.
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    // The surface is released only after the PNG has been written from it. The drawing context was
    // already destroyed once painting was done.
    cairo_surface_destroy(surface);
    // The PNG bytes as a base64 data URI, which BannerScript hands back as data_uri so the page
    // loads the picture without fetching anything.
    return "data:image/png;base64," + to_base64(as_bytes(png));
}

// Sends a pointer event straight to the browser view, as GTK would deliver it.
void send_pointer(GtkWidget* view, GdkEventType type, double x, double y) {
    // A static clock shared by every call and stepped 20 ms per event, so successive events carry
    // rising timestamps for the engine to order presses and motions by.
    static guint32 time = 1000;
    time += 20;
    GdkEvent* event = gdk_event_new(type);
    GdkWindow* window = gtk_widget_get_window(view);
    // The default seat's pointer is set as both the device and the source device, so the event
    // reads as input from the real pointer.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
    gdk_event_set_device(event, pointer);
    gdk_event_set_source_device(event, pointer);
    // Motion and button events use different members of the GdkEvent union, so the fields go into
    // whichever member matches the type.
    if (type == GDK_MOTION_NOTIFY) {
        // The event takes its own reference to the window, which gdk_event_free drops again;
        // without it, freeing the event would release a reference the view still owns.
        event->motion.window = GDK_WINDOW(g_object_ref(window));
        event->motion.time = time;
        event->motion.x = x;
        event->motion.y = y;
        // Button 1 held during motion marks this as a left-button drag, the gesture that would
        // extend a text selection.
        event->motion.state = GDK_BUTTON1_MASK;
        event->motion.send_event = TRUE;
    } else {
        event->button.window = GDK_WINDOW(g_object_ref(window));
        event->button.time = time;
        event->button.x = x;
        event->button.y = y;
        event->button.button = 1;
        event->button.send_event = TRUE;
        // A press reports no button held yet, while a release reports button 1 as held, the state
        // just before the release takes effect.
        event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    }
    // Dispatches synchronously through GTK's event path on the calling thread, so callers run this
    // on the main thread through page.on_main.
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// Where things stand on the page, in CSS pixels.
const char* const read_layout = R"(
  const box = (selector) => {
    const r = document.querySelector(selector).getBoundingClientRect();
    return {top: r.top, bottom: r.bottom, width: r.width, height: r.height};
  };
  const stage = document.querySelector(".stage");
  return {
    inner: [innerWidth, innerHeight],
    extent: [document.scrollingElement.scrollWidth, document.scrollingElement.scrollHeight,
             document.scrollingElement.clientWidth],
    code: box("#qr svg"),
    card: box(".qr-card"),
    header: box("header"),
    footer: box("footer"),
    banner: box("#banner"),
    frame_inner_width: document.getElementById("banner-wrap").clientWidth,
    stage: box(".stage"),
    first: box(".qr-card"),
    last: box(".timer"),
  };)";

// The banner reply, which the test can change mid-run. set is called from the test body and reply
// from the banner command handler; the mutex keeps the URI string whole between them.
class BannerScript {
public:
    void set(std::string uri) {
        std::lock_guard lock(mutex_);
        uri_ = std::move(uri);
    }
    // Builds a fresh reply from the current URI on each call. The link is null, so the banner
    // never becomes a click target in this test.
    json reply() {
        std::lock_guard lock(mutex_);
        return {{"data_uri", uri_}, {"link", nullptr}};
    }

private:
    std::mutex mutex_;
    std::string uri_;
};

TEST(PageLayout, CodeBannerAndColumnAtDefaultAndSmallestWindow) {
    ScriptedCommands commands;
    BannerScript banner;
    // A 300 x 400 picture is taller than it is wide, so at full column width it would far exceed
    // the banner's 120 px. The first wait checks naturalWidth 300 to know that this picture is the
    // one that loaded.
    banner.set(image_uri(300, 400));
    Builder builder;
    builder.command_handler(commands.handler());
    // answer_always answers every call, so repeated qr_state ticks and later banner requests get
    // the same replies for the whole run.
    commands.answer_always("start_session", [](Reply& reply) { reply.resolve({{"dir", "/tmp/drop"}}); });
    commands.answer_always("qr_state", [](Reply& reply) {
        // seconds_left stays at 30 on every tick. If rendering fails the SVG is empty, and the
        // first wait for "#qr svg" then fails.
        reply.resolve({{"payload", payload}, {"svg", render_qr_svg(payload).value_or("")}, {"seconds_left", 30}});
    });
    commands.answer_always("banner", [&](Reply& reply) { reply.resolve(banner.reply()); });

    run_page(builder, make_context(window_page_files()), [&](PageDriver& page) {
        ASSERT_TRUE(page.wait_for(R"(document.querySelector("#qr svg") &&
                                     document.getElementById("banner").complete &&
                                     document.getElementById("banner").naturalWidth === 300)"));
        struct Size {
            int width, height;
        };
        // The same code, card, banner and header sizes are asserted at 420 x 700 and 380 x 620.
        // Only the footer's bottom and the stage's overflow depend on the height.
        for (const Size size : {Size{420, 700}, Size{380, 620}}) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
            // The GTK window is resized on the main thread. The next wait confirms that the page's
            // viewport took exactly that size before anything is measured.
            page.on_main([&](Window& window) { gtk_window_resize(window.gtk_window(), size.width, size.height); });
            ASSERT_TRUE(page.wait_for("innerWidth === " + std::to_string(size.width) +
                                      " && innerHeight === " + std::to_string(size.height)));
            // The banner's reveal animation moves it; wait for the frame to settle.
            ASSERT_TRUE(page.wait_for("document.getElementById('banner-wrap').getAnimations().length === 0"));
            // All boxes are read in one eval, so they come from the same layout pass.
            const json at = page.eval(read_layout);
            // The code is a fixed 288 px square. The card's 316 px is that 288 plus 28 px of
            // vertical padding.
            EXPECT_EQ(at["code"]["width"], 288);
            EXPECT_EQ(at["code"]["height"], 288);
            EXPECT_EQ(at["card"]["height"], 316);
            // A tall banner is cut to 120 px at full width, not squeezed.
            EXPECT_EQ(at["banner"]["height"], 120);
            // The banner spans the frame's inner width, so it narrows with the window while its
            // height stays capped at 120.
            EXPECT_EQ(at["banner"]["width"], at["frame_inner_width"]);
            // These 34 px and 22 px match the body padding that TheEngineTakesTheLook checks: the
            // footer ends 22 px above the bottom, at 678 at 700 px high and 598 at 620.
            EXPECT_EQ(at["header"]["top"], 34);
            EXPECT_EQ(at["footer"]["bottom"], size.height - 22);
            // The stage keeps its content centred, overflowing it evenly when too short.
            const double above = at["first"]["top"].get<double>() - at["stage"]["top"].get<double>();
            const double below = at["stage"]["bottom"].get<double>() - at["last"]["bottom"].get<double>();
            EXPECT_NEAR(above, below, 1.0);
            // At 620 px the stage is shorter than its content, so the centred content spills past
            // the stage's top, and equally past its bottom.
            if (size.height == 620) {
                EXPECT_LT(above, 0);
            }
            // Nothing reaches past the window, so there is nothing to scroll to and no bar.
            EXPECT_EQ(at["extent"], json({size.width, size.height, size.width}));
        }

        // A low banner is shown whole at full width.
        banner.set(image_uri(600, 100));
        // Runs the page's own loadBanner, which asks the banner command again and now gets the 600
        // x 100 picture. decode() waits until the new image is decoded, so the next measurement
        // sees its size.
        page.eval("await loadBanner(); await document.getElementById('banner').decode(); return 0;");
        const json low = page.eval(read_layout);
        // A 600 x 100 picture is 6:1, so when shown whole its height is its width divided by 6.
        // For example, a 360 px frame gives 60 px, below the 120 px cap, so nothing is cut.
        EXPECT_NEAR(low["banner"]["height"].get<double>(), low["banner"]["width"].get<double>() / 6.0, 0.5);

        // Dragging across the texts selects nothing.
        page.eval(R"(window.downs = 0; addEventListener("mousedown", () => downs++); return 0;)");
        // Returns points 30 px inside each end of the hint at its vertical middle, in CSS pixels.
        // These are passed directly as the view's coordinates.
        const json hint = page.eval(R"(
          const r = document.querySelector(".hint").getBoundingClientRect();
          return [r.left + 30, r.top + r.height / 2, r.right - 30];)");
        const double y = hint[1].get<double>();
        // One main-thread task sends a press, five moves across the hint, and a move and release
        // 200 px lower. In an ordinary page this gesture would select the text.
        page.on_main([&](Window& window) {
            GtkWidget* view = GTK_WIDGET(window.web_view());
            send_pointer(view, GDK_BUTTON_PRESS, hint[0].get<double>(), y);
            for (int step = 1; step <= 5; ++step) {
                // Steps evenly from start to end: a hint from 100 to 300 gives x values 140, 180,
                // 220, 260 and 300.
                const double x = hint[0].get<double>() + (hint[2].get<double>() - hint[0].get<double>()) * step / 5;
                send_pointer(view, GDK_MOTION_NOTIFY, x, y);
            }
            send_pointer(view, GDK_MOTION_NOTIFY, hint[2].get<double>(), y + 200);
            send_pointer(view, GDK_BUTTON_RELEASE, hint[2].get<double>(), y + 200);
        });
        // downs counts the mousedown events the page received. It proves the synthetic press
        // arrived, so an empty selection means selection was refused rather than events being
        // lost.
        ASSERT_TRUE(page.wait_for("downs >= 1"));
        EXPECT_EQ(page.eval("return getSelection().toString();"), "");
    });
}

// Values the style sheet sets that a misspelt declaration would silently drop.
TEST(PageLayout, TheEngineTakesTheLook) {
    struct Case {
        const char* selector;
        const char* property;
        const char* value;
    };
    // Expected values use the serialised form that getComputedStyle returns, such as rgb() and
    // rgba() colours and the seconds form of transitions, and are compared as exact strings.
    const Case cases[] = {
        {"body", "overflow", "hidden"},
        {"body", "padding", "34px 22px 22px"},
        {"body", "background-color", "rgb(7, 8, 13)"},
        {".hint", "-webkit-user-select", "none"},
        {"#open", "-webkit-user-select", "none"},
        {".name", "font-weight", "650"},
        {".name", "font-size", "18px"},
        {".ver", "text-transform", "uppercase"},
        {".ver", "color", "rgba(226, 234, 250, 0.38)"},
        {"#qr", "transition", "opacity 0.28s, transform 0.28s"},
        {"#bar", "transition", "width 0.9s linear"},
        {"#bar", "background-image", "linear-gradient(90deg, rgb(107, 155, 255), rgb(25, 194, 184))"},
        {"#open", "transition", "transform 0.16s, background 0.16s, box-shadow 0.16s"},
        {"#open", "border-radius", "14px"},
        {"#banner-wrap", "display", "none"},
        {"#banner", "object-fit", "cover"},
        {".qr-card", "border-radius", "22px"},
        {".app-icon", "width", "42px"},
    };
    // No command is scripted to answer; the test reads only styles and texts.
    Builder builder;
    ScriptedCommands commands;
    builder.command_handler(commands.handler());

    run_page(builder, make_context(window_page_files()), [&](PageDriver& page) {
        // The selector and property pairs go into the script as one JSON array literal, so every
        // computed value comes back from a single eval in the same order as cases.
        json asked = json::array();
        for (const auto& c : cases) asked.push_back({c.selector, c.property});
        const json found = page.eval("const asked = " + asked.dump() + R"(;
          return asked.map(([selector, property]) =>
            getComputedStyle(document.querySelector(selector)).getPropertyValue(property));)");
        // found[i] matches cases[i] because map keeps the order. The streamed selector and
        // property identify the failing case.
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            EXPECT_EQ(found[i], cases[i].value) << cases[i].selector << " " << cases[i].property;
        }
        // The stored label is lower case; the page shows it in capitals. Wi‑Fi keeps its
        // non-breaking hyphen.
        EXPECT_EQ(page.eval("return document.querySelector('.ver').innerText;"), "БЕТА 0.7.1");
        EXPECT_EQ(page.eval("return document.querySelector('.tag').textContent;"), "приём файлов по Wi\u2011Fi");
    });
}

}  // namespace
}  // namespace korvelund::shell
