// korvelund-receiver DIR: one receiver session in DIR, without the window. It prints the
// QR payload text as one line at start and after every rotation, and runs until SIGINT or
// SIGTERM. Tests, benchmarks and the sender use it.
#include <csignal>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>

#include "server/payload.hpp"
#include "server/runtime.hpp"
#include "server/session.hpp"
#include "server/tls_policy.hpp"

namespace {

int usage() {
    std::cerr << "usage: korvelund-receiver DIR\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (dir.empty() && !arg.starts_with("--")) {
            dir = arg;
        } else {
            return usage();
        }
    }
    if (dir.empty()) return usage();

    // Signals are taken by this thread alone, with sigtimedwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    korvelund::install_tls_policy();
    korvelund::Runtime runtime;
    auto started = korvelund::block_on(runtime, korvelund::start_receiver(runtime, dir));
    if (!started) {
        std::cerr << "не удалось поднять сервер: " << started.error() << '\n';
        return 1;
    }
    const korvelund::ReceiverSession session = std::move(*started);

    std::string shown;
    const timespec poll{0, 100'000'000};
    for (;;) {
        std::string payload = korvelund::build_qr_payload(session);
        if (payload != shown) {
            shown = std::move(payload);
            std::cout << shown << std::endl;
        }
        if (sigtimedwait(&stop_signals, nullptr, &poll) > 0) break;
    }
    return 0;
}
