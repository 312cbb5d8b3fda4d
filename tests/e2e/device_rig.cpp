/*
 * Builds a simulated device for end-to-end tests out of Linux namespaces. A forked holder process
 * owns a private mount namespace. In it, /run, /tmp, /opt, /root and /etc/wireguard are fresh
 * tmpfs mounts, and the rig's fake commands appear as /usr/local/sbin. A second forked process
 * owns a network namespace with loopback up. The constructor creates both processes, then writes
 * fake sudo, ip, systemd-run, service and logger scripts that append each call to a shared "calls"
 * file. It also installs the agent and its config through /proc/<holder>/root. start() forks the
 * agent into the holder's mount namespace with its output going to agent.log. Tests inspect that
 * log, the recorded calls, device files and HTTP answers; the destructor kills every process still
 * in the device's mount namespace and removes the temporary directory.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/timing.hpp"
#include "tests/docker/real_engine.hpp"
#include "tests/e2e/device.hpp"
#include "tests/support/free_port.hpp"
#include "tests/fakes/test_pki.hpp"

namespace velmora::e2e {

namespace {

// Engine socket path inside the device. The holder rebinds the host's socket here after /run has
// been covered by a tmpfs.
constexpr const char* DOCKER_SOCKET = "/run/docker.sock";
// Agent install directory as seen inside the device. The rig reaches it through path(), and
// start() changes into it before exec.
constexpr const char* AGENT_DIR = "/opt/tavrilo/agent";

// A missing or unreadable file fails the stream, so the iterator range is empty and the result is
// an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The inner scope closes the stream before the mode is set, so the permissions apply to the
// finished file; the default mode is 0600.
void spit(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::permissions(p, mode);
}

// Only these four system directories are searched, never PATH, so the rig's fakes in
// /usr/local/sbin are never returned; gives an empty string when none has an executable entry.
std::string which(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// The error text of a failed step in a forked child, sent to the parent through `fd`.
[[noreturn]] void child_fail(int fd, const char* step) {
  // errno is saved first because snprintf and strerror may overwrite it before the message is
  // built.
  const int e = errno;
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, "%s: %s", step, std::strerror(e));
  // The report is best effort; _exit then ends the child without running atexit handlers or
  // flushing stdio buffers copied from the parent.
  if (n > 0) (void)!::write(fd, buf, static_cast<std::size_t>(n));
  ::_exit(1);
}

// Reads the child's report: empty when it said "ok", otherwise its error text.
std::string await_ready(int fd) {
  std::string text;
  char buf[256];
  // Stops at EOF, on a read error, or as soon as the text is exactly "ok"; a failing child writes
  // "step: error text" and exits, which gives EOF after that text.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text == "ok") break;
  }
  ::close(fd);
  if (text == "ok") return {};
  // EOF before any byte (the child died before reporting) still yields a non-empty text, so
  // callers can treat any non-empty result as failure.
  return text.empty() ? "the child ended without a word" : text;
}

// Namespace inode of a process ("" when it cannot be read).
std::string ns_of(pid_t pid, const char* kind) {
  std::error_code ec;
  // The link reads as the namespace type plus its inode, so two processes share a namespace
  // exactly when these strings match; a process that has ended gives "".
  auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "ns" / kind, ec);
  return ec ? std::string() : target.string();
}

// Waiting after SIGKILL keeps the child from staying a zombie; setting -1 makes later calls
// no-ops, so kill(), the destructor and constructor cleanup may all call it.
void kill_and_reap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Recorder prelude of every fake command: one line with the name and the arguments.
std::string recorder(const fs::path& calls) {
  // Appends one tab-separated line: the command's base name, then each argument with newlines
  // turned into spaces, so calls() can split it back. For example, `ip link set wg0 up` records
  // "ip\tlink\tset\twg0\tup". The calls path is placed inside single quotes.
  return "#!/bin/bash\n"
         "line=$(basename \"$0\")\n"
         "for a in \"$@\"; do line+=$'\\t'\"${a//$'\\n'/ }\"; done\n"
         "printf '%s\\n' \"$line\" >>'" +
         calls.string() + "'\n";
}

}  // namespace

// Without the variable, the parent of the working directory is used, so running from <build>/tests
// gives <build>.
fs::path build_dir() {
  const char* b = std::getenv("TAVRILO_BUILD_DIR");
  return b ? fs::path(b) : fs::current_path().parent_path();
}
fs::path agent_binary() { return build_dir() / "src" / "agent"; }
// The scaled build's path is fixed at compile time; scaled() and start() compare the chosen binary
// against it to decide whether time scaling applies.
fs::path scaled_agent_binary() { return TAVRILO_SCALED_AGENT_PATH; }

namespace {
// Whether this process may make the namespaces a device needs (containers without
// CAP_SYS_ADMIN may not): a child tries once.
std::optional<std::string> namespaces_refused() {
  // Runs the same kinds of steps the holder later needs (private mounts, a tmpfs, a new network
  // namespace) in a throwaway child, so a refusal becomes a skip reason instead of a constructor
  // exception.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    if (::unshare(CLONE_NEWNS) != 0) child_fail(report[1], "unshare(mount)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) child_fail(report[1], "private mounts");
    // The tmpfs lands only in the child's private mount namespace, so the host's /opt is untouched
    // by the probe.
    if (::mount("tmpfs", "/opt", "tmpfs", 0, nullptr) != 0) child_fail(report[1], "tmpfs");
    if (::unshare(CLONE_NEWNET) != 0) child_fail(report[1], "unshare(net)");
    (void)!::write(report[1], "ok", 2);
    ::_exit(0);
  }
  ::close(report[1]);
  if (pid < 0) return "fork failed";
  // await_ready closes the read end itself; the child is reaped whether it reported ok or failed.
  std::string err = await_ready(report[0]);
  ::waitpid(pid, nullptr, 0);
  if (err.empty()) return std::nullopt;
  return "this process may not make mount and network namespaces (" + err + ")";
}
}  // namespace

std::optional<std::string> device_unavailable() {
  // Cheap checks come first, so the forking probe and the engine check run only on a root machine
  // with the tools present.
  if (::geteuid() != 0) return "the device needs root (mount and network namespaces)";
  if (!fs::is_directory("/etc/wireguard")) return "/etc/wireguard is missing (wireguard-tools)";
  if (which("nsenter").empty()) return "nsenter is missing (util-linux)";
  // The static makes the forking probe run once per process; every later call reuses its answer.
  static const std::optional<std::string> refused = namespaces_refused();
  if (refused) return refused;
  if (auto why = velmora::testing::real_engine_unavailable()) return *why;
  return std::nullopt;
}

std::optional<std::string> wireguard_unavailable() {
  if (which("wg-quick").empty() || which("wg").empty()) return "wg-quick is missing (wireguard-tools)";
  if (which("wireguard-go").empty()) return "wireguard-go is missing";
  struct stat st {};
  // wireguard-go needs the TUN character device; a missing path or a non-character file both count
  // as unavailable.
  if (::stat("/dev/net/tun", &st) != 0 || !S_ISCHR(st.st_mode)) return "/dev/net/tun is missing";
  return std::nullopt;
}

std::uint16_t free_port() { return static_cast<std::uint16_t>(testing::free_tcp_port()); }

// An upper bound of ~0U closes every descriptor from `from` upward, so forked children pass
// nothing but the chosen descriptors to what they exec. The result is ignored.
void close_descriptors_from(int from) { ::syscall(SYS_close_range, static_cast<unsigned>(from), ~0U, 0U); }

// Picks a port from 10000 up to just below the kernel's ephemeral range, so the kernel will not
// hand it out for outgoing connections. For example, a range starting at 32768 gives 10000..32767.
// An unreadable file keeps 32768, and a range starting at or below 10001 narrows the choice to
// 10000..10001.
std::uint16_t stable_port() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  static std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = std::uniform_int_distribution(10000, std::max(10001, low - 1))(rng);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // If socket() failed, fd is -1 and bind fails, so that attempt simply counts as a busy port.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return static_cast<std::uint16_t>(port);
  }
  // Reached only after 200 random picks were all busy.
  throw std::runtime_error("no free port below the ephemeral range");
}

// After the deadline the condition is tried once more, so one that turns true during the last 20
// ms sleep still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return condition();
    std::this_thread::sleep_for(20ms);
  }
}

std::optional<HttpAnswer> http_get(std::uint16_t port, const std::string& target, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{};
  // Splits the timeout for the per-call socket timeouts, e.g. 2500 ms gives 2 s and 500000 µs;
  // these bound each blocking send and receive.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  // A second, overall deadline: the receive loop stops here even when each recv returns within its
  // own timeout.
  const auto until = std::chrono::steady_clock::now() + timeout;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL makes a closed peer give an error instead of a SIGPIPE that would end the test
    // process; a partial send counts as failure and nothing is read.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      // Reads until the server closes (the request asks for Connection: close), a receive error or
      // time-out, or the overall deadline.
      while (std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  const auto head_end = raw.find("\r\n\r\n");
  // A failed connect or send leaves raw empty, so it ends here too, as does any answer whose
  // header block is incomplete.
  if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return std::nullopt;
  HttpAnswer a;
  // Offset 9 skips "HTTP/1.x " to the status code, e.g. "HTTP/1.1 404 Not Found" gives 404.
  a.status = std::atoi(raw.c_str() + 9);
  a.body = raw.substr(head_end + 4);
  // Answers are small and sent with Content-Length; make sure the whole body arrived.
  std::string head = raw.substr(0, head_end);
  // Header names are case-insensitive, so the head is lowercased before searching for the length
  // field.
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto cl = head.find("content-length:");
  // 15 is the length of "content-length:", and strtoul skips the following spaces. A body shorter
  // than announced, for example when the deadline cut the read, gives nullopt; a longer body is
  // accepted.
  if (cl != std::string::npos && a.body.size() < std::strtoul(head.c_str() + cl + 15, nullptr, 10)) return std::nullopt;
  return a;
}

Device::Device() : Device(Options{}) {}

Device::Device(Options options) : options_(std::move(options)) {
  // mkdtemp replaces the X's in place, which is why it is given the string's own mutable buffer.
  std::string tmpl = (fs::temp_directory_path() / "tavrilo-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // Mode 0711: only the owner may list the directory, but everyone may reach paths inside it.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  try {
    set_up();
  } catch (...) {
    // A throwing constructor never runs the destructor, so holders already forked and the
    // directory are cleaned up here before rethrowing.
    end_namespace_processes();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
}

void Device::set_up() {
  (void)fakes::test_pki();  // the CA the agent trusts (SSL_CERT_FILE)
  fs::create_directories(dir_ / "bin");
  // The files exist before fork: docker.sock must exist as a bind-mount target, and the others are
  // opened for appending later.
  spit(dir_ / "calls", "");
  spit(dir_ / "agent.log", "");
  spit(dir_ / "background.log", "");
  spit(dir_ / "docker.sock", "");

  // Everything the children need is prepared before fork: they only make system calls.
  const std::string sock_aside = (dir_ / "docker.sock").string();
  const std::string fake_bin = (dir_ / "bin").string();
  // The device has a /tmp of its own too; the rig's directory and the test CA's stay
  // reachable there under their own paths.
  const std::string rig_dir = dir_.string();
  const std::string pki_dir = fakes::test_pki().dir.string();
  // Each directory must lie outside /tmp or directly inside it, because the holder rebuilds only
  // one level under its new /tmp. For example, /tmp/x gives rel "x", equal to its filename, and
  // passes; /tmp/a/b throws; /var/x gives a rel starting with ".." and passes.
  for (const auto& d : {dir_, fakes::test_pki().dir}) {
    const auto rel = d.lexically_relative("/tmp");
    if (!rel.empty() && *rel.begin() != ".." && rel != rel.filename())
      throw std::runtime_error("the test's temporary directories must be directly under /tmp or outside it");
  }
  const bool rig_in_tmp = dir_.parent_path() == "/tmp";
  const bool pki_in_tmp = fakes::test_pki().dir.parent_path() == "/tmp";
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The holder owns the device's mount namespace and only pauses. Every other device process joins
  // it through /proc/<holder>/ns/mnt, and path() reads files through its root.
  holder_ = ::fork();
  if (holder_ == 0) {
    ::close(ready[0]);
    // The report pipe is moved to descriptor 3 so that closing everything from 4 upward keeps it.
    const int out = ::dup2(ready[1], 3);
    close_descriptors_from(4);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::unshare(CLONE_NEWNS) != 0) child_fail(out, "unshare(mount)");
    // Private propagation keeps every mount below from spreading back into the host's mount
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) child_fail(out, "make / private");
    // This must precede the tmpfs on /run. The host socket is first parked on the file in the rig
    // directory. Then an empty file at the usual path on the new /run receives it back, so the
    // agent finds the real engine in an otherwise empty /run.
    if (::mount(DOCKER_SOCKET, sock_aside.c_str(), nullptr, MS_BIND, nullptr) != 0)
      child_fail(out, "keep engine socket");
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) child_fail(out, "tmpfs /run");
    const int sock = ::open(DOCKER_SOCKET, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (sock < 0) child_fail(out, "engine socket file");
    ::close(sock);
    if (::mount(sock_aside.c_str(), DOCKER_SOCKET, nullptr, MS_BIND, nullptr) != 0) child_fail(out, "engine socket");
    // The rig and CA directories are parked under the new /run before /tmp is covered, then bound
    // back at their original paths inside the new /tmp.
    if (::mkdir("/run/e2e-rig", 0700) != 0 || ::mkdir("/run/e2e-pki", 0700) != 0) child_fail(out, "aside dirs");
    if (::mount(rig_dir.c_str(), "/run/e2e-rig", nullptr, MS_BIND, nullptr) != 0) child_fail(out, "keep rig dir");
    if (::mount(pki_dir.c_str(), "/run/e2e-pki", nullptr, MS_BIND, nullptr) != 0) child_fail(out, "keep CA dir");
    if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) child_fail(out, "tmpfs /tmp");
    // Only a directory directly under /tmp needs this; one elsewhere is not hidden by the new
    // tmpfs.
    if (rig_in_tmp && (::mkdir(rig_dir.c_str(), 0700) != 0 ||
                       ::mount("/run/e2e-rig", rig_dir.c_str(), nullptr, MS_BIND, nullptr) != 0))
      child_fail(out, "rig dir");
    if (pki_in_tmp && (::mkdir(pki_dir.c_str(), 0700) != 0 ||
                       ::mount("/run/e2e-pki", pki_dir.c_str(), nullptr, MS_BIND, nullptr) != 0))
      child_fail(out, "CA dir");
    if (::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0) child_fail(out, "tmpfs /opt");
    // The remote shell's home: the machine's own dotfiles have no place on the device.
    if (::mount("tmpfs", "/root", "tmpfs", 0, "mode=0700") != 0) child_fail(out, "tmpfs /root");
    if (::mount("tmpfs", "/etc/wireguard", "tmpfs", 0, "mode=0700") != 0) child_fail(out, "tmpfs /etc/wireguard");
    // start() puts /usr/local/sbin first in the agent's PATH, so the agent's sudo, ip,
    // systemd-run, service and logger calls reach the fakes.
    if (::mount(fake_bin.c_str(), "/usr/local/sbin", nullptr, MS_BIND, nullptr) != 0) child_fail(out, "fake commands");
    (void)!::write(out, "ok", 2);
    ::close(out);
    // Keeps the namespace alive; kill_and_reap ends it with SIGKILL.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  if (holder_ < 0) throw std::runtime_error("fork failed");
  // A failed step's text, such as "tmpfs /run: <error>", becomes the exception message.
  if (auto err = await_ready(ready[0]); !err.empty()) throw std::runtime_error("device namespace: " + err);

  // The network namespace for what the fake sudo and ip run, made from inside the holder's
  // mount namespace.
  const std::string holder_mnt = "/proc/" + std::to_string(holder_) + "/ns/mnt";
  // Opened in the parent so the child has only to call setns.
  const int mnt = ::open(holder_mnt.c_str(), O_RDONLY | O_CLOEXEC);
  if (mnt < 0) throw std::runtime_error("cannot open " + holder_mnt);
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  netns_ = ::fork();
  if (netns_ == 0) {
    ::close(ready[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // setns runs before the descriptor shuffle because mnt may be numbered 4 or higher and would
    // be closed by close_descriptors_from(4).
    if (::setns(mnt, CLONE_NEWNS) != 0) child_fail(ready[1], "setns(mount)");
    const int out = ::dup2(ready[1], 3);
    close_descriptors_from(4);
    // A new network namespace holds only a loopback that is down; it is brought up so commands run
    // there can use 127.0.0.1.
    if (::unshare(CLONE_NEWNET) != 0) child_fail(out, "unshare(net)");
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first and IFF_UP is added, so the others are kept.
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) child_fail(out, "loopback flags");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) child_fail(out, "loopback up");
    ::close(s);
    (void)!::write(out, "ok", 2);
    ::close(out);
    for (;;) ::pause();
  }
  ::close(mnt);
  ::close(ready[1]);
  if (netns_ < 0) throw std::runtime_error("fork failed");
  if (auto err = await_ready(ready[0]); !err.empty()) throw std::runtime_error("device network: " + err);

  // Needs netns_ set, since every script embeds /proc/<netns>/ns/net.
  write_fake_commands();

  // The installed agent and its configuration, and the directory bundles are unpacked into
  // (the agent creates only the program's own directory below it).
  fs::create_directories(path(AGENT_DIR) / "config");
  fs::create_directories(path("/opt/tavrilo/programs"));
  // Installed without its debugging information, as a package would (the build's copy is
  // ten times larger, and every device holds one in memory).
  const fs::path installed = path(AGENT_DIR) / "agent";
  // If objcopy fails, for example when it is missing, a plain copy is installed instead. Both
  // paths are placed in single quotes.
  if (std::system(("objcopy --strip-debug '" + options_.binary.string() + "' '" + installed.string() + "'").c_str()) !=
      0) {
    fs::copy_file(options_.binary, installed, fs::copy_options::overwrite_existing);
  }
  // Mode 0755 so the installed agent can be executed.
  fs::permissions(path(AGENT_DIR) / "agent", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
  // start() joins only the holder's mount namespace, so the agent stays in the host's network
  // namespace, and get() reaches this port on the host's 127.0.0.1.
  http_port_ = free_port();
  write_config("agent_id: agent-e2e\nagent_secret: e2e-secret-7f3a\nhttp_port: " + std::to_string(http_port_) + "\n");
}

void Device::write_fake_commands() const {
  // Every script enters the network namespace by this path, so the fakes work only while netns_ is
  // alive.
  const std::string netns = "/proc/" + std::to_string(netns_) + "/ns/net";
  const std::string calls = (dir_ / "calls").string();
  // Real tools run with this PATH, which leaves out /usr/local/sbin, so a fake never finds itself
  // again.
  const std::string clean_path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  const auto exe = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                   fs::perms::others_exec;
  const std::string rec = recorder(dir_ / "calls");
  // Like sudo, nothing but the standard streams reaches the command (a daemon it starts, such
  // as wireguard-go, must not keep the agent's sockets).
  // (The script's own descriptor, which bash reads the rest of the script from, stays.)
  const std::string close_fds =
      "self=$(readlink -f \"$0\")\n"
      "for fd in /proc/$$/fd/*; do n=${fd##*/}; [ \"$n\" -gt 2 ] || continue; "
      "[ \"$(readlink -f \"$fd\")\" = \"$self\" ] && continue; eval \"exec $n>&-\"; done 2>/dev/null\n";
  // sudo: records the call, closes extra descriptors, then runs the given command in the device's
  // network namespace, keeping the caller's mount namespace.
  spit(dir_ / "bin/sudo", rec + close_fds + clean_path + " exec nsenter --net=" + netns + " -- \"$@\"\n", exe);
  // ip: the real binary, found through which(), runs in the device's network namespace with all
  // arguments passed through.
  spit(dir_ / "bin/ip", rec + clean_path + " exec nsenter --net=" + netns + " -- " + which("ip") + " \"$@\"\n", exe);
  // Like systemd: the script runs apart from the agent (its own session) and is not waited for.
  spit(dir_ / "bin/systemd-run",
       rec + "script=${@: -1}\n" + clean_path + " CURL_CA_BUNDLE=\"$SSL_CERT_FILE\" setsid bash \"$script\" >>'" +
           (dir_ / "background.log").string() + "' 2>&1 </dev/null &\nexit 0\n",
       exe);
  // These only record the call and report success.
  spit(dir_ / "bin/service", rec + "exit 0\n", exe);
  spit(dir_ / "bin/logger", rec + "exit 0\n", exe);
}

