/*
 * Drives the real Docker engine through the docker command line for the end-to-end tests. It
 * covers container inspection and removal, per-process program ids, two program images committed
 * from a base test image, and a local registry that needs a login. Each image is made lazily on
 * first use, cached in a function static, and untagged at process exit. Registry's constructor
 * uses counter_image() and records the first failure in unavailable_ instead of throwing.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "tests/e2e/engine.hpp"
#include "tests/support/process_tag.hpp"

namespace velmora::e2e {

// Without out, runs through system(); with out, popen captures standard output only. Either way a
// signal or a start failure gives -1.
int shell(const std::string& command, std::string* out) {
  if (!out) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  out->clear();
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out->append(buf, n);
  const int rc = ::pclose(p);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

nlohmann::json inspect_container(const std::string& name) {
  std::string out;
  // The name is placed in single quotes; a non-zero exit, as for a missing container, gives null.
  if (shell("docker inspect --type container '" + name + "' 2>/dev/null", &out) != 0) return nullptr;
  // Parsing without exceptions gives a discarded value on bad output, which is not an array, so
  // the result is null.
  const auto list = nlohmann::json::parse(out, nullptr, false);
  return list.is_array() && list.size() == 1 ? list[0] : nlohmann::json();
}

void remove_container(const std::string& name) { shell("docker rm -f '" + name + "' >/dev/null 2>&1"); }

// fs::remove deletes only empty directories, so each upward step stops harmlessly when anything
// else remains there. An empty id would make the first path the programs directory itself.
void remove_bind_source(const std::string& program_id) {
  if (program_id.empty()) return;
  std::error_code ec;
  fs::remove(fs::path("/opt/tavrilo/programs") / program_id, ec);
  fs::remove(fs::path("/opt/tavrilo/programs"), ec);
  fs::remove(fs::path("/opt/tavrilo"), ec);
}

std::string unique_program_id() {
  // The atomic counter gives concurrent threads distinct ids, e.g. "...x0" then "...x1".
  static std::atomic<int> counter{0};
  return "e2e" + velmora::testing::process_tag() + "x" + std::to_string(counter++);
}

namespace {

// Makes (once) an image of the test image whose command is `script` run by sh. The shell
// ends on SIGTERM (as PID 1 it would ignore it), so that stopping the program does not wait
// for the engine's time-out.
std::string make_program_image(const std::string& kind, const std::string& script) {
  // Both names carry the process tag, so parallel test processes do not collide.
  const std::string ref = "tavrilo-e2e/" + kind + ":" + velmora::testing::process_tag();
  const std::string tmp = "e2e-" + kind + "-base-" + velmora::testing::process_tag();
  // A stopped container is created only to be committed with a new CMD; the commit is skipped if
  // create fails, and the helper container is removed either way.
  const bool made = shell("docker create --name " + tmp + " tavrilo-test/busybox:latest >/dev/null") == 0 &&
                    shell("docker commit --change 'CMD [\"sh\", \"-c\", \"trap exit TERM; " + script + "\"]' " + tmp +
                          " " + ref + " >/dev/null") == 0;
  remove_container(tmp);
  return made ? ref : std::string();
}

// Tags made by this process, removed when it ends (the layers are the test image's).
void untag_at_exit(const std::string& ref) {
  static std::mutex mu;
  static std::vector<std::string> refs;
  std::lock_guard lock(mu);
  if (refs.empty()) {
    // Registered once, with the first tag. It was registered after refs was constructed, so it
    // runs before refs is destroyed and still sees every tag.
    std::atexit([] {
      for (const auto& r : refs) shell("docker rmi " + r + " >/dev/null 2>&1");
    });
  }
  refs.push_back(ref);
}

}  // namespace

const std::string& counter_image() {
  // The static lambda runs once, thread-safely; an empty result is cached too, so a failed build
  // is not retried.
  static const std::string image = [] {
    std::string ref = make_program_image("counter", "i=0; while true; do i=$((i+1)); echo line $i; sleep 0.05; done");
    if (!ref.empty()) untag_at_exit(ref);
    return ref;
  }();
  return image;
}

const std::string& chatty_image() {
  static const std::string image = [] {
    // The padding is 1000 zeros per line. Ten lines per loop plus a 0.02 s sleep give at most 500
    // lines a second.
    std::string ref =
        make_program_image("chatty",
                           "p=$(printf %01000d 0); i=0; while true; do for j in 0 1 2 3 4 5 6 7 8 9; do i=$((i+1)); "
                           "echo line $i $p; done; sleep 0.02; done");
    if (!ref.empty()) untag_at_exit(ref);
    return ref;
  }();
  return image;
}

Registry::Registry() {
  if (shell("command -v docker-registry >/dev/null && command -v htpasswd >/dev/null") != 0) {
    unavailable_ = "docker-registry or htpasswd (apache2-utils) is not installed";
    return;
  }
  if (counter_image().empty()) {
    unavailable_ = "the counter image could not be made";
    return;
  }
  // One directory per process id, removed by the destructor.
  dir_ = fs::temp_directory_path() / ("tavrilo-e2e-registry-" + std::to_string(::getpid()));
  fs::create_directories(dir_ / "cli");
  port_ = free_port();
  // htpasswd with -B uses bcrypt, -b takes the password from the command line, and -n prints the
  // entry, which is redirected into the file.
  shell("htpasswd -Bbn " + std::string(REGISTRY_USER) + " " + REGISTRY_PASSWORD + " > '" +
        (dir_ / "htpasswd").string() + "'");
  std::ofstream(dir_ / "config.yml") << "version: 0.1\nstorage:\n  filesystem:\n    rootdirectory: "
                                     << (dir_ / "data").string() << "\nhttp:\n  addr: 127.0.0.1:" << port_
                                     << "\nauth:\n  htpasswd:\n    realm: e2e\n    path: "
                                     << (dir_ / "htpasswd").string() << "\n";
  pid_ = ::fork();
  if (pid_ == 0) {
    const std::string log = (dir_ / "registry.log").string();
    std::freopen(log.c_str(), "w", stdout);
    std::freopen(log.c_str(), "a", stderr);
    close_descriptors_from(3);
    const std::string config = (dir_ / "config.yml").string();
    ::execlp("docker-registry", "docker-registry", "serve", config.c_str(), nullptr);
    ::_exit(127);
  }
  // A separate client configuration keeps this login in the registry's own directory, which the
  // destructor deletes, so other docker commands do not reuse it.
  const std::string cli = "DOCKER_CONFIG='" + (dir_ / "cli").string() + "' ";
  const std::string remote = host() + "/" + COUNTER;
  // curl -s exits 0 on any HTTP answer, including a refusal for missing credentials, so this waits
  // up to 10 s for the server to listen.
  const bool up = eventually([&] { return shell("curl -s -o /dev/null http://" + host() + "/v2/") == 0; }, 10s);
  if (!up || shell(cli + "docker login -u " + REGISTRY_USER + " -p " + REGISTRY_PASSWORD + " " + host() +
                   " >/dev/null 2>&1") != 0) {
    unavailable_ = "the local registry did not start or refused the login";
    return;
  }
  if (shell("docker tag " + counter_image() + " " + remote) != 0 ||
      shell(cli + "docker push " + remote + " >/dev/null") != 0) {
    unavailable_ = "could not push the counter image into the local registry";
  }
  // The local copy under the registry's name is removed, so a deployment must pull it.
  shell("docker rmi " + remote + " >/dev/null 2>&1");
}

Registry::~Registry() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Removes that local tag again in case a test pulled it.
  shell("docker rmi " + host() + "/" + COUNTER + " >/dev/null 2>&1");
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

}  // namespace velmora::e2e
