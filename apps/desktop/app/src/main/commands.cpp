/*
 * Routes each command the window page sends to native code. match_command turns the name into a
 * Command. dispatch_command answers banner and open_url without touching application state, then
 * requires the managed AppState for the other three. start_session, qr_state and banner answer
 * from detached coroutines on the shell's runtime, each owning the moved Reply until it resolves
 * or rejects it.
 */
#include "commands.hpp"

#include <memory>
#include <string>
#include <utility>

#include "app_state.hpp"
#include "session_commands.hpp"

namespace korvelund {

namespace {

// Coroutine parameters are kept in its frame, so the shared AppState and the Reply stay alive
// across the co_await.
asio::awaitable<void> answer_start_session(Runtime* runtime, std::shared_ptr<AppState> state, shell::Reply reply) {
    auto result = co_await start_session(*runtime, std::move(state));
    if (result) {
        reply.resolve(to_json(*result));
    } else {
        reply.reject(std::move(result.error()));
    }
}

asio::awaitable<void> answer_qr_state(std::shared_ptr<AppState> state, shell::Reply reply) {
    auto result = qr_state(*state);
    if (result) {
        reply.resolve(to_json(*result));
    } else {
        reply.reject(std::move(result.error()));
    }
    // Without any co_await, this statement is what makes the function a coroutine able to return
    // an awaitable.
    co_return;
}

asio::awaitable<void> answer_banner(Runtime* runtime, shell::Reply reply) {
    // The downloads block, so they run on the blocking pool, off the worker threads.
    nlohmann::json answer = co_await runtime->run_blocking([] { return banner_reply_json(load_banner()); });
    reply.resolve(std::move(answer));
}

// Null when the call carries no state registry; the caller then rejects the command.
std::shared_ptr<AppState> managed_state(const shell::Invocation& call) {
    return call.states != nullptr ? call.states->get<AppState>() : nullptr;
}

}  // namespace

std::optional<Command> match_command(std::string_view name) {
    // The length picks the candidates; the bytes must then match exactly.
    switch (name.size()) {
    case 6:
        if (name == "banner") return Command::banner;
        break;
    case 8:
        if (name == "qr_state") return Command::qr_state;
        if (name == "open_url") return Command::open_url;
        break;
    case 11:
        if (name == "open_folder") return Command::open_folder;
        break;
    case 13:
        if (name == "start_session") return Command::start_session;
        break;
    default:
        break;
    }
    return std::nullopt;
}

bool dispatch_command(shell::Invocation& call) {
    const auto command = match_command(call.command);
    if (!command) return false;

    switch (*command) {
    case Command::banner:
        call.runtime->spawn_detached(answer_banner(call.runtime, std::move(call.reply)));
        return true;
    case Command::open_url: {
        // Arguments that are not an object count as a missing url.
        const auto url = call.args.is_object() ? call.args.find("url") : call.args.end();
        if (url == call.args.end() || !url->is_string()) {
            call.reply.reject(shell::argument_error(call.command, "url", "a string"));
            return true;
        }
        open_url(url->get_ref<const std::string&>());
        call.reply.resolve(nullptr);
        return true;
    }
    case Command::start_session:
    case Command::qr_state:
    case Command::open_folder:
        break;
    }

    // Only start_session, qr_state and open_folder get this far, so a missing AppState never
    // blocks banner or open_url.
    auto state = managed_state(call);
    if (!state) {
        call.reply.reject(shell::state_not_managed_error(app_state_type_name));
        return true;
    }
    if (*command == Command::start_session) {
        call.runtime->spawn_detached(answer_start_session(call.runtime, std::move(state), std::move(call.reply)));
    } else if (*command == Command::qr_state) {
        call.runtime->spawn_detached(answer_qr_state(std::move(state), std::move(call.reply)));
    } else {
        open_folder(*state);
        call.reply.resolve(nullptr);
    }
    return true;
}

nlohmann::json banner_reply_json(const std::optional<BannerReply>& reply) {
    if (!reply) return nullptr;
    return nlohmann::json{{"data_uri", reply->data_uri},
                          {"link", reply->link ? nlohmann::json(*reply->link) : nlohmann::json(nullptr)}};
}

}  // namespace korvelund
