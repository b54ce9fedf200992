// The window page's script in the real browser view: boot without the shell's API or with
// a refused session, the code with its countdown and fade, the banner and its link, and
// the folder button. The commands are answered by the test.
#include <algorithm>
#include <variant>

#include "page_driver.hpp"
#include "server/session/qr_svg.hpp"

namespace korvelund::shell {
namespace {

using nlohmann::json;
using page_harness::ConsoleLines;
using page_harness::PageDriver;
using page_harness::ScriptedCommands;
using harness::make_context;
using page_harness::run_page;
using page_harness::window_page_files;
using namespace std::chrono_literals;

// What the script has written into the page, read back in one go.
const char* const read_page = R"(
  const qr = document.getElementById("qr");
  const svg = qr.querySelector("svg");
  const banner = document.getElementById("banner");
  return {
    qr_nodes: qr.childNodes.length,
    code: svg ? svg.dataset.code : null,
    opacity: qr.style.opacity,
    transform: qr.style.transform,
    left: document.getElementById("left").textContent,
    width: window.widths ? widths[widths.length - 1] : document.getElementById("bar").style.width,
    last: lastPayload,
    shown: document.getElementById("banner-wrap").classList.contains("show"),
    src: banner.getAttribute("src"),
    cursor: banner.style.cursor,
    clickable: typeof banner.onclick === "function",
  };)";

// A real QR code of `payload`, marked so the test can tell which one is on screen.
std::string marked_svg(const std::string& payload, const std::string& mark) {
    auto svg = render_qr_svg(payload);
    EXPECT_TRUE(svg.has_value());
    std::string text = svg.value_or("<svg></svg>");
    text.insert(text.find("<svg") + 4, " data-code=\"" + mark + "\"");
    return text;
}

json qr_reply(const std::string& payload, const std::string& mark, int seconds_left) {
    return {{"payload", payload}, {"svg", marked_svg(payload, mark)}, {"seconds_left", seconds_left}};
}

std::string payload_with_token(char token) {
    return R"({"e":1700000060,"h":["192.168.1.20"],"k":"ab","p":50000,"s":"0123456789abcdef","t":")" +
           std::string(32, token) + R"(","v":1})";
}

AppContext page_without_api() {
    AppContext context = make_context(window_page_files());
    context.config.with_global_api = false;
    context.global_api_scripts.reset();
    return context;
}

void expect_loaded_look(const json& page) {
    EXPECT_EQ(page["qr_nodes"], 0);
    EXPECT_EQ(page["left"], "новый код через 60 с");
    EXPECT_EQ(page["width"], "");
    EXPECT_EQ(page["shown"], false);
    EXPECT_TRUE(page["src"].is_null());
}

TEST(PageScript, WithoutTheShellApiThePageKeepsItsLoadedLook) {
    ScriptedCommands commands;
    ConsoleLines console;
    Builder builder;
    builder.command_handler(commands.handler()).on_console_message(console.hook());

    run_page(builder, page_without_api(), [&](PageDriver& page) {
        ASSERT_TRUE(console.wait_errors(1));
        EXPECT_NE(console.errors().front().text.find("TypeError"), std::string::npos) << console.errors().front().text;

        // Each click raises the same error inside the listener and opens nothing.
        page.eval(R"(document.getElementById("open").click(); document.getElementById("open").click(); return 0;)");
        ASSERT_TRUE(console.wait_errors(3));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(console.errors().size(), 3u);
        for (const auto& line : console.errors()) EXPECT_NE(line.text.find("TypeError"), std::string::npos);

        expect_loaded_look(page.eval(read_page));
        // The empty card is its padding alone.
        EXPECT_EQ(page.eval(R"(return document.querySelector(".qr-card").getBoundingClientRect().height;)"), 28);
    });
    EXPECT_TRUE(commands.log().empty());
}