Device::~Device() {
  // The agent is killed first, so it cannot start new processes while the namespace is swept, and
  // its log is complete before it is printed.
  kill_and_reap(agent_);
  // A failed test shows what the agent said and what it ran.
  if (::testing::Test::HasFailure()) {
    // The log is cut to its last 40000 bytes.
    std::cerr << "--- the agent's log (last part) ---\n"
              << log_tail(40000) << "--- fake command calls ---\n"
              << slurp(dir_ / "calls") << "--- background scripts ---\n"
              << background_output() << "---\n";
  }
  end_namespace_processes();
  std::error_code ec;
  // Errors are ignored: a destructor must not throw.
  fs::remove_all(dir_, ec);
}

void Device::end_namespace_processes() {
  // Whatever the agent left running in the device (wireguard-go, updater scripts) lives in
  // the holder's mount namespace: end those processes, then the two holders.
  if (holder_ > 0) {
    const std::string mnt = ns_of(holder_, "mnt");
    std::error_code ec;
    // Scans numeric /proc entries and kills each process whose mount namespace is the holder's,
    // such as a wireguard-go started through the fake sudo. If the holder's link cannot be read,
    // mnt is empty and nothing is killed here.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      // The netns holder shares the holder's mount namespace, so both holders are skipped here and
      // reaped in order below.
      if (pid == holder_ || pid == netns_ || pid == ::getpid()) continue;
      if (!mnt.empty() && ns_of(pid, "mnt") == mnt) ::kill(pid, SIGKILL);
    }
  }
  kill_and_reap(netns_);
  kill_and_reap(holder_);
}

