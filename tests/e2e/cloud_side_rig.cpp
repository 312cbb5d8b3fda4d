/*
 * Stands in for the cloud for end-to-end tests: a fake REST service, a fake broker and a channel
 * service, all run by CloudSide. Each answer-setting method records what it chose in logins_,
 * reports_ and programs_, so answer() can set the same answers again on the new service
 * restart_api creates. stop_api moves the recorded requests of the service it ends into earlier_,
 * since requests_to only reads the current service. Commands go out on the broker's command topic,
 * and their acknowledgements and consumers are read back from the same broker.
 */
#include <algorithm>

#include "platform/encoding.hpp"
#include "tests/e2e/cloud_side.hpp"
#include "tests/fakes/test_pki.hpp"

namespace velmora::e2e {

using fakes::CloudAnswer;

// The REST service's port is kept in api_port_ so that restart_api can start its replacement on
// the same address the device was pointed at.
CloudSide::CloudSide()
    : api_(std::make_unique<fakes::FakeCloud>(stable_port(), fakes::test_pki().server_cert,
                                              fakes::test_pki().server_key)),
      broker_(std::make_unique<fakes::FakeBroker>()) {
  api_port_ = api_->port();
  // A device that is pointed at this side but never served gets 401 logins until accept_logins is
  // called.
  refuse_logins();
}

void CloudSide::replace_broker(std::optional<std::uint16_t> port) {
  // The old broker is ended before the new one is made, so a new broker given the old port does
  // not have to bind it while the old one still holds it; with no port the broker stays empty.
  broker_.reset();
  if (port) broker_ = std::make_unique<fakes::FakeBroker>(fakes::FakeBroker::Options{.port = *port});
}

void CloudSide::stop_api() {
  // Calling this twice is harmless: the second call finds api_ empty and keeps earlier_ as it is.
  if (!api_) return;
  const auto seen = api_->requests();
  // The requests are copied out before reset, because the service that recorded them ends with it.
  earlier_.insert(earlier_.end(), seen.begin(), seen.end());
  api_.reset();
}

void CloudSide::restart_api() {
  stop_api();
  const auto& pki = fakes::test_pki();
  api_ = std::make_unique<fakes::FakeCloud>(api_port_, pki.server_cert, pki.server_key);
  // The new service starts with no answers; answer() sets the logins, reports and programs chosen
  // before the stop.
  answer();
}

void CloudSide::answer() {
  if (logins_) {
    accept_logins();
  } else {
    refuse_logins();
  }
  if (reports_) answer_reports();
  if (programs_) set_programs(*programs_);
}

void CloudSide::point(Device& device) const {
  device.set_env("TAVRILO_CLOUD_API_BASE", api_->base_url());
  device.set_env("TAVRILO_COMMAND_GATEWAY_BASE", broker_->consumer_base());
  device.set_env("TAVRILO_BROKER_CONSUMER_BASE", broker_->consumer_base());
  device.set_env("TAVRILO_BROKER_PRODUCER_BASE", broker_->producer_base());
}

void CloudSide::serve(Device& device, const std::vector<DeviceProgram>& programs) {
  point(device);
  answer_reports();
  // Logins are accepted last, after the report routes and the program list are answered.
  set_programs(programs);
  accept_logins();
}

void CloudSide::refuse_logins() {
  logins_ = false;
  // Sets logins_ first so a later answer() replays the refusal as well.
  api_->set_answer("POST", "/agent/authenticate", CloudAnswer::json(R"({"message":"Unknown agent."})", 401));
}

void CloudSide::accept_logins() {
  logins_ = true;
  const Json login = {
      {"commandAndControlChannel", {{"channel", COMMAND_TOPIC}, {"token", COMMAND_TOKEN}}},
      {"strelonTunnel", {{"consumerToken", "strelon-consumer-token"}, {"producerToken", "strelon-producer-token"}}},
      {"terminalTunnel",
       {{"requestsToken", "terminal-requests-token"}, {"responsesToken", "terminal-responses-token"}}},
  };
  // The login body names the command topic and its token, plus the Strelon and terminal tokens, as
  // nested objects.
  api_->set_answer("POST", "/agent/authenticate", CloudAnswer::json(login.dump()));
}

void CloudSide::set_programs(const std::vector<DeviceProgram>& programs) {
  // The list is kept even when empty, so answer() replays an empty program list rather than none.
  programs_ = programs;
  Json list = Json::array();
  Json grants = Json::array();
  for (const auto& p : programs) {
    list.push_back({{"id", p.id}, {"name", p.name}, {"hardRealtime", false}});
    // Each grant's url comes from the channel service under channel_path(id), so a program with id
    // "p1" streams to "/channels/p1".
    grants.push_back({{"url", channels_.url(channel_path(p.id))},
                      {"channelName", "program-log-channel-" + p.id},
                      {"channelType", {{"type", "program-log-channel"}, {"programId", p.id}}}});
  }
  api_->set_answer("GET", "/agent/authenticated/programs", CloudAnswer::json(Json{{"programs", list}}.dump()));
  api_->set_answer("GET", "/agent/authenticated/web-socket-channels", CloudAnswer::json(grants.dump()));
}

void CloudSide::answer_reports() {
  reports_ = true;
  for (const char* path : {"/agent/authenticated/builds/add-log", "/agent/authenticated/builds/set-status/failed",
                           "/agent/authenticated/builds/set-status/completed",
                           "/agent/authenticated/programs/report-status", "/agent/authenticated/local-state",
                           "/agent/authenticated/relays/notify-associated-relay-changes-are-completed"}) {
    // Each report route gets an empty JSON object as its answer.
    api_->set_answer("POST", path, CloudAnswer::json("{}"));
  }
}

std::string CloudSide::publish_command(const std::string& type, const Json& data) {
  const Json command = {{"type", type}, {"data", data}};
  return broker_->publish(COMMAND_TOPIC, command.dump());
}

std::vector<std::string> CloudSide::command_acks() const {
  std::vector<std::string> out;
  for (const auto& a : broker_->acks()) {
    // Acks are compared with the broker's own name for the topic, as the broker derives it from
    // COMMAND_TOPIC, not with the constant itself.
    if (a.topic == broker_->topic_name(COMMAND_TOPIC)) out.push_back(a.message_id);
  }
  return out;
}

bool CloudSide::acked(const std::string& message_id) const {
  const auto acks = command_acks();
  return std::find(acks.begin(), acks.end(), message_id) != acks.end();
}

bool CloudSide::command_link_open() const {
  for (const auto& c : broker_->consumers(COMMAND_TOPIC))
    if (c.open) return true;
  return false;
}

std::vector<std::string> CloudSide::build_log(const std::string& build_id) const {
  std::vector<std::string> out;
  for (const auto& r : requests_to("POST", "/agent/authenticated/builds/add-log")) {
    // Parsing with exceptions off gives a non-object on bad JSON, and the is_object check skips
    // such bodies instead of throwing.
    const Json body = Json::parse(r.body, nullptr, false);
    if (body.is_object() && body.value("buildId", "") == build_id) out.push_back(body.value("message", ""));
  }
  return out;
}

std::vector<fakes::RecordedRequest> CloudSide::requests_to(const std::string& method, const std::string& path,
                                                           std::size_t from) const {
  // Only the running service's requests are searched, not earlier_; a `from` at or past the end
  // gives an empty result.
  const auto all = api_->requests();
  std::vector<fakes::RecordedRequest> out;
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i].method == method && all[i].path() == path) out.push_back(all[i]);
  }
  return out;
}

}  // namespace velmora::e2e
