#include "platform/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmora::platform {

namespace {

namespace fs = std::filesystem;

// Symbolic links followed before giving up, as the kernel does (ELOOP).
constexpr int MAX_LINK_HOPS = 40;
// A temporary file removed by a stale-file sweep between its creation and its lock is made anew.
constexpr int MAX_CREATE_ATTEMPTS = 4;
constexpr std::string_view TEMP_SUFFIX = "XXXXXX";

Error sys_error(std::string_view what, const fs::path& path, int err) {
  std::string message(what);
  message += ' ';
  message += path.string();
  message += ": ";
  message += std::strerror(err);
  return Error{std::move(message)};
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes and reports whether the close succeeded (a deferred write error shows here).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// The file that a write to `path` lands in: the end of its chain of symbolic links.
Result<fs::path> resolve_links(fs::path path) {
  for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return sys_error("cannot read the link", path, errno);
    if (static_cast<std::size_t>(n) >= target.size()) continue;  // grew meanwhile: read again
    target.resize(static_cast<std::size_t>(n));
    fs::path next(target);
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return sys_error("cannot follow the link", path, ELOOP);
}

bool write_all(int fd, std::string_view content, bool positioned) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = positioned ? ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done))
                                 : ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool is_temporary_name(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + TEMP_SUFFIX.size() && name.substr(0, prefix.size()) == prefix;
}

// Removes the temporary files of earlier writers that died before their rename. A writer
// holds an exclusive lock on its temporary file from its creation to its rename, so a file
// whose lock can be taken belongs to no live writer.
void remove_stale_temporaries(const fs::path& dir, std::string_view prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    if (!is_temporary_name(name, prefix)) continue;
    const fs::path candidate = dir / std::string(name);
    Fd fd(::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) continue;
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a writer is at work
    // The name may have been renamed over the target meanwhile: remove it only when it still
    // names the file that is locked.
    struct stat now {};
    if (::lstat(candidate.c_str(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino) continue;
    ::unlink(candidate.c_str());
  }
  ::closedir(d);
}

// Creates and locks a new temporary file in `dir`; an invalid descriptor when none can be made.
Fd create_temporary(const fs::path& dir, std::string_view prefix, std::string& name_out) {
  for (int attempt = 0; attempt < MAX_CREATE_ATTEMPTS; ++attempt) {
    std::string name = (dir / std::string(prefix)).string();
    name.append(TEMP_SUFFIX);
    Fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.valid()) return Fd();
    // A sweep of another writer may have taken the unlocked file for stale and removed it
    // before the lock was taken here; such a file has no name left.
    struct stat st {};
    if (::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      ::unlink(name.c_str());
      errno = err;
      return Fd();
    }
    if (st.st_nlink > 0) {
      name_out = std::move(name);
      return fd;
    }
  }
  errno = EEXIST;
  return Fd();
}

// Rewrites an existing file through its own descriptor: new content from offset 0, then the
// length cut to it, then a flush to disk.
Status rewrite_in_place(const fs::path& target, std::string_view content, const AtomicWriteOptions& options) {
  const std::optional<mode_t>& mode = options.mode;
  Fd fd(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return sys_error("cannot open", target, errno);
  // A file of another owner keeps its mode: only its owner (or root) may change that, and the
  // content must still be written.
  if (mode && ::fchmod(fd.get(), *mode) != 0 && errno != EPERM) {
    return sys_error("cannot change the mode of", target, errno);
  }
  if (!write_all(fd.get(), content, true)) return sys_error("cannot write", target, errno);
  if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) return sys_error("cannot write", target, errno);
  if (options.durable && ::fsync(fd.get()) != 0) return sys_error("cannot flush", target, errno);
  if (!fd.close()) return sys_error("cannot write", target, errno);
  return ok_status();
}

void sync_directory(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

std::string temporary_file_prefix(std::string_view file_name) {
  std::string prefix(".");
  prefix.append(file_name);
  prefix.append(".tmp.");
  return prefix;
}

Status write_file_atomically(const fs::path& path, std::string_view content, const AtomicWriteOptions& options) {
  auto resolved = resolve_links(path);
  if (!resolved) return resolved.error();
  const fs::path target = std::move(*resolved);

  struct stat existing {};
  bool exists = false;
  if (::stat(target.c_str(), &existing) == 0) {
    if (!S_ISREG(existing.st_mode))
      return sys_error("cannot replace", target, S_ISDIR(existing.st_mode) ? EISDIR : EINVAL);
    // Permission to replace the file is permission to write it, not only the directory's.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return sys_error("cannot write", target, errno);
    exists = true;
  } else if (errno != ENOENT) {
    return sys_error("cannot inspect", target, errno);
  }
  const mode_t mode = options.mode ? *options.mode : exists ? (existing.st_mode & 07777) : options.create_mode;

  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string prefix = temporary_file_prefix(target.filename().string());
  remove_stale_temporaries(dir, prefix);

  std::string temp;
  Fd fd = create_temporary(dir, prefix, temp);
  if (!fd.valid()) {
    const int err = errno;
    // Only a directory that refuses new files falls back to writing in place. A full file
    // system (no room, no inode) would cut the old content off part way: it stays as it is.
    if (exists && (err == EACCES || err == EPERM || err == EROFS)) return rewrite_in_place(target, content, options);
    return sys_error("cannot create a temporary file in", dir, err);
  }
  auto discard = [&] { ::unlink(temp.c_str()); };

  if (::fchmod(fd.get(), mode) != 0) {
    const int err = errno;
    discard();
    return sys_error("cannot change the mode of", temp, err);
  }
  if (exists) {
    struct stat made {};
    const bool same_owner =
        ::fstat(fd.get(), &made) == 0 && made.st_uid == existing.st_uid && made.st_gid == existing.st_gid;
    if (!same_owner && ::fchown(fd.get(), existing.st_uid, existing.st_gid) != 0) {
      // A file we may write but whose owner we cannot give away keeps its owner by being
      // rewritten where it is.
      discard();
      return rewrite_in_place(target, content, options);
    }
  }
  if (!write_all(fd.get(), content, false)) {
    const int err = errno;
    discard();
    return sys_error("cannot write", temp, err);
  }
  if (options.durable && ::fsync(fd.get()) != 0) {
    const int err = errno;
    discard();
    return sys_error("cannot flush", temp, err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    discard();
    // A target that cannot be replaced by a rename (a mount point, for one) can still be
    // rewritten where it is.
    if (exists) return rewrite_in_place(target, content, options);
    return sys_error("cannot replace", target, err);
  }
  // The lock goes with the descriptor, after the rename: until then the temporary name is
  // kept safe from other writers' sweeps.
  if (!fd.close()) return sys_error("cannot write", target, errno);
  if (options.durable) sync_directory(dir);
  return ok_status();
}

}  // namespace velmora::platform