fs::path Device::path(const fs::path& device_path) const {
  // Maps a device path onto the holder's root, e.g. with holder 4321, "/opt/x" becomes
  // "/proc/4321/root/opt/x"; valid only while the holder lives.
  return fs::path("/proc") / std::to_string(holder_) / "root" / device_path.relative_path();
}

std::string Device::read(const fs::path& device_path) const { return slurp(path(device_path)); }

void Device::write(const fs::path& device_path, const std::string& text) const {
  // Written with mode 0640.
  spit(path(device_path), text, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

bool Device::exists(const fs::path& device_path) const { return fs::exists(path(device_path)); }

std::string Device::config() const { return read(fs::path(AGENT_DIR) / "config/default.yml"); }

void Device::write_config(const std::string& yaml) const { write(fs::path(AGENT_DIR) / "config/default.yml", yaml); }

std::string Device::config_value(const std::string& key) const {
  try {
    // A missing key gives the "" fallback, and YAML that cannot be parsed or converted lands in
    // the catch, so both give an empty string.
    return YAML::Load(config())[key].as<std::string>("");
  } catch (const std::exception&) {
    return {};
  }
}

// Extra variables for the next start(). The rig's PATH, HOME, SSL_CERT_FILE, LOG_FILTER_LEVEL and,
// for the scaled build, time-scale variables replace same-named ones; a TZ set here is kept.
void Device::set_env(const std::string& name, const std::string& value) { env_[name] = value; }

std::chrono::milliseconds Device::scaled(std::chrono::milliseconds d) const {
  if (options_.binary != scaled_agent_binary()) return d;
  // Only the scaled build runs faster, e.g. time_scale 0.1 turns 3000 ms into 300 ms.
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(d.count()) * options_.time_scale));
}

