// A local image registry (Debian's docker-registry) holding the test image, for pulls and
// deployments against the real Docker engine; with a login, it asks for it (htpasswd).
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/docker/real_engine.hpp"
#include "tests/support/free_port.hpp"

namespace velmora::testing {

class LocalRegistry {
 public:
  struct Login {
    std::string user;
    std::string password;
  };

  // Starts the registry on a free port and pushes the test image as `image_name`
  // ("repository:tag"); unavailable() tells why when that cannot be done.
  explicit LocalRegistry(std::string image_name, std::optional<Login> login = std::nullopt)
      : image_name_(std::move(image_name)) {
    if (auto why = real_engine_unavailable()) {
      unavailable_ = *why;
      return;
    }
    if (shell("command -v docker-registry >/dev/null") != 0) {
      unavailable_ = "docker-registry is not installed";
      return;
    }
    dir_ = std::filesystem::temp_directory_path() / ("tavrilo-registry-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    port_ = free_tcp_port();
    const std::string htpasswd = (dir_ / "htpasswd").string();
    if (login &&
        shell("htpasswd -Bbc '" + htpasswd + "' " + login->user + " " + login->password + " 2>/dev/null") != 0) {
      unavailable_ = "htpasswd (apache2-utils) failed or is not installed";
      return;
    }
    std::ofstream config(dir_ / "config.yml");
    config << "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n"
           << "    rootdirectory: " << (dir_ / "data").string() << "\nhttp:\n  addr: 127.0.0.1:" << port_ << "\n";
    if (login) config << "auth:\n  htpasswd:\n    realm: tavrilo-test\n    path: " << htpasswd << "\n";
    config.close();
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string log = (dir_ / "registry.log").string();
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      const std::string config = (dir_ / "config.yml").string();
      ::execlp("docker-registry", "docker-registry", "serve", config.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!port_open(port_)) {
      unavailable_ = "the local registry did not start";
      return;
    }
    // The push logs in on a docker configuration of its own, apart from the user's.
    const std::string env = "DOCKER_CONFIG='" + (dir_ / "cli").string() + "' ";
    if (shell("docker tag " + std::string(kTestImage) + " " + reference()) != 0 ||
        (login && shell("echo " + login->password + " | " + env + "docker login " + host() + " -u " + login->user +
                        " --password-stdin >/dev/null 2>&1") != 0) ||
        shell(env + "docker push " + reference() + " >/dev/null") != 0) {
      unavailable_ = "could not push the test image into the local registry";
    }
  }

  ~LocalRegistry() {
    if (port_ != 0) shell("docker rmi " + reference() + " >/dev/null 2>&1");
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  LocalRegistry(const LocalRegistry&) = delete;
  LocalRegistry& operator=(const LocalRegistry&) = delete;

  const std::optional<std::string>& unavailable() const { return unavailable_; }
  // "127.0.0.1:<port>"
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The pushed image's full reference.
  std::string reference() const { return host() + "/" + image_name_; }

 private:
  static bool port_open(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::string image_name_;
  std::optional<std::string> unavailable_;
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// For a test suite's set-up, against the engine on its standard socket: starts `registry`
// holding the test image as `image_name`; gives why that cannot be done (a reason to skip).
inline std::optional<std::string> start_local_registry(std::optional<LocalRegistry>& registry, std::string image_name,
                                                       std::optional<LocalRegistry::Login> login = std::nullopt) {
  ::unsetenv("DOCKER_HOST");
  if (auto why = real_engine_unavailable()) return why;
  registry.emplace(std::move(image_name), std::move(login));
  return registry->unavailable();
}

}  // namespace velmora::testing
