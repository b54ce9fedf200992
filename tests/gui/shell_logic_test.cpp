// The shell's pure pieces: who may call what, which addresses are the internal origin,
// media types, the call and answer texts, versions, and replies that answer once.
#include <gtest/gtest.h>

#include "access.hpp"
#include "bridge_protocol.hpp"
#include "internal_origin.hpp"
#include "shell/app.hpp"

namespace korvelund::shell {
namespace {

// The table pairs each command with the route the access control must pick. A command without the
// lower-case "shell:" prefix goes to the program whatever the grants, so "Shell:start_dragging"
// counts as a program command. A prefixed command is refused unless it is granted.
TEST(Access, ProgramCommandsPassAndShellCommandsNeedAGrant) {
    const AccessControl empty = default_access_control({});
    // Two lists go in, and the cases treat the second as overriding the first: toggle_maximize,
    // which is only in the first, is allowed; start_dragging, which is in both, stays refused.
    const AccessControl granted = default_access_control({{"shell:toggle_maximize", "shell:start_dragging"},
                                                          {"shell:start_dragging"}});
    struct Case {
        const AccessControl* access;
        const char* command;
        CommandRoute route;
    } cases[] = {
        {&empty, "start_session", CommandRoute::program},
        {&empty, "open_url", CommandRoute::program},
        {&empty, "Shell:start_dragging", CommandRoute::program},
        {&empty, "shell:start_dragging", CommandRoute::shell_refused},
        {&empty, "shell:toggle_maximize", CommandRoute::shell_refused},
        {&empty, "shell:anything_else", CommandRoute::shell_refused},
        {&granted, "shell:toggle_maximize", CommandRoute::shell_allowed},
        {&granted, "shell:start_dragging", CommandRoute::shell_refused},  // deny beats allow
        {&granted, "qr_state", CommandRoute::program},
    };
    for (const auto& c : cases) EXPECT_EQ(route_command(*c.access, c.command), c.route) << c.command;
    // With no grants given, the manifests must still equal the built-in shell command list.
    EXPECT_EQ(empty.manifests, builtin_shell_commands());
}

// The host and scheme must match case-insensitively, with or without a path or query. A longer
// host, a port, user info, another host or scheme, and the empty string must all be rejected.
TEST(InternalOrigin, OnlyTheProductsOwnHostCounts) {
    EXPECT_EQ(internal_url("index.html"), "korvelund://localhost/index.html");
    EXPECT_EQ(internal_url("/assets/icon.png"), "korvelund://localhost/assets/icon.png");
    const std::pair<const char*, bool> cases[] = {
        {"korvelund://localhost/index.html", true},
        {"KORVELUND://LOCALHOST/index.html", true},
        {"korvelund://localhost", true},
        {"korvelund://localhost?x=1", true},
        {"korvelund://localhost.example/index.html", false},
        {"korvelund://localhost:8080/index.html", false},
        {"korvelund://user@localhost/index.html", false},
        {"korvelund://other/index.html", false},
        {"http://localhost/index.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [url, internal] : cases) EXPECT_EQ(is_internal_url(url), internal) << url;
}

// The type follows the last segment's extension, matched case-insensitively. A dot in a folder
// name, an unknown final extension, or a name that is only a leading dot gives the octet-stream
// default.
TEST(InternalOrigin, MediaTypesFollowTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},       {"/assets/icon.png", "image/png"},
        {"/A.PNG", "image/png"},            {"/app.js", "text/javascript"},
        {"/style.css", "text/css"},         {"/logo.svg", "image/svg+xml"},
        {"/dir.v2/readme", "application/octet-stream"},
        {"/archive.tar.unknown", "application/octet-stream"},
        {"/.hidden", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(media_type_for(path), type) << path;
}

TEST(BridgeProtocol, CallsAreReadAndMalformedOnesRejected) {
    auto call = parse_bridge_call(R"({"command":"open_url","args":{"url":"https://example.org"}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->command, "open_url");
    EXPECT_EQ(call->args["url"], "https://example.org");

    // A missing "args" and an explicit null both come out as an empty object, so a handler can
    // index args without checking first.
    for (const char* no_args : {R"({"command":"banner"})", R"({"command":"banner","args":null})"}) {
        auto bare = parse_bridge_call(no_args);
        ASSERT_TRUE(bare) << no_args;
        EXPECT_EQ(bare->args, nlohmann::json::object());
    }
    // Arguments that are not an object still reach the handler, which judges them.
    EXPECT_EQ(parse_bridge_call(R"({"command":"open_url","args":5})")->args, 5);

    // Each must be rejected: empty text, a top level that is not an object, unparseable text, a
    // missing command, and a command that is not a string.
    for (const char* bad : {"", "[]", "not json", R"({"args":{}})", R"({"command":7})"}) {
        EXPECT_FALSE(parse_bridge_call(bad)) << bad;
    }
}

// A value is wrapped as {"ok": value} and a failure as {"error": text}; non-ASCII error text must
// pass through as is.
TEST(BridgeProtocol, AnswersAreEnvelopedAndAlwaysValidJson) {
    EXPECT_EQ(encode_bridge_answer(nlohmann::json{{"dir", "/tmp"}}), R"({"ok":{"dir":"/tmp"}})");
    EXPECT_EQ(encode_bridge_answer(nlohmann::json(nullptr)), R"({"ok":null})");
    EXPECT_EQ(encode_bridge_answer(std::unexpected(std::string("сессия не запущена"))),
              R"({"error":"сессия не запущена"})");
    // A text with broken UTF-8 (from an OS message, say) still gets through.
    const auto broken = encode_bridge_answer(std::unexpected(std::string("bad \xff byte")));
    // Parsing with exceptions off returns a discarded value on failure, so this checks only that
    // the output is valid JSON despite the 0xff byte.
    EXPECT_FALSE(nlohmann::json::parse(broken, nullptr, false).is_discarded()) << broken;
}

TEST(SemanticVersion, ParsesTheStandardForm) {
    auto v = parse_semantic_version("0.7.1");
    ASSERT_TRUE(v);
    EXPECT_EQ(std::tie(v->major, v->minor, v->patch), std::make_tuple(0u, 7u, 1u));
    EXPECT_TRUE(v->pre_release.empty());
    EXPECT_TRUE(v->build.empty());

    // The pre-release is the text between '-' and '+', and the build is everything after '+', so
    // the hyphen in "5-x" stays part of the build.
    auto full = parse_semantic_version("10.20.30-rc.1+build.5-x");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->pre_release, "rc.1");
    EXPECT_EQ(full->build, "build.5-x");

    // Each of these must fail: too few or too many parts, leading zeros in a number or in a
    // numeric pre-release part, an empty part after '-' or '+' or between dots, non-digits, a
    // sign, 2^64 (one past the 64-bit unsigned maximum), and leading whitespace.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-01", "1..3",
                            "1.2.x", "-1.2.3", "1.2.3-a..b", "18446744073709551616.0.0", " 1.2.3"}) {
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
    }
}

// Each block ends its replies at the closing brace, so the sink receives answers in block order.
// Exactly five answers means the late reject in the first block was discarded and the moved-from
// reply sent nothing.
TEST(Reply, AnswersExactlyOnceAndRejectsWhenDropped) {
    std::vector<std::expected<nlohmann::json, std::string>> answers;
    auto sink = [&answers](std::expected<nlohmann::json, std::string> a) { answers.push_back(std::move(a)); };

    {
        Reply reply(sink, "qr_state");
        reply.resolve(1);
        reply.reject("late");
    }
    {
        // Destroyed without resolve or reject, the reply answers with dropped_reply_error for its
        // command.
        Reply dropped(sink, "start_session");
    }
    {
        Reply moved_from(sink, "banner");
        // After the move only keeper carries the call, and the moved-from reply is destroyed
        // without answering.
        Reply keeper = std::move(moved_from);
        keeper.reject("нет");
    }
    {
        // Assigning over an unanswered reply drops that one, so its call is rejected.
        Reply first(sink, "open_url");
        // The open_folder temporary is moved in and then destroyed; that destruction must add no
        // answer of its own.
        first = Reply(sink, "open_folder");
        first.resolve(nullptr);
    }
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0], nlohmann::json(1));
    EXPECT_EQ(answers[1].error(), dropped_reply_error("start_session"));
    EXPECT_EQ(answers[2].error(), "нет");
    EXPECT_EQ(answers[3].error(), dropped_reply_error("open_url"));
    EXPECT_EQ(answers[4], nlohmann::json(nullptr));
}

}  // namespace
}  // namespace korvelund::shell