void Device::start() {
  // running() reaps an agent that has exited, so start() may follow it after a crash.
  if (running()) throw std::logic_error("the agent runs already");
  std::map<std::string, std::string> env = env_;
  env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  env["HOME"] = "/root";
  env["SSL_CERT_FILE"] = fakes::test_pki().ca_cert.string();
  env["LOG_FILTER_LEVEL"] = options_.log_level;
  if (options_.binary == scaled_agent_binary()) env["TAVRILO_TIME_SCALE"] = std::to_string(options_.time_scale);
  if (!env.contains("TZ")) {
    // The WireGuard update does nothing from 05:00 to 05:02:59 local time: keep the device's
    // local time well away from that window.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    const int minute = utc.tm_hour * 60 + utc.tm_min;
    // Between 04:45 and 05:15 UTC the POSIX zone "<-06>6" (six hours behind UTC) is used,
    // otherwise UTC. For example, at 04:50 UTC minute is 290, which lies in [285, 315), so local
    // time is 22:50.
    env["TZ"] = minute >= 4 * 60 + 45 && minute < 5 * 60 + 15 ? "<-06>6" : "UTC0";
  }
  // Everything execve needs is built before fork; envp points into env_text, which stays alive in
  // this frame until exec.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = std::string(AGENT_DIR) + "/agent";
  std::string arg0 = program, arg1 = "start";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const std::string log_file = (dir_ / "agent.log").string();
  const std::string holder_mnt = "/proc/" + std::to_string(holder_) + "/ns/mnt";
  // All three are opened with O_CLOEXEC; dup2 onto 0, 1 and 2 clears the flag on those copies, so
  // the agent keeps only /dev/null and the log.
  const int mnt = ::open(holder_mnt.c_str(), O_RDONLY | O_CLOEXEC);
  const int log = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (mnt < 0 || log < 0 || null < 0) throw std::runtime_error("cannot prepare the agent's start");
  agent_ = ::fork();
  if (agent_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // 126 marks a failed setns or chdir and 127 a failed exec, so the two can be told apart in the
    // exit status.
    if (::setns(mnt, CLONE_NEWNS) != 0 || ::chdir(AGENT_DIR) != 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    close_descriptors_from(3);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(mnt);
  ::close(log);
  ::close(null);
  // On fork failure agent_ is negative, so running() reports false.
  if (agent_ < 0) throw std::runtime_error("fork failed");
}

void Device::kill() { kill_and_reap(agent_); }

bool Device::running() {
  if (agent_ <= 0) return false;
  // A non-blocking wait reaps an agent that has exited and forgets its pid, so a later start() is
  // allowed.
  if (::waitpid(agent_, nullptr, WNOHANG) == agent_) {
    agent_ = -1;
    return false;
  }
  return true;
}

std::string Device::log() const { return slurp(dir_ / "agent.log"); }

std::size_t Device::log_size() const {
  std::error_code ec;
  const auto n = fs::file_size(dir_ / "agent.log", ec);
  // 0 when the log cannot be read.
  return ec ? 0 : static_cast<std::size_t>(n);
}

std::string Device::log_tail(std::size_t n) const {
  const std::string l = log();
  return l.size() > n ? l.substr(l.size() - n) : l;
}

bool Device::wait_log(const std::string& text, std::chrono::milliseconds timeout, std::size_t from) {
  return eventually(
      [&] {
        const std::string l = log();
        // Only text at or after byte `from` counts, so passing a log_size() taken before an action
        // ignores older lines; e.g. with from 1200, a match at byte 300 does not count.
        return l.size() > from && l.find(text, from) != std::string::npos;
      },
      timeout);
}

std::size_t Device::count_log(const std::string& text, std::size_t from) const {
  const std::string l = log();
  std::size_t n = 0;
  // Matches do not overlap, since the search resumes after each one; e.g. "aa" in "aaaa" counts 2.
  for (auto at = l.find(text, from); at != std::string::npos; at = l.find(text, at + text.size())) ++n;
  return n;
}

std::vector<Call> Device::calls(const std::string& name) const {
  std::vector<Call> out;
  std::istringstream in(slurp(dir_ / "calls"));
  std::string line;
  while (std::getline(in, line)) {
    Call c;
    std::size_t start = 0;
    bool first = true;
    for (;;) {
      const auto tab = line.find('\t', start);
      // An empty argument, or a trailing tab, yields an empty string field, so argument positions
      // are kept.
      std::string field = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      if (first) {
        c.name = std::move(field);
        first = false;
      } else {
        c.args.push_back(std::move(field));
      }
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // An empty name returns every recorded call.
    if (name.empty() || c.name == name) out.push_back(std::move(c));
  }
  return out;
}

std::string Device::background_output() const { return slurp(dir_ / "background.log"); }

int Device::run(const std::vector<std::string>& argv, std::string* out, bool in_netns) const {
  // Runs argv through nsenter in the device's mount namespace, and in its network namespace when
  // asked. It captures stdout and stderr together and returns the exit status: 127 if exec failed,
  // -1 on a pipe failure or a signal.
  std::vector<std::string> full = {which("nsenter"), "--mount=/proc/" + std::to_string(holder_) + "/ns/mnt"};
  if (in_netns) full.push_back("--net=/proc/" + std::to_string(netns_) + "/ns/net");
  full.push_back("--");
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    close_descriptors_from(3);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    // EOF comes only when every holder of the write end has closed it, including anything the
    // command left running in the background.
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out) *out = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<HttpAnswer> Device::get(const std::string& target, std::chrono::milliseconds timeout) const {
  return http_get(http_port_, target, timeout);
}

}  // namespace velmora::e2e
