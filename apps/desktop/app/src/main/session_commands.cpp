#include "session_commands.hpp"

#include <system_error>
#include <utility>

#include "open_external.hpp"
#include "server/base/console.hpp"
#include "server/base/folders.hpp"
#include "server/base/system_text.hpp"
#include "server/session/payload.hpp"
#include "server/session/qr_svg.hpp"
#include "server/session/session.hpp"
#include "server/state/tokens.hpp"

namespace korvelund {

asio::awaitable<std::expected<StartSessionReply, std::string>> start_session(Runtime& runtime,
                                                                               std::shared_ptr<AppState> state) {
    std::filesystem::path dir = resolve_download_dir();

    if (auto made = create_folder_chain(dir); !made) co_return std::unexpected("папка: " + made.error());

    auto started = co_await start_receiver(runtime, dir);
    if (!started) co_return std::unexpected("не удалось поднять сервер: " + started.error());
    auto session = std::make_shared<ReceiverSession>(std::move(*started));

    const SessionInfo info = session_info(*session);
    const std::string payload = build_qr_payload(*session);
    // Best effort: a session runs whether or not its file could be written, and says so
    // when it could not.
    bool recorded = false;
    try {
        recorded = write_session_file(dir, session_file_text(dir, info, payload));
    } catch (const std::exception&) {
    }
    if (!recorded) write_console_line("файл сессии не записан: " + utf8_from_path(dir / session_file_name));

    std::string dir_text = utf8_from_path(dir);
    state->replace_session(std::move(dir), std::move(session));
    co_return StartSessionReply{std::move(dir_text)};
}

std::expected<QrStateReply, std::string> qr_state(const AppState& state) {
    // The reference keeps a session that is replaced meanwhile alive until this answer is made.
    const std::shared_ptr<ReceiverSession> session = state.session();
    if (!session) return std::unexpected("сессия не запущена");
    std::string payload = build_qr_payload(*session);
    auto svg = render_qr_svg(payload);
    if (!svg) return std::unexpected(std::move(svg.error()));
    return QrStateReply{std::move(payload), std::move(*svg), token_seconds_left(*session)};
}

void open_folder(const AppState& state) { launch_file_manager(state.download_dir()); }

std::string session_file_text(const std::filesystem::path& dir, const SessionInfo& info, const std::string& payload) {
    // nlohmann::json keeps keys in byte order: dir, host, payload, pin, port, sid.
    nlohmann::json object;
    object["dir"] = utf8_from_path(dir);
    object["host"] = info.addresses;
    object["payload"] = payload;
    object["pin"] = info.fingerprint;
    object["port"] = info.port;
    object["sid"] = info.session_id;
    return object.dump();
}

nlohmann::ordered_json to_json(const StartSessionReply& reply) { return {{"dir", reply.dir}}; }

// Members in declaration order, as the page receives them.
nlohmann::ordered_json to_json(const QrStateReply& reply) {
    return {{"payload", reply.payload}, {"svg", reply.svg}, {"seconds_left", reply.seconds_left}};
}

}  // namespace korvelund