TEST(PageScript, RefusedSessionLeavesTheLoadedLookForGood) {
    const std::string reason = "не удалось поднять сервер: Address already in use (os error 98)";
    ScriptedCommands commands;
    ConsoleLines console;
    Builder builder;
    builder.command_handler(commands.handler()).on_console_message(console.hook());
    commands.answer_always("open_folder", [](Reply& reply) { reply.resolve(nullptr); });

    run_page(builder, make_context(window_page_files()), [&](PageDriver& page) {
        commands.reject("start_session", reason);
        ASSERT_TRUE(console.wait_errors(1));
        EXPECT_EQ(console.errors().front().text, reason);

        page.eval(R"(document.getElementById("open").click(); return 0;)");
        EXPECT_TRUE(commands.wait_calls("open_folder", 1));

        // Longer than a QR tick: nothing more is asked, and nothing tries again.
        std::this_thread::sleep_for(1500ms);
        expect_loaded_look(page.eval(read_page));
    });
    std::vector<std::string> called;
    for (const auto& entry : commands.log()) called.push_back(entry.command);
    EXPECT_EQ(called, (std::vector<std::string>{"start_session", "open_folder"}));
    EXPECT_EQ(console.errors().size(), 1u);
}

// The QR state the test answers with at the moment: a reply, or a rejection text.
class QrScript {
public:
    void set(json reply) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(reply);
    }
    void refuse(std::string text) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(text);
    }
    void answer(Reply& reply) {
        std::lock_guard lock(mutex_);
        if (auto* value = std::get_if<json>(&answer_)) {
            reply.resolve(*value);
        } else {
            reply.reject(std::get<std::string>(answer_));
        }
    }

private:
    std::mutex mutex_;
    std::variant<json, std::string> answer_;
};

