// korvelund-receiver [--qr-svg FILE] DIR: one receiver session in DIR, without the window.
// It prints the QR payload text as one line at start and after every rotation, and runs
// until SIGINT or SIGTERM (on Windows, Ctrl+C, Ctrl+Break or the console's closing).
// With --qr-svg it first replaces FILE with the payload's QR code as SVG each time.
// Tests, benchmarks and the sender use it.
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "server/base/console.hpp"
#include "server/runtime/descriptor_limit.hpp"
#include "server/runtime/runtime.hpp"
#include "server/session/payload.hpp"
#include "server/session/qr_svg.hpp"
#include "server/session/session.hpp"
#include "server/tls/policy.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <ctime>
#endif

namespace {

int usage() {
    korvelund::write_console_line("usage: korvelund-receiver [--qr-svg FILE] DIR");
    return 2;
}

// Writes beside FILE and renames over it, so a reader never sees half an image.
void write_qr_svg(const std::filesystem::path& file, const std::string& payload) {
    const auto svg = korvelund::render_qr_svg(payload);
    if (!svg) {
        korvelund::write_console_line("qr-svg: " + svg.error());
        return;
    }
    std::filesystem::path partial = file;
    partial += ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << *svg;
        if (!out.flush()) {
            korvelund::write_console_line("qr-svg: cannot write " + korvelund::tools::path_text(partial));
            return;
        }
    }
    std::error_code error;
    std::filesystem::rename(partial, file, error);
    if (error) korvelund::write_console_line("qr-svg: " + korvelund::tools::path_text(file) + ": " + error.message());
}

#ifdef _WIN32
HANDLE stop_event = nullptr;
HANDLE finished_event = nullptr;

// Closing the console, logging off and shutting down end the process soon after they are
// told of, about five seconds at most, and at once when the one told returns: it asks the
// loop to stop and waits, within that time, for the session's teardown.
void stop_and_wait_for_teardown() {
    ::SetEvent(stop_event);
    ::WaitForSingleObject(finished_event, 4500);
}

// Ctrl+C and Ctrl+Break only ask the loop to stop.
BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        ::SetEvent(stop_event);
    } else {
        stop_and_wait_for_teardown();
    }
    return TRUE;
}

// A process that loads the window library, as this one does, hears of logging off and of
// shutting down only through a top-level window's messages, not through the console
// handler; this window is never shown.
LRESULT CALLBACK on_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_QUERYENDSESSION) return TRUE;
    if (message == WM_ENDSESSION) {
        if (wparam) stop_and_wait_for_teardown();
        return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

DWORD WINAPI run_session_end_window(void*) {
    WNDCLASSW kind{};
    kind.lpfnWndProc = on_window_message;
    kind.hInstance = ::GetModuleHandleW(nullptr);
    kind.lpszClassName = L"korvelund-receiver";
    if (::RegisterClassW(&kind) == 0) return 0;
    if (::CreateWindowExW(0, kind.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, kind.hInstance,
                          nullptr) == nullptr) {
        return 0;
    }
    MSG message{};
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
    return 0;
}

class StopRequests {
public:
    StopRequests() {
        stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        finished_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ::SetConsoleCtrlHandler(on_console_event, TRUE);
        // Its thread ends with the process.
        if (const HANDLE thread = ::CreateThread(nullptr, 0, run_session_end_window, nullptr, 0, nullptr)) {
            ::CloseHandle(thread);
        }
    }
    // True once a stop was asked for, after waiting up to 100 ms for one.
    bool wait() { return ::WaitForSingleObject(stop_event, 100) == WAIT_OBJECT_0; }
    // The session and its runtime are gone: a waiting handler may let the process end.
    void finished() { ::SetEvent(finished_event); }
};
#else
// Signals are taken by this thread alone, with sigtimedwait.
class StopRequests {
public:
    StopRequests() {
        // A reader that goes away (`korvelund-receiver DIR | head -1`) costs the lines it
        // would have read, not the session: the next payload or console line fails with
        // EPIPE instead.
        std::signal(SIGPIPE, SIG_IGN);
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    }
    // True once a stop was asked for, after waiting up to 100 ms for one.
    bool wait() {
        const timespec poll{0, 100'000'000};
        return sigtimedwait(&signals_, nullptr, &poll) > 0;
    }
    // Nothing waits for the teardown here: a signal only asks the loop to stop.
    void finished() {}

private:
    sigset_t signals_;
};
#endif

// One session until a stop is asked for; the session and the runtime are torn down when
// this returns.
int run_session(const std::filesystem::path& dir, const std::filesystem::path& qr_svg_file, StopRequests& stop) {
    korvelund::Runtime runtime;
    auto started = korvelund::block_on(runtime, korvelund::start_receiver(runtime, dir));
    if (!started) {
        korvelund::write_console_line("не удалось поднять сервер: " + started.error());
        return 1;
    }
    const korvelund::ReceiverSession session = std::move(*started);

    std::string shown;
    for (;;) {
        std::string payload = korvelund::build_qr_payload(session);
        if (payload != shown) {
            shown = std::move(payload);
            if (!qr_svg_file.empty()) write_qr_svg(qr_svg_file, shown);
            // One write, as the connection lines from the session's threads are: a console
            // would otherwise show one of them inside this line.
            korvelund::write_output_line(shown);
        }
        if (stop.wait()) return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path dir;
    std::filesystem::path qr_svg_file;
    const std::vector<std::string> args = korvelund::tools::command_line_arguments(argc, argv);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--qr-svg" && i + 1 < args.size() && qr_svg_file.empty()) {
            qr_svg_file = korvelund::tools::path_from_argument(args[++i]);
        } else if (dir.empty() && !arg.starts_with("--")) {
            dir = korvelund::tools::path_from_argument(arg);
        } else {
            return usage();
        }
    }
    if (dir.empty()) return usage();

    // Before any thread starts, so that the Linux signals reach this thread alone.
    StopRequests stop;

    korvelund::install_tls_policy();
    korvelund::raise_descriptor_limit();
    const int status = run_session(dir, qr_svg_file, stop);
    stop.finished();
    return status;
}
