#include "open_external.hpp"

#include <cerrno>
#include <csignal>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvelund {

namespace {

// Starts "xdg-open ARGUMENT" straight from argv, without a shell. The child is reaped by a
// short-lived thread, so the caller does not wait and no zombie is left behind.
void spawn_opener(const std::string& argument) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return;
    }
    // The opener (and the browser or file manager it may start) must not inherit the
    // receiver's sockets or files.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = "xdg-open";
    std::string own_argument = argument;
    char* argv[] = {program.data(), own_argument.data(), nullptr};
    pid_t child = 0;
    const int status = posix_spawnp(&child, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) return;
    try {
        std::thread([child] {
            int ignored = 0;
            while (waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread to spare: the child stays unreaped until the process ends.
    }
}

}  // namespace

void launch_file_manager(const std::filesystem::path& folder) { spawn_opener(folder.string()); }

void launch_link_opener(const std::string& url) { spawn_opener(url); }

}  // namespace korvelund
