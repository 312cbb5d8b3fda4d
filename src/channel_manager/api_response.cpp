/*
 * Reads the cloud's grant array as JSON records, one field per required member, with channelType
 * read as a nested record. Also builds the name under which a program's channel is looked up.
 */
#include "channel_manager/api_response.hpp"

#include <string>

namespace velmora::channel_manager {

using platform::json::Fields;

ChannelType ChannelType::read_json(Fields& f) {
  ChannelType t;
  t.type = f.required<std::string>("type");
  t.program_id = f.required<std::string>("programId");
  return t;
}

ChannelGrant ChannelGrant::read_json(Fields& f) {
  ChannelGrant g;
  g.url = f.required<std::string>("url");
  g.channel_name = f.required<std::string>("channelName");
  g.channel_type = f.required<ChannelType>("channelType");
  return g;
}

platform::Result<std::vector<ChannelGrant>> parse_channel_grants(std::string_view text) {
  return platform::json::parse_record<std::vector<ChannelGrant>>(text);
}

// For the id "42", this gives "program-log-channel-42".
std::string program_channel_name(std::string_view program_id) {
  std::string name{"program-log-channel-"};
  name += program_id;
  return name;
}

}  // namespace velmora::channel_manager
