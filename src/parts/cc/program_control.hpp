// Program control of the command-and-control link: the self-update.
#pragma once

#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace velmora::parts::cc::program_control {

inline constexpr const char* AUTO_UPDATE_SCRIPT_PATH = "/tmp/tavrilo_auto_update.sh";

// The updater script with the update service's base address in place of the placeholder.
std::string render_auto_update_script(std::string_view update_base);

// Writes the updater script and starts it as a transient systemd unit. Blocks the caller
// while the file is written and the two commands run.
void handle_self_update_message();

// Same, with the script path and the update base given (tests).
void handle_self_update_message(const std::string& script_path, std::string_view update_base);

// ERROR "{context}. status={} stdout='{}' stderr='{}'" for a command that ended badly.
void log_command_failure(std::string_view context, const platform::ProcessOutput& output);

}  // namespace velmora::parts::cc::program_control
