// The checks of an upload request that both the handler and the early write make: the
// route and parameters, the token, and the upload id's destination and running digest.
// None of them changes anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "server/http/head_parser.hpp"

namespace korvelund {

class RunningDigest;
struct ReceiverState;

struct UploadParams {
    std::string clean;  // the sanitised name
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::string upload_id;
    std::string token;
};

// The upload's parameters, or the status that refuses the request: 404 off the session's
// route, 400 for a transfer coding or a missing or invalid parameter.
struct UploadRoute {
    std::optional<UploadParams> params;
    std::uint16_t refusal = 0;
};
UploadRoute read_upload_route(const HttpRequest& request, const ReceiverState& state);

struct Authorisation {
    bool authorised = false;
    bool stale = false;
};
Authorisation authorise(ReceiverState& state, const std::string& upload_id, const std::string& token);

// The token's verdict on a request as its head arrives; it holds for the whole request,
// however long the body then takes. Not authorised off the upload route.
Authorisation authorise_head(const HttpRequest& request, ReceiverState& state);

// The destination an upload id already has, if any. Quick: a placement in progress does
// not hold it up.
std::optional<std::filesystem::path> placed_path(ReceiverState& state, const std::string& upload_id);

// The upload id's running digest, made on first use.
std::shared_ptr<RunningDigest> running_digest(ReceiverState& state, const std::string& upload_id);

}  // namespace korvelund
