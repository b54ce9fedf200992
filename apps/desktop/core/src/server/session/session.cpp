/*
 * Starts a receiver session. It creates the folder, makes the TLS identity and configuration,
 * binds a listener, fills one shared `ReceiverState`, and then spawns the session's tasks. Every
 * step that can fail comes before any task is spawned, so an error returns with nothing left
 * running. `abort_session_tasks` asks only the accept loop and the token rotation to stop. The
 * self check and discovery are spawned without handles and are not reached by it.
 */
#include "server/session/session.hpp"

#include <algorithm>
#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include "server/base/crypto.hpp"
#include "server/base/folders.hpp"
#include "server/base/long_paths.hpp"
#include "server/base/os_error.hpp"
#include "server/connection/connection.hpp"
#include "server/connection/listener_options.hpp"
#include "server/lan/addresses.hpp"
#include "server/lan/discovery.hpp"
#include "server/lan/self_check.hpp"
#include "server/state/tokens.hpp"
#include "server/tls/certificate.hpp"

namespace korvelund {

namespace {

std::expected<asio::ip::tcp::acceptor, std::string> bind_listener(const asio::any_io_executor& executor) {
    asio::ip::tcp::acceptor listener(executor);
    asio::error_code error;
    // Port 0 lets the system choose a free port on every IPv4 address. The chosen port is read
    // back after binding and goes into the state and the QR payload.
    const asio::ip::tcp::endpoint any(asio::ip::make_address_v4("0.0.0.0"), 0);
    listener.open(any.protocol(), error);
    if (!error) set_listener_address_options(listener, error);
    if (!error) listener.bind(any, error);
    if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
    // Each step runs only while the previous ones succeeded, so the error reported is the first
    // failure.
    if (error) return std::unexpected(describe_os_error(error));
    return listener;
}

}  // namespace

void ReceiverSession::abort_session_tasks() {
    // Only requests: the accept loop stops (and closes its listener) and the rotation stops
    // at their next wait, on their own strands.
    for (const auto& task : tasks_) task.abort();
    // The handles are aborted before they are cleared, since dropping a handle alone leaves its
    // task running. The reset drops this session's own reference to the state.
    state_.reset();
    tasks_.clear();
}

asio::awaitable<std::expected<ReceiverSession, std::string>> start_receiver(Runtime& runtime,
                                                                             std::filesystem::path dir,
                                                                             ConnectionLimits limits) {
    // A period of 0 is raised to the timer's shortest, one second.
    const std::uint64_t period = std::max<std::uint64_t>(1, rotation_period_from_env());
    std::filesystem::path own_dir = dir;

    if (auto made = create_folder_chain(own_dir); !made) co_return std::unexpected(made.error());

    std::vector<std::string> addresses = private_ipv4_addresses();

    auto identity = make_session_identity(addresses);
    if (!identity) co_return std::unexpected(identity.error());
    // The hex SHA-256 of the certificate's DER bytes becomes the "k" field of the QR payload.
    const std::string fingerprint = to_hex(sha256(identity->certificate_der));
    auto tls = build_server_tls_config(*identity, runtime.lane_count());
    if (!tls) co_return std::unexpected(tls.error());

    auto listener = bind_listener(runtime.executor());
    if (!listener) co_return std::unexpected(listener.error());
    asio::error_code local_error;
    const auto local = listener->local_endpoint(local_error);
    if (local_error) co_return std::unexpected(describe_os_error(local_error));

    auto state = std::make_shared<ReceiverState>();
    state->tokens = TokenState{new_token(), std::string(), expiry_after(unix_now(), period)};
    // The session id is the first 16 characters of a freshly made token.
    state->session_id = new_token().substr(0, 16);
    // Every file under the folder is opened by a path that works whatever its length.
    state->dir = long_path_form(own_dir);
    state->fingerprint = fingerprint;
    state->addresses = std::move(addresses);
    state->port = local.port();
    state->runtime = &runtime;
    state->limits = limits;

    // Detached, so no handle can stop it; `spawn_discovery` below likewise adds nothing to
    // `tasks`.
    runtime.spawn_detached(lan_self_check(state));
    spawn_discovery(runtime);
    std::vector<TaskHandle> tasks;
    // The listener and the TLS configuration are moved into the accept loop. From here on, only
    // the handles in `tasks` can stop the loop and the rotation.
    tasks.push_back(runtime.spawn(accept_loop(std::move(*listener), std::move(*tls), state)));
    tasks.push_back(runtime.spawn(rotate_tokens(state, period)));
    co_return ReceiverSession(std::move(state), std::move(tasks));
}

SessionInfo session_info(const ReceiverSession& session) {
    const ReceiverState& state = session.state();
    // The fields are copied out, so the result does not depend on the session staying alive.
    return SessionInfo{state.session_id, state.fingerprint, state.addresses, state.port};
}

}  // namespace korvelund
