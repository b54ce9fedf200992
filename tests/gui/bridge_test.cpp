// The command bridge seen from the page: answers from any thread, rejections with the
// exact text, unknown and refused commands, dropped replies, console lines.
#include <atomic>
#include <optional>
#include <thread>

#include "main_thread.hpp"
#include "shell_harness.hpp"

namespace korvelund::shell {
namespace {

using harness::in_page;
using harness::make_context;
using harness::run_shell;

const char* const page = R"(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body><script>
window.apiAtStart = typeof window.__KORVELUND__?.core?.invoke;
console.log("page", "started", {ready: true});
</script></body></html>)";

// A command body as the program writes them: a task on the shell's runtime.
asio::awaitable<void> answer_later(Reply reply, std::thread::id main_thread) {
    reply.resolve(std::this_thread::get_id() != main_thread);
    co_return;
}

struct Counter {
    int calls = 0;
};

TEST(Bridge, PageCallsReachTheHandlerAndAnswersComeBack) {
    Builder builder;
    builder.manage(std::make_shared<Counter>());
    const auto main_thread = std::this_thread::get_id();
    std::vector<std::thread> workers;
    std::vector<ConsoleMessage> console;

    builder.command_handler([&](Invocation& call) {
        EXPECT_EQ(std::this_thread::get_id(), main_thread);
        EXPECT_EQ(call.runtime, &builder.runtime());
        call.states->get<Counter>()->calls++;
        if (call.command == "echo") {
            // Answered from a thread of its own: the shell carries it back.
            workers.emplace_back([reply = std::move(call.reply), args = call.args]() mutable {
                reply.resolve({{"args", args}, {"text", "привет"}});
            });
        } else if (call.command == "task") {
            call.runtime->spawn_detached(answer_later(std::move(call.reply), main_thread));
        } else if (call.command == "fail") {
            call.reply.reject("папка: отказано в доступе (os error 13)");
        } else if (call.command == "null") {
            call.reply.resolve(nullptr);
        } else if (call.command == "drop") {
            workers.emplace_back([reply = std::move(call.reply)] {});
        } else {
            return false;
        }
        return true;
    });
    builder.on_console_message([&](const ConsoleMessage& line) { console.push_back(line); });
    builder.on_page_loaded([&](Window& window) {
        in_page(window, R"(
            const invoke = window.__KORVELUND__.core.invoke;
            const settle = (p) => p.then((ok) => ({ok}), (error) => ({error}));
            return {
              apiAtStart: window.apiAtStart,
              echo: await settle(invoke("echo", {n: 1, s: "ж"})),
              bare: await settle(invoke("echo")),
              task: await settle(invoke("task")),
              fail: await settle(invoke("fail")),
              nothing: await settle(invoke("null")),
              dropped: await settle(invoke("drop")),
              unknown: await settle(invoke("Echo")),
              refused: await settle(invoke("shell:start_dragging", {})),
            };)",
                [&](const nlohmann::json& r) {
                    EXPECT_EQ(r["apiAtStart"], "function");
                    EXPECT_EQ(r["echo"]["ok"], nlohmann::json::parse(R"({"args":{"n":1,"s":"ж"},"text":"привет"})"));
                    EXPECT_EQ(r["bare"]["ok"]["args"], nlohmann::json::object());
                    EXPECT_EQ(r["task"]["ok"], true);
                    EXPECT_EQ(r["fail"]["error"], "папка: отказано в доступе (os error 13)");
                    EXPECT_TRUE(r["nothing"].contains("ok") && r["nothing"]["ok"].is_null());
                    EXPECT_EQ(r["dropped"]["error"], dropped_reply_error("drop"));
                    EXPECT_EQ(r["unknown"]["error"], command_not_found_error("Echo"));
                    EXPECT_EQ(r["refused"]["error"], not_allowed_error("shell:start_dragging"));
                    window.close();
                });
    });

    EXPECT_EQ(run_shell(builder, make_context({{"/index.html", page}})), 0);
    for (auto& worker : workers) worker.join();
    // The refused shell command never reached the handler.
    EXPECT_EQ(builder.states().get<Counter>()->calls, 7);
    ASSERT_FALSE(console.empty());
    EXPECT_EQ(console.front().level, "log");
    EXPECT_EQ(console.front().text, R"(page started {"ready":true})");
}

// A reply may complete on a worker after the window has closed and the main loop has
// returned, before the process ends. Nothing then owns the main context, and the browser's
// objects must still not be touched from the worker.
TEST(Bridge, WorkAfterTheLoopEndedNeverRunsOnTheCallingThread) {
    Builder builder;
    std::optional<Reply> late;
    Window* shown = nullptr;
    builder.command_handler([&](Invocation& call) {
        if (call.command != "late") return false;
        late.emplace(std::move(call.reply));
        harness::post_step([&] { shown->close(); });
        return true;
    });
    builder.on_page_loaded([&](Window& window) {
        shown = &window;
        in_page(window, R"(window.__KORVELUND__.core.invoke("late"); return true;)", [](const nlohmann::json&) {});
    });
    EXPECT_EQ(run_shell(builder, make_context({{"/index.html", page}})), 0);
    ASSERT_TRUE(late) << "the page's call never arrived";

    // The page's own reply, answered and released on a worker: it must neither crash nor hang.
    std::thread([reply = std::move(*late)]() mutable { reply.resolve("too late"); }).join();
    late.reset();

    // What the bridge hands to the main thread, from a worker. (Static: a queued call that
    // never ran must not point into a finished frame.)
    static struct Seen {
        std::atomic<bool> ran{false};
        std::thread::id on;
    } seen;
    std::thread::id worker;
    std::thread([&] {
        worker = std::this_thread::get_id();
        queue_on_main_thread(
            [](gpointer data) -> gboolean {
                auto& seen = *static_cast<Seen*>(data);
                seen.on = std::this_thread::get_id();
                seen.ran = true;
                return G_SOURCE_REMOVE;
            },
            &seen);
    }).join();
    EXPECT_FALSE(seen.ran && seen.on == worker) << "ran at once on the worker thread";

    // It waits for the main thread; turning the loop there once more runs it.
    for (int turn = 0; turn < 10000 && !seen.ran; ++turn) g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(seen.ran);
    EXPECT_EQ(seen.on, std::this_thread::get_id());
}

}  // namespace
}  // namespace korvelund::shell
