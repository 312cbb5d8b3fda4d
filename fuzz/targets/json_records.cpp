// Strict JSON record reading of everything the cloud and the brokers send: the login answer
// and its error form, the device programs, the routes record, the channel grants, a
// command-link frame (envelope, Base64 payload, then the command dispatched to the agent's
// own handlers for the deployment and program requests), a command text on its own, a
// terminal-link frame and a deployment manifest. The first input byte picks the reader; the
// rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "channel_manager/api_response.hpp"
#include "fuzz/support.hpp"
#include "parts/api/records.hpp"
#include "parts/cc/dispatch.hpp"
#include "parts/cc/nimbrel.hpp"
#include "parts/manifest.hpp"
#include "parts/terminal_tunnel.hpp"
#include "platform/json_record.hpp"

namespace asio = boost::asio;
namespace cc = velmora::parts::cc;
namespace json = velmora::platform::json;

namespace {

void install_handlers() {
  // The deployment and program requests keep their own handlers: they read the data and
  // then fail to reach the engine, whose address points nowhere. The others would call the
  // cloud or start the updater, and are replaced.
  ::setenv("DOCKER_HOST", "unix:///nonexistent/tavrilo-fuzz/docker.sock", 1);
  cc::CommandHandlers h = cc::default_command_handlers();
  h.self_update = [] {};
  h.program_overview = []() -> asio::awaitable<void> { co_return; };
  h.wireguard_latest_config = [](const asio::any_io_executor&) {};
  cc::set_command_handlers_for_tests(h);
}

void dispatch(std::string command) {
  tavrilo_fuzz::run(cc::parse_and_switch_message(std::move(command), nullptr, cc::make_program_logs_up_to_date()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrilo_fuzz::quiet_logs();
  install_handlers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrilo_fuzz::Input in(data, size);
  const std::uint8_t reader = in.byte();
  const std::string_view text = in.rest();

  // Every reader parses with the same parser and the same nesting limit.
  FUZZ_CHECK(json::Document::parse(text).ok() == json::parse_value(text).ok());

  switch (reader % 9) {
    case 0:
      (void)velmora::parts::api::read_authorize_response(text);
      break;
    case 1:
      (void)velmora::parts::api::read_authorize_error(text);
      break;
    case 2:
      (void)velmora::parts::api::read_device_programs(text);
      break;
    case 3:
      (void)velmora::parts::api::read_routes(text);
      break;
    case 4:
      (void)velmora::channel_manager::parse_channel_grants(text);
      break;
    case 5: {
      auto envelope = json::parse_record<cc::cc_handler::MessageEnvelope>(text);
      if (!envelope) break;
      auto command = envelope->decode_payload();
      if (command) dispatch(std::move(*command));
      break;
    }
    case 6:
      dispatch(std::string(text));
      break;
    case 7:
      (void)velmora::parts::terminal_tunnel::unwrap_bytes_from_pulsar(text);
      break;
    case 8: {
      auto value = json::parse_value(text);
      if (value) (void)velmora::parts::manifest::DeploymentManifest::from_json(*value);
      break;
    }
  }
  return 0;
}
