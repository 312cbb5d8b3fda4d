// The cloud side of an end-to-end test: the cloud REST service, the message broker and the
// program-channel service as stand-ins on 127.0.0.1, with the answers a device expects.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/device.hpp"
#include "tests/fakes/fake_broker.hpp"
#include "tests/fakes/fake_channel_service.hpp"
#include "tests/fakes/fake_cloud.hpp"

namespace velmora::e2e {

using Json = nlohmann::json;

// The agent's identity in every device's configuration.
inline constexpr const char* AGENT_ID = "agent-e2e";
inline constexpr const char* AGENT_SECRET = "e2e-secret-7f3a";
// Topics the cloud names or the agent derives from its id.
inline constexpr const char* COMMAND_TOPIC = "cc-agent-e2e";
inline constexpr const char* STRELON_REQUESTS = "strelon-requests-agent-e2e";
inline constexpr const char* STRELON_UPSTREAM = "strelon-upstream";
inline constexpr const char* TERMINAL_REQUESTS = "terminal-requests-agent-e2e";
inline constexpr const char* TERMINAL_RESPONSES = "terminal-responses-agent-e2e";
// A token with characters that must be form-encoded in the consumer URL.
inline constexpr const char* COMMAND_TOKEN = "cc+tok/en=";

struct DeviceProgram {
  std::string id, name;
};

class CloudSide {
 public:
  CloudSide();

  fakes::FakeCloud& api() { return *api_; }
  fakes::FakeBroker& broker() { return *broker_; }
  fakes::FakeChannelService& channels() { return channels_; }

  // Points the device's endpoint settings at the stand-ins (broker settings too, unless the
  // test gives its own).
  void point(Device& device) const;

  // The cloud of an agent that is welcome: points the device at the stand-ins, accepts its
  // logins, knows its programs and takes its reports.
  void serve(Device& device, const std::vector<DeviceProgram>& programs);

  void refuse_logins();
  // The login answer: command channel, Strelon tokens and a terminal grant.
  void accept_logins();
  // The device programs and a program-log channel grant on the channel service for each.
  void set_programs(const std::vector<DeviceProgram>& programs);
  // Routes every call of a running agent answers with 200: build logs, reports, local state.
  void answer_reports();

  // Publishes a command on the agent's command topic; gives the message id.
  std::string publish_command(const std::string& type, const Json& data = nullptr);
  // Acknowledgements of the command topic, as message ids, in order.
  std::vector<std::string> command_acks() const;
  // Whether the command with this message id has been acknowledged.
  bool acked(const std::string& message_id) const;
  // Whether the agent's command link is subscribed (a consumer of the command topic is open).
  bool command_link_open() const;
  // The messages of a build's log lines, in the order the cloud received them.
  std::vector<std::string> build_log(const std::string& build_id) const;

  // Ends the broker (its connections drop) and, with a port, starts a new one there.
  void replace_broker(std::optional<std::uint16_t> port);

  // Ends the cloud REST service (its connections drop, logins fail) ...
  void stop_api();
  // ... and brings it back on the same port with the same answers. Requests recorded before
  // are kept in earlier_requests().
  void restart_api();
  const std::vector<fakes::RecordedRequest>& earlier_requests() const { return earlier_; }

  // Requests to a route since `from` (an index into api().requests()).
  std::vector<fakes::RecordedRequest> requests_to(const std::string& method, const std::string& path,
                                                  std::size_t from = 0) const;

  static std::string channel_path(const std::string& program_id) { return "/channels/" + program_id; }

 private:
  // Sets every answer the test chose again (after a restart of the service).
  void answer();

  std::unique_ptr<fakes::FakeCloud> api_;
  std::uint16_t api_port_ = 0;
  bool logins_ = false;
  bool reports_ = false;
  std::optional<std::vector<DeviceProgram>> programs_;
  std::vector<fakes::RecordedRequest> earlier_;
  std::unique_ptr<fakes::FakeBroker> broker_;
  fakes::FakeChannelService channels_;
};

}  // namespace velmora::e2e
