#pragma once

// The sign-in client's commands in the host's command table, under its own "auth:" namespace:
//
// | command                 | arguments                          |
// |-------------------------|------------------------------------|
// | auth:request_auth       | options: object                    |
// | auth:authenticate       | code: text                         |
// | auth:cancel_auth        | none                               |
// | auth:get_session        | cachedOnly: boolean                |
// | auth:sign_out           | none                               |
// | auth:fetch              | request: bridge request record     |
// | auth:fetch_stream       | request, channel: u32              |
// | auth:fetch_cancel       | id: u32                            |
// | auth:fetch_stream_ack   | id: u32, bytes: u32                |
//
// All of them are deferred: the client answers from its own threads.

#include <memory>
#include <vector>

#include "dispatch/dispatcher.hpp"
#include "signin/client.hpp"

namespace mirelvanta::signin {

inline constexpr std::string_view kCommandPrefix = "auth:";

std::vector<dispatch::CommandDefinition> signin_command_table(const std::shared_ptr<SignInClient>& client);

}  // namespace mirelvanta::signin
