// korvelund-receiver [--qr-svg FILE] DIR: one receiver session in DIR, without the window.
// It prints the QR payload text as one line at start and after every rotation, and runs
// until SIGINT or SIGTERM. With --qr-svg it first replaces FILE with the payload's QR code
// as SVG each time. Tests, benchmarks and the sender use it.
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>

#include "server/base/console.hpp"
#include "server/runtime/descriptor_limit.hpp"
#include "server/runtime/runtime.hpp"
#include "server/session/payload.hpp"
#include "server/session/qr_svg.hpp"
#include "server/session/session.hpp"
#include "server/tls/policy.hpp"

namespace {

int usage() {
    std::cerr << "usage: korvelund-receiver [--qr-svg FILE] DIR\n";
    return 2;
}

// Writes beside FILE and renames over it, so a reader never sees half an image.
void write_qr_svg(const std::filesystem::path& file, const std::string& payload) {
    const auto svg = korvelund::render_qr_svg(payload);
    if (!svg) {
        std::cerr << "qr-svg: " << svg.error() << '\n';
        return;
    }
    std::filesystem::path partial = file;
    partial += ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << *svg;
        if (!out.flush()) {
            std::cerr << "qr-svg: cannot write " << partial.string() << '\n';
            return;
        }
    }
    std::error_code error;
    std::filesystem::rename(partial, file, error);
    if (error) std::cerr << "qr-svg: " << file.string() << ": " << error.message() << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path dir;
    std::filesystem::path qr_svg_file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--qr-svg" && i + 1 < argc && qr_svg_file.empty()) {
            qr_svg_file = argv[++i];
        } else if (dir.empty() && !arg.starts_with("--")) {
            dir = arg;
        } else {
            return usage();
        }
    }
    if (dir.empty()) return usage();

    // A reader that goes away (`korvelund-receiver DIR | head -1`) costs the lines it would
    // have read, not the session: the next payload or console line fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);

    // Signals are taken by this thread alone, with sigtimedwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    korvelund::install_tls_policy();
    korvelund::raise_descriptor_limit();
    korvelund::Runtime runtime;
    auto started = korvelund::block_on(runtime, korvelund::start_receiver(runtime, dir));
    if (!started) {
        korvelund::write_console_line("не удалось поднять сервер: " + started.error());
        return 1;
    }
    const korvelund::ReceiverSession session = std::move(*started);

    std::string shown;
    const timespec poll{0, 100'000'000};
    for (;;) {
        std::string payload = korvelund::build_qr_payload(session);
        if (payload != shown) {
            shown = std::move(payload);
            if (!qr_svg_file.empty()) write_qr_svg(qr_svg_file, shown);
            std::cout << shown << std::endl;
        }
        if (sigtimedwait(&stop_signals, nullptr, &poll) > 0) break;
    }
    return 0;
}
