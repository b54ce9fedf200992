// The program's entry: the process-wide TLS policy, the shell with the application state and
// the command table, the application context built on a thread with a large stack, then the
// window's event loop until the window closes.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pthread.h>

#include "app_context.hpp"
#include "app_state.hpp"
#include "commands.hpp"
#include "embedded_assets.hpp"
#include "program_identity.hpp"
#include "server/base/console.hpp"
#include "server/base/os_error.hpp"
#include "server/runtime/descriptor_limit.hpp"
#include "server/tls/policy.hpp"
#include "shell/app.hpp"

namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

struct ContextJob {
    korvelund::EmbeddedAssetTable assets;
    std::optional<korvelund::shell::AppContext> context;
};

void* build_context(void* raw) {
    auto& job = *static_cast<ContextJob*>(raw);
    try {
        job.context.emplace(korvelund::build_app_context(job.assets));
    } catch (const std::exception& error) {
        korvelund::write_console_line(error.what());
    } catch (...) {
        korvelund::write_console_line("unknown failure while building the application context");
    }
    return nullptr;
}

// Ends the process at once: no teardown of the shell, the runtime or a running session.
[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

[[noreturn]] void fail(const std::string& line) {
    korvelund::write_console_line(line);
    end_process(101);
}

// Runs the context job on a new thread with an 8 MiB stack and waits for it.
void run_context_thread(ContextJob& job) {
    pthread_attr_t attributes;
    int status = pthread_attr_init(&attributes);
    if (status == 0) status = pthread_attr_setstacksize(&attributes, context_stack_bytes);
    pthread_t thread{};
    if (status == 0) status = pthread_create(&thread, &attributes, &build_context, &job);
    pthread_attr_destroy(&attributes);
    if (status != 0) {
        fail("unable to create thread with 8MiB stack: " + korvelund::describe_os_error(status));
    }
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
}

}  // namespace

int main() {
    // Before the window toolkit starts, so that a dock matches the window to the desktop
    // entry named after the id.
    korvelund::set_program_identity(korvelund::product_identifier);
    // Before anything that builds a TLS configuration; a policy already in force stays.
    korvelund::install_tls_policy();
    korvelund::raise_descriptor_limit();

    korvelund::shell::Builder builder;
    builder.manage(std::make_shared<korvelund::AppState>(korvelund::resolve_download_dir()));
    builder.command_handler(&korvelund::dispatch_command);

    ContextJob job{korvelund::embedded_asset_table(), std::nullopt};
    run_context_thread(job);
    if (!job.context) fail("failed to create the generated application context");

    auto ran = builder.run(std::move(*job.context));
    if (!ran) fail("ошибка запуска: " + ran.error());
    end_process(*ran);
}
