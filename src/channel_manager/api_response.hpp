// The channel-grant records the cloud answers with: which program channels the device may
// open, and where.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json_record.hpp"
#include "platform/result.hpp"

namespace velmora::channel_manager {

// The only channel type this agent serves.
inline constexpr std::string_view PROGRAM_LOG_CHANNEL_TYPE = "program-log-channel";

struct ChannelType {
  std::string type;        // "type"
  std::string program_id;  // "programId"

  bool operator==(const ChannelType&) const = default;

  static constexpr std::string_view json_name = "ChannelType";
  static ChannelType read_json(platform::json::Fields& f);
};

struct ChannelGrant {
  std::string url;           // "url": ws:// or wss:// address, used unchanged
  std::string channel_name;  // "channelName": key of the socket map
  ChannelType channel_type;  // "channelType"

  bool operator==(const ChannelGrant&) const = default;

  static constexpr std::string_view json_name = "ChannelGrant";
  static ChannelGrant read_json(platform::json::Fields& f);
};

// Reads the grant answer: a JSON array of grants (possibly empty). Every listed member is
// required, strictly typed and may appear only once.
platform::Result<std::vector<ChannelGrant>> parse_channel_grants(std::string_view text);

// The name under which a program's channel is expected: "program-log-channel-<id>".
std::string program_channel_name(std::string_view program_id);

}  // namespace velmora::channel_manager
