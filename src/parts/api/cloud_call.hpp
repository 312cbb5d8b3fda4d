// One authenticated call of the cloud REST API: a fresh configuration for the credentials, a
// new client with default settings and no time-out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "platform/http_client.hpp"
#include "platform/result.hpp"

namespace velmora::parts::api {

// `method` on the cloud API base address followed by `path`, with the Content-Type, Accept,
// "Agent-Id" and "Agent-Secret" headers and `body`, and no time-out. A configuration that
// cannot be loaded, or lacks a credential, fails the call with an ERROR line naming the cause.
boost::asio::awaitable<platform::Result<platform::HttpResponse>> authenticated_call(std::string method,
                                                                                    std::string path,
                                                                                    std::string body = {});

// POST "/agent/authenticated/relays/notify-associated-relay-changes-are-completed".
// 200: INFO "Informed cloud that the latest relay configuration requests have been met.";
// another status: ERROR "TVX-E10002 - ..."; no answer: nothing logged.
boost::asio::awaitable<void> notify_relay_changes_completed();

}  // namespace velmora::parts::api
