#include "tests/support/free_port.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

namespace velmora::testing {

namespace {

// Whether a listener could bind the port now.
bool bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A port the kernel gives out for an outgoing connection may be taken between this check and
// the server's bind: the ports handed out here lie below that range.
int ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  range >> low;
  return low;
}

// The port is this process's until it ends: other test processes skip a port whose lock file
// another holds (the lock goes with the process, however it ends).
bool claim(int port) {
  static const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tavrilo-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string file = (dir / std::to_string(port)).string();
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and with it the lock
}

}  // namespace

int free_tcp_port() {
  const int high = ephemeral_low();
  const int low = 10000;
  if (high - low < 1000) throw std::runtime_error("no room for test ports below the outgoing connections' range");
  static std::mutex m;
  std::lock_guard lock(m);
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> ports(low, high - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = ports(pick);
    if (claim(port) && bindable(port)) return port;
  }
  throw std::runtime_error("no free test port found");
}

}  // namespace velmora::testing