TEST(PageScript, CodeCountdownFadeAndReload) {
    const std::string first = payload_with_token('1');
    const std::string second = payload_with_token('2');
    const std::string next_session = payload_with_token('3');
    ScriptedCommands commands;
    QrScript qr;
    Builder builder;
    builder.command_handler(commands.handler());
    commands.answer_always("qr_state", [&](Reply& reply) { qr.answer(reply); });
    commands.answer_always("banner", [](Reply& reply) { reply.resolve(nullptr); });
    commands.answer_always("open_folder", [](Reply& reply) { reply.resolve(nullptr); });
    qr.set(qr_reply(first, "1", 42));

    run_page(builder, make_context(window_page_files()), [&](PageDriver& page) {
        // The folder button works while start_session is still unanswered.
        auto start = commands.take("start_session");
        ASSERT_TRUE(start);
        page.eval(R"(document.getElementById("open").click(); return 0;)");
        ASSERT_TRUE(commands.wait_calls("open_folder", 1));
        EXPECT_EQ(commands.count("qr_state"), 0u);
        // The style object reads widths back rounded; keep the exact texts the script writes.
        page.eval(R"(
          const style = document.getElementById("bar").style;
          let proto = Object.getPrototypeOf(style);
          while (!Object.getOwnPropertyDescriptor(proto, "width")) proto = Object.getPrototypeOf(proto);
          const width = Object.getOwnPropertyDescriptor(proto, "width");
          window.widths = [];
          Object.defineProperty(style, "width", {
            get() { return width.get.call(this); },
            set(value) { widths.push(value); width.set.call(this, value); },
          });
          return 0;)");
        start->resolve({{"dir", "/tmp/drop"}});

        // The first code goes in at once, without a fade; the XML declaration stays inert.
        ASSERT_TRUE(page.wait_for(R"(document.getElementById("left").textContent === "новый код через 42 с")"));
        json shown = page.eval(read_page);
        EXPECT_EQ(shown["code"], "1");
        EXPECT_EQ(shown["opacity"], "");
        EXPECT_EQ(shown["transform"], "");
        EXPECT_EQ(shown["width"], "70%");
        EXPECT_EQ(shown["last"], first);
        EXPECT_EQ(page.eval(R"(return document.getElementById("qr").firstChild.nodeType;)"), 8);

        // The same payload with other SVG text leaves the code alone: only text and bar move.
        page.eval(R"(document.querySelector("#qr svg").kept = true; return 0;)");
        qr.set(qr_reply(first, "1b", 7));
        ASSERT_TRUE(page.wait_for(R"(document.getElementById("left").textContent === "новый код через 7 с")"));
        shown = page.eval(read_page);
        EXPECT_EQ(shown["code"], "1");
        EXPECT_EQ(page.eval(R"(return document.querySelector("#qr svg").kept === true;)"), true);
        EXPECT_EQ(shown["opacity"], "");
        EXPECT_EQ(shown["width"], "11.666666666666666%");

        // A new payload fades, swaps 140 ms later, and only then becomes lastPayload. The
        // fade's time is taken as the opacity is set, not when the observer hears of it: the
        // observer may run late on a loaded machine, which would shorten the measured pause.
        page.eval(R"(
          const qr = document.getElementById("qr");
          let proto = Object.getPrototypeOf(qr.style);
          while (!Object.getOwnPropertyDescriptor(proto, "opacity")) proto = Object.getPrototypeOf(proto);
          const opacity = Object.getOwnPropertyDescriptor(proto, "opacity");
          window.faded = [];
          Object.defineProperty(qr.style, "opacity", {
            get() { return opacity.get.call(this); },
            set(value) {
              if (value === "0.2") faded.push(performance.now());
              opacity.set.call(this, value);
            },
          });
          window.seen = [];
          new MutationObserver(() => {
            const svg = qr.querySelector("svg");
            seen.push({at: performance.now(), opacity: qr.style.opacity, transform: qr.style.transform,
                       code: svg ? svg.dataset.code : null, last: lastPayload});
          }).observe(qr, {attributes: true, childList: true});
          return 0;)");
        qr.set(qr_reply(second, "2", 0));
        ASSERT_TRUE(page.wait_for("lastPayload === " + json(second).dump()));
        ASSERT_TRUE(page.wait_for(R"(document.getElementById("left").textContent === "новый код через 0 с")"));
        // The fade, then the swap. (On a machine so slow that the next tick lands inside
        // the fade, that tick fades and swaps to the same code once more.)
        const json seen = page.eval("return seen;");
        ASSERT_GE(seen.size(), 2u) << seen.dump();
        const json& fade = seen[0];
        const auto swapped = std::find_if(seen.begin(), seen.end(), [](const json& s) { return s["code"] == "2"; });
        ASSERT_NE(swapped, seen.end()) << seen.dump();
        const json& swap = *swapped;
        EXPECT_EQ(fade["opacity"], "0.2");
        EXPECT_EQ(fade["transform"], "scale(0.985)");
        EXPECT_EQ(fade["code"], "1");
        EXPECT_EQ(fade["last"], first);
        EXPECT_EQ(swap["opacity"], "1");
        EXPECT_EQ(swap["transform"], "none");
        EXPECT_EQ(seen.back()["code"], "2");
        EXPECT_EQ(seen.back()["opacity"], "1");
        const json faded = page.eval("return faded;");
        ASSERT_FALSE(faded.empty());
        const double fade_ms = swap["at"].get<double>() - faded[0].get<double>();
        EXPECT_GE(fade_ms, 135.0);
        EXPECT_LT(fade_ms, 1000.0);
        EXPECT_EQ(page.eval(read_page)["width"], "0%");

        // A longer rotation period: the real count, a full bar.
        qr.set(qr_reply(second, "2", 90));
        ASSERT_TRUE(page.wait_for(R"(document.getElementById("left").textContent === "новый код через 90 с")"));
        EXPECT_EQ(page.eval(read_page)["width"], "100%");

        // Refused ticks change nothing; the next good one goes on.
        const auto asked = commands.count("qr_state");
        qr.refuse("сессия не запущена");
        ASSERT_TRUE(commands.wait_calls("qr_state", asked + 2));
        shown = page.eval(read_page);
        EXPECT_EQ(shown["code"], "2");
        EXPECT_EQ(shown["left"], "новый код через 90 с");
        EXPECT_EQ(shown["width"], "100%");
        EXPECT_EQ(shown["opacity"], "1");
        EXPECT_EQ(page.eval("return seen.length;"), seen.size());
        qr.set(qr_reply(second, "2", 30));
        ASSERT_TRUE(page.wait_for(R"(widths[widths.length - 1] === "50%")"));

        // Loading again starts a new session; its first refresh fails, boot goes on, and
        // the first code that arrives shows without a fade.
        qr.refuse("сессия не запущена");
        page.eval("setTimeout(() => location.reload(), 0); return 0;");
        commands.resolve("start_session", {{"dir", "/tmp/drop"}});
        ASSERT_TRUE(commands.wait_calls("banner", 2));
        qr.set(qr_reply(next_session, "3", 60));
        ASSERT_TRUE(page.wait_for("lastPayload === " + json(next_session).dump()));
        shown = page.eval(read_page);
        EXPECT_EQ(shown["code"], "3");
        EXPECT_EQ(shown["opacity"], "");
        EXPECT_EQ(shown["transform"], "");
    });

    // Boot's order and timers: the first banner call follows the first refresh at once;
    // the QR timer's first tick comes a second after that refresh.
    const auto log = commands.log();
    std::vector<std::string> opening;
    for (std::size_t i = 0; i < log.size() && opening.size() < 5; ++i) opening.push_back(log[i].command);
    EXPECT_EQ(opening, (std::vector<std::string>{"start_session", "open_folder", "qr_state", "banner", "qr_state"}));
    if (log.size() >= 5) {
        const auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(log[4].at - log[2].at);
        EXPECT_GE(tick.count(), 990);
        EXPECT_LT(tick.count(), 5000);
    }
    for (const auto& entry : log) {
        if (entry.command != "open_url") {
            EXPECT_EQ(entry.args, json::object()) << entry.command;
        }
    }
}

std::string svg_data_uri(int width, int height, const std::string& colour) {
    return "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='" + std::to_string(width) +
           "' height='" + std::to_string(height) + "'%3E%3Crect width='100%25' height='100%25' fill='" + colour +
           "'/%3E%3C/svg%3E";
}

// An idle window ticks once a second; the bar's shortening by a pixel or two must not keep
// the view animating for most of that second, which costs a core without a GPU. It still
// ends where the count says, within the tick.
TEST(PageScript, ASecondsTickMovesTheBarWithoutAnimating) {
    ScriptedCommands commands;
    QrScript qr;
    Builder builder;
    builder.command_handler(commands.handler());
    commands.answer_always("start_session", [](Reply& reply) { reply.resolve({{"dir", "/tmp/drop"}}); });
    commands.answer_always("qr_state", [&](Reply& reply) { qr.answer(reply); });
    commands.answer_always("banner", [](Reply& reply) { reply.resolve(nullptr); });
    const std::string payload = payload_with_token('1');
    qr.set(qr_reply(payload, "1", 42));

    run_page(builder, make_context(window_page_files()), [&](PageDriver& page) {
        // The first count is a long move, which slides; once it has, the ticks begin.
        ASSERT_TRUE(page.wait_for(R"(document.getElementById("left").textContent === "новый код через 42 с" &&
                                     document.getAnimations().length === 0)"));
        qr.set(qr_reply(payload, "1", 41));
        ASSERT_TRUE(page.wait_for(R"(document.getElementById("left").textContent === "новый код через 41 с")"));
        const char* const bar_state = R"(
          const bar = document.getElementById("bar");
          return {animations: document.getAnimations().length,
                  off: bar.getBoundingClientRect().width - bar.parentElement.clientWidth * 41 / 60};)";
        for (int look = 0; look < 5; ++look) {
            EXPECT_EQ(page.eval(bar_state)["animations"], 0) << "look " << look;
            std::this_thread::sleep_for(150ms);
        }
        // Where it ends, not how soon: a busy machine may lay the page out late.
        ASSERT_TRUE(page.wait_for(R"(Math.abs(document.getElementById("bar").getBoundingClientRect().width -
                                              document.querySelector(".bar").clientWidth * 41 / 60) < 0.05)"))
            << page.eval(bar_state).dump();
    });
}

TEST(PageScript, BannerRevealLinkAndKeep) {
    const std::string link = "https://example.org/promo?a=1&b=ж";
    const std::string one = svg_data_uri(600, 100, "red");
    const std::string two = svg_data_uri(600, 100, "green");
    const std::string three = svg_data_uri(600, 100, "blue");
    struct Step {
        const char* what;
        json reply;
        bool shown;
        json src;
        const char* cursor;
        bool clickable;
    };
    const Step steps[] = {
        {"null", nullptr, false, nullptr, "", false},
        {"empty data_uri", {{"data_uri", ""}, {"link", link}}, false, nullptr, "", false},
        {"no data_uri", {{"link", link}}, false, nullptr, "", false},
        {"image without link", {{"data_uri", one}, {"link", nullptr}}, true, one, "", false},
        {"image with link", {{"data_uri", two}, {"link", link}}, true, two, "pointer", true},
        {"later image, empty link", {{"data_uri", three}, {"link", ""}}, true, three, "pointer", true},
        {"later image, null link", {{"data_uri", one}, {"link", nullptr}}, true, one, "pointer", true},
        {"null once shown", nullptr, true, one, "pointer", true},
        {"empty once shown", {{"data_uri", ""}, {"link", nullptr}}, true, one, "pointer", true},
    };

    ScriptedCommands commands;
    Builder builder;
    builder.command_handler(commands.handler());
    commands.answer_always("start_session", [](Reply& reply) { reply.resolve({{"dir", "/tmp/drop"}}); });
    commands.answer_always("qr_state", [](Reply& reply) { reply.resolve(qr_reply(payload_with_token('1'), "1", 50)); });
    commands.answer_always("open_url", [](Reply& reply) { reply.resolve(nullptr); });

    run_page(builder, make_context(window_page_files()), [&](PageDriver& page) {
        page.eval(R"(
          window.reveals = 0;
          document.getElementById("banner-wrap").addEventListener("animationstart", () => reveals++);
          return 0;)");
        bool first = true;
        std::size_t clicks = 0;
        for (const auto& step : steps) {
            SCOPED_TRACE(step.what);
            // boot asks once; later banners are asked for the way the banner timer does.
            if (!first) page.eval("window.loading = loadBanner(); return 0;");
            first = false;
            commands.resolve("banner", step.reply);
            page.eval("await window.loading; return 0;");
            ASSERT_TRUE(page.wait_for("document.getElementById('banner-wrap').classList.contains('show') === " +
                                      std::string(step.shown ? "true" : "false")));
            const json shown = page.eval(read_page);
            EXPECT_EQ(shown["src"], step.src);
            EXPECT_EQ(shown["cursor"], step.cursor);
            EXPECT_EQ(shown["clickable"], step.clickable);
            if (step.clickable) {
                page.eval(R"(document.getElementById("banner").click(); return 0;)");
                ASSERT_TRUE(commands.wait_calls("open_url", ++clicks));
                const auto log = commands.log();
                auto opened = std::find_if(log.rbegin(), log.rend(), [](const auto& e) { return e.command == "open_url"; });
                EXPECT_EQ(opened->args, json({{"url", link}}));
            }
        }
        // The frame rose once, at the first image.
        ASSERT_TRUE(page.wait_for("reveals >= 1"));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(page.eval("return reveals;"), 1);
        EXPECT_EQ(page.eval("return getComputedStyle(document.getElementById('banner-wrap')).animationName;"), "rise");
    });
    // Only the page's own boot call and the steps asked for a banner.
    EXPECT_EQ(commands.count("banner"), std::size(steps));
}

}  // namespace
}  // namespace korvelund::shell
