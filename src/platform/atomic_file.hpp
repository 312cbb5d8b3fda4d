// Durable whole-file replacement for the agent's own small files (configuration, log
// positions): a reader sees either the old content or the new one, never a mix, and a
// power cut after a successful write keeps the new content.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/result.hpp"

namespace velmora::platform {

struct AtomicWriteOptions {
  // Mode of a file that does not exist yet.
  mode_t create_mode = 0644;
  // When set, the file ends with this mode whatever mode it had before (except a file of
  // another owner that has to be rewritten in place: only its owner may change its mode).
  std::optional<mode_t> mode;
  // Flush the new content and the directory to disk before returning. Without it the
  // replacement is still atomic for readers, but a power cut may bring back the old content
  // (or, on some file systems, an empty file): for records rewritten very often, where a lost
  // write costs little and a flush per write would cost much (time, flash wear).
  bool durable = true;
};

// Replaces the content of `path` with `content`. A file that the process may not write is
// left alone (an error), even where the directory would let it be replaced.
//
// The text goes to a temporary file beside the target, which is flushed to disk, renamed
// over the target, and the directory is flushed after it (the flushes only when durable). An existing file keeps its
// mode and owner. A symbolic link is followed: its final target is rewritten and the link stays. Temporary files left
// behind by a writer that was killed mid-write are removed here; those of writers still at work are not touched.
//
// When the directory refuses a temporary file beside the target (a read-only directory holding
// a writable file), or the temporary file cannot be given the target's owner or put in its
// place, the target is rewritten in place instead; that keeps the content correct but not
// atomic. A file system without room for a temporary file fails the write and leaves the
// target as it was.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content,
                             const AtomicWriteOptions& options = {});

// The name prefix of this writer's temporary files for a target named `file_name`.
std::string temporary_file_prefix(std::string_view file_name);

}  // namespace velmora::platform
