// What the built agent costs while nothing happens, and whether its memory stays flat.
//
//   agent_idle idle --agent PATH [--window S] [--windows N] [--warmup S] [--cpus LIST]
//   agent_idle soak --agent PATH [--scale F] [--life-minutes M] [--warmup-minutes M]
//                   [--samples N] [--line-period S]
//
// Both run agents as separate processes against the stand-ins of tests/fakes (cloud, broker,
// program-channel service, all in this process) and the real Docker engine, in three states:
//   autonomous   the login is refused;
//   online       logged in, command link, Strelon and terminal links open, no programs;
//   programs     online with 4 programs whose containers print one line every --line-period
//                seconds, tailed and shipped over 4 program channels.
//
// "idle" starts one agent per state and per CPU set of --cpus (a comma-separated list of CPU
// counts, "all" for no restriction; an agent limited to N CPUs runs on CPUs 0..N-1), lets them
// settle for --warmup seconds, then measures --windows windows of --window seconds each:
// CPU time in % of one core (the agent's own, and apart that of the child processes it ran and
// waited for), context switches per second over all threads, and at the end
// resident and private memory (private: the agent's own pages, Private_Clean + Private_Dirty;
// each agent runs its own copy of the binary, so its code pages count as its own, as on a device).
// After the windows, the agents in the "programs" state are watched with strace for one more
// window: their flushes to disk (fsync, fdatasync) of the log-position files and of their
// directory, per program and minute. (Kept apart from the windows above: a traced process runs
// slower.)
//
// "soak" runs one agent in the "programs" state whose fixed durations are scaled by --scale
// (the agent binary must honour TAVRILO_TIME_SCALE, as bench/agent_scaled does), so that
// --life-minutes of the agent's life pass in --life-minutes * --scale real minutes; the
// programs print scaled as well. After --warmup-minutes of its life it samples resident and
// private memory --samples times and reports the first and last values and the least-squares
// slope per hour of the agent's life. Resident anonymous memory (heap, stacks) is reported the
// same way: it is where a leak shows, while resident and private file-backed pages move with
// what other processes on the machine map of the same files.
//
// Results go to standard output as one JSON object per line; progress to standard error.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_broker.hpp"
#include "tests/fakes/fake_channel_service.hpp"
#include "tests/fakes/fake_cloud.hpp"
#include "tests/fakes/test_pki.hpp"
#include "tests/support/free_port.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::fakes::CloudAnswer;
using velmora::fakes::FakeBroker;
using velmora::fakes::FakeChannelService;
using velmora::fakes::FakeCloud;
using Json = nlohmann::json;

constexpr int kPrograms = 4;
const fs::path kPositionsDirectory = "/opt/tavrilo/programs/log_positions";

std::atomic<bool> g_interrupted{false};

void on_signal(int) { g_interrupted = true; }

// Sleeps up to `d`, in short steps so that an interruption ends the run promptly.
bool pause_for(std::chrono::duration<double> d) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  while (std::chrono::steady_clock::now() < end) {
    if (g_interrupted) return false;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(100ms, end - std::chrono::steady_clock::now()));
  }
  return !g_interrupted;
}

bool run_quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// ---------------------------------------------------------------------------------------------
// Process figures from /proc.

struct Snapshot {
  std::chrono::steady_clock::time_point at;
  double cpu_seconds = 0;
  // The same for the child processes the agent has waited for ("uname", "ip", ...).
  double children_cpu_seconds = 0;
  std::uint64_t context_switches = 0;
  std::uint64_t rss_kib = 0;
  std::uint64_t rss_anon_kib = 0;
  std::uint64_t rss_file_kib = 0;
  std::uint64_t private_kib = 0;
  int threads = 0;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The number after "Name:" on the line that starts with it ("VmRSS:   1234 kB").
std::uint64_t field(const std::string& text, const std::string& name) {
  const std::string key = name + ":";
  std::size_t at = text.rfind(key, 0) == 0 ? 0 : text.find("\n" + key);
  if (at == std::string::npos) return 0;
  if (at != 0) ++at;
  return std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

std::optional<Snapshot> snapshot(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  Snapshot s;
  s.at = std::chrono::steady_clock::now();
  const std::string stat = slurp(proc / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string v;
  // Fields 14 to 17: utime, stime, cutime, cstime.
  std::uint64_t times[4] = {};
  for (int i = 3; i <= 17 && rest >> v; ++i) {
    if (i >= 14) times[i - 14] = std::stoull(v);
  }
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  s.cpu_seconds = static_cast<double>(times[0] + times[1]) / ticks;
  s.children_cpu_seconds = static_cast<double>(times[2] + times[3]) / ticks;
  const std::string status = slurp(proc / "status");
  s.rss_kib = field(status, "VmRSS");
  s.rss_anon_kib = field(status, "RssAnon");
  s.rss_file_kib = field(status, "RssFile");
  const std::string rollup = slurp(proc / "smaps_rollup");
  s.private_kib = field(rollup, "Private_Clean") + field(rollup, "Private_Dirty");
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    const std::string ts = slurp(task.path() / "status");
    s.context_switches += field(ts, "voluntary_ctxt_switches") + field(ts, "nonvoluntary_ctxt_switches");
    ++s.threads;
  }
  if (s.threads == 0) return std::nullopt;
  return s;
}

// ---------------------------------------------------------------------------------------------
// The stand-ins shared by every agent of a run.

struct StandIns {
  FakeBroker broker;
  FakeChannelService channels{FakeChannelService::Options{.tls = true}};
};

// One agent: its own fake cloud (so each can answer for its state), working directory,
// containers and process.
class Agent {
 public:
  Agent(std::string state, int cpus, StandIns& stand_ins, fs::path binary, double scale, double line_period)
      : state_(std::move(state)), cpus_(cpus), stand_ins_(stand_ins), binary_(std::move(binary)), scale_(scale) {
    static int counter = 0;
    id_ = "perf-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    dir_ = fs::temp_directory_path() / ("tavrilo-" + id_);
    fs::create_directories(dir_ / "config");
    // Each agent runs its own copy of the binary: agents started from one file would share its
    // resident pages, which would then count as private to none of them, while on a device the
    // agent is the only process that maps it.
    fs::copy_file(binary_, dir_ / binary_.filename());
    binary_ = dir_ / binary_.filename();
    std::ofstream(dir_ / "config/default.yml")
        << "agent_id: " << id_ << "\nagent_secret: perf-secret\nhttp_port: " << velmora::testing::free_tcp_port()
        << "\n";
    if (state_ == "programs") {
      for (int i = 1; i <= kPrograms; ++i) programs_.push_back(id_ + "-p" + std::to_string(i));
      start_containers(line_period * scale);
    }
    answer_cloud();
  }
  ~Agent() {
    stop();
    for (const auto& p : programs_) {
      run_quiet("docker rm -f " + p);
      std::error_code ec;
      fs::remove(kPositionsDirectory / p, ec);
      fs::remove(kPositionsDirectory / (p + ".json"), ec);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::string& state() const { return state_; }
  std::string cpus_label() const { return cpus_ == 0 ? "all" : std::to_string(cpus_); }
  pid_t pid() const { return pid_; }
  const fs::path& dir() const { return dir_; }

  void start() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    auto set = [&](const std::string& name, const std::string& value) {
      std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
      env.push_back(name + "=" + value);
    };
    set("TAVRILO_CLOUD_API_BASE", cloud_.base_url());
    set("TAVRILO_COMMAND_GATEWAY_BASE", stand_ins_.broker.consumer_base());
    set("TAVRILO_BROKER_CONSUMER_BASE", stand_ins_.broker.consumer_base());
    set("TAVRILO_BROKER_PRODUCER_BASE", stand_ins_.broker.producer_base());
    set("SSL_CERT_FILE", velmora::fakes::test_pki().ca_cert.string());
    if (scale_ != 1.0) set("TAVRILO_TIME_SCALE", std::to_string(scale_));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = binary_.string();
    std::string start = "start";
    char* argv[] = {bin.data(), start.data(), nullptr};
    const std::string dir = dir_.string();
    const std::string log = (dir_ / "agent.log").string();
    cpu_set_t set_of_cpus;
    CPU_ZERO(&set_of_cpus);
    for (int c = 0; c < cpus_; ++c) CPU_SET(c, &set_of_cpus);

    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      if (cpus_ > 0) ::sched_setaffinity(0, sizeof set_of_cpus, &set_of_cpus);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Whether the agent has reached its state: online agents hold the command link, and with
  // programs every program channel is open and has carried a line.
  bool settled() const {
    if (state_ == "autonomous") return cloud_.requests_to("POST", "/agent/authenticate").size() >= 2;
    if (stand_ins_.broker.consumers(cc_topic()).empty()) return false;
    for (const auto& p : programs_) {
      if (stand_ins_.channels.texts(channel_path(p)).empty()) return false;
    }
    return true;
  }

  // Keeps the stand-ins' records from growing over a long run.
  void forget_requests() { cloud_.clear_requests(); }

 private:
  std::string cc_topic() const { return "cc-" + id_; }
  std::string channel_path(const std::string& program) const { return "/channels/" + program; }

  void start_containers(double period_seconds) {
    const auto micros = static_cast<long long>(period_seconds * 1e6);
    for (const auto& p : programs_) {
      run_quiet("docker rm -f " + p);
      const std::string cmd = "docker run -d --name " + p +
                              " tavrilo-test/busybox:latest sh -c 'i=0; while :; do i=$((i+1)); "
                              "echo \"line $i of a program that keeps talking\"; usleep " +
                              std::to_string(micros) + "; done'";
      if (!run_quiet(cmd)) throw std::runtime_error("could not start container " + p);
    }
  }

  void answer_cloud() {
    if (state_ == "autonomous") {
      cloud_.set_answer("POST", "/agent/authenticate", CloudAnswer::json(R"({"message":"unknown agent"})", 401));
      return;
    }
    const Json login = {
        {"commandAndControlChannel", {{"channel", cc_topic()}, {"token", "cc-token"}}},
        {"strelonTunnel", {{"consumerToken", "strelon-consumer"}, {"producerToken", "strelon-producer"}}},
        {"terminalTunnel", {{"requestsToken", "terminal-requests"}, {"responsesToken", "terminal-responses"}}}};
    cloud_.set_answer("POST", "/agent/authenticate", CloudAnswer::json(login.dump()));
    Json programs = Json::array();
    Json grants = Json::array();
    for (const auto& p : programs_) {
      programs.push_back({{"id", p}, {"name", "program " + p}, {"hardRealtime", false}});
      grants.push_back({{"url", stand_ins_.channels.url(channel_path(p))},
                        {"channelName", "program-log-channel-" + p},
                        {"channelType", {{"type", "program-log-channel"}, {"programId", p}}}});
    }
    cloud_.set_answer("GET", "/agent/authenticated/programs", CloudAnswer::json(Json{{"programs", programs}}.dump()));
    cloud_.set_answer("GET", "/agent/authenticated/web-socket-channels", CloudAnswer::json(grants.dump()));
    cloud_.set_answer("POST", "/agent/authenticated/programs/report-status", CloudAnswer::json("{}"));
    cloud_.set_answer("POST", "/agent/authenticated/local-state", CloudAnswer::json("{}"));
    // No cloud link: the agent leaves the machine's WireGuard alone.
    cloud_.set_answer("GET", "/agent/authenticated/cloud-link/config", CloudAnswer::json("{}", 404));
  }

  std::string state_;
  int cpus_ = 0;
  StandIns& stand_ins_;
  fs::path binary_;
  double scale_ = 1.0;
  std::string id_;
  fs::path dir_;
  std::vector<std::string> programs_;
  FakeCloud cloud_;
  pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------------------------

struct Options {
  std::string mode;
  fs::path agent;
  double window = 60;
  int windows = 3;
  double warmup = 30;
  std::vector<int> cpus{0};
  double scale = 0.05;
  double life_minutes = 60;
  double warmup_minutes = 5;
  int samples = 12;
  double line_period = 1.0;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "agent_idle: " << why << "\n"
            << "usage: agent_idle idle --agent PATH [--window S] [--windows N] [--warmup S] [--cpus all,2]\n"
            << "       agent_idle soak --agent PATH [--scale F] [--life-minutes M] [--warmup-minutes M]"
               " [--samples N] [--line-period S]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  if (argc < 2) usage("no mode");
  Options o;
  o.mode = argv[1];
  if (o.mode != "idle" && o.mode != "soak") usage("unknown mode " + o.mode);
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) usage("no value for " + name);
    const std::string value = argv[i + 1];
    if (name == "--agent") {
      o.agent = fs::absolute(value);
    } else if (name == "--window") {
      o.window = std::stod(value);
    } else if (name == "--windows") {
      o.windows = std::stoi(value);
    } else if (name == "--warmup") {
      o.warmup = std::stod(value);
    } else if (name == "--cpus") {
      o.cpus.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) o.cpus.push_back(item == "all" ? 0 : std::stoi(item));
    } else if (name == "--scale") {
      o.scale = std::stod(value);
    } else if (name == "--life-minutes") {
      o.life_minutes = std::stod(value);
    } else if (name == "--warmup-minutes") {
      o.warmup_minutes = std::stod(value);
    } else if (name == "--samples") {
      o.samples = std::max(2, std::stoi(value));
    } else if (name == "--line-period") {
      o.line_period = std::stod(value);
    } else {
      usage("unknown option " + name);
    }
  }
  if (o.agent.empty() || !fs::exists(o.agent)) usage("no agent binary (--agent)");
  return o;
}

// A tracer of one process's flushes to disk, started at once and read once stopped.
class FlushTracer {
 public:
  FlushTracer(pid_t pid, fs::path output) : output_(std::move(output)) {
    const std::string target = std::to_string(pid);
    const std::string out = output_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // -f: every thread (the flushes run on the blocking pool's); -y: the path of each
      // descriptor.
      ::execlp("strace", "strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync", "-o", out.c_str(), "-p",
               target.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~FlushTracer() { (void)stop(); }
  FlushTracer(const FlushTracer&) = delete;
  FlushTracer& operator=(const FlushTracer&) = delete;

  // Detaches from the process; false when strace could not run.
  bool stop() {
    if (pid_ <= 0) return ok_;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Interrupted, strace ends with the signal's status; 127 is a failed exec.
    ok_ = !(WIFEXITED(status) && WEXITSTATUS(status) == 127) && fs::exists(output_);
    return ok_;
  }

  // Calls on descriptors of files in `dir` or of `dir` itself.
  long count_under(const fs::path& dir) const {
    std::ifstream in(output_);
    const std::string file_in_dir = "<" + dir.string() + "/";
    const std::string the_dir = "<" + dir.string() + ">";
    long n = 0;
    for (std::string line; std::getline(in, line);) {
      // A call cut in two by another thread's shows as "fsync(fd<path> <unfinished ...>" and
      // "<... fsync resumed>": only the first half names the call with its parenthesis.
      const bool call = line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos;
      if (call && (line.find(file_in_dir) != std::string::npos || line.find(the_dir) != std::string::npos)) ++n;
    }
    return n;
  }

 private:
  fs::path output_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

bool wait_settled(const std::vector<std::unique_ptr<Agent>>& agents, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool all = true;
    for (const auto& a : agents) {
      if (!a->alive()) {
        std::cerr << "agent_idle: the agent in state " << a->state() << " ended; its log: " << a->dir() / "agent.log"
                  << "\n";
        return false;
      }
      all = all && a->settled();
    }
    if (all) return true;
    if (std::chrono::steady_clock::now() > end || !pause_for(200ms)) return false;
  }
}

int run_idle(const Options& o) {
  StandIns stand_ins;
  std::vector<std::unique_ptr<Agent>> agents;
  for (int cpus : o.cpus) {
    for (const char* state : {"autonomous", "online", "programs"}) {
      agents.push_back(std::make_unique<Agent>(state, cpus, stand_ins, o.agent, 1.0, o.line_period));
    }
  }
  for (auto& a : agents) a->start();
  std::cerr << "agent_idle: " << agents.size() << " agents started, waiting for them to settle\n";
  if (!wait_settled(agents, 120s)) {
    std::cerr << "agent_idle: the agents did not reach their states\n";
    return 1;
  }
  std::cerr << "agent_idle: settled; warming up for " << o.warmup << " s\n";
  if (!pause_for(std::chrono::duration<double>(o.warmup))) return 1;

  std::map<Agent*, std::vector<Snapshot>> marks;
  for (auto& a : agents) marks[a.get()].push_back(*snapshot(a->pid()));
  for (int w = 0; w < o.windows; ++w) {
    std::cerr << "agent_idle: window " << (w + 1) << " of " << o.windows << " (" << o.window << " s)\n";
    if (!pause_for(std::chrono::duration<double>(o.window))) return 1;
    for (auto& a : agents) {
      auto s = snapshot(a->pid());
      if (!s || !a->alive()) {
        std::cerr << "agent_idle: the agent in state " << a->state() << " ended during the window\n";
        return 1;
      }
      marks[a.get()].push_back(*s);
      a->forget_requests();
    }
  }
  // Flushes of the position files, per program and minute.
  std::map<Agent*, Json> flushes;
  {
    std::map<Agent*, std::unique_ptr<FlushTracer>> tracers;
    const auto traced_from = std::chrono::steady_clock::now();
    for (auto& a : agents) {
      if (a->state() != "programs") continue;
      tracers[a.get()] = std::make_unique<FlushTracer>(a->pid(), a->dir() / "fsync.strace");
    }
    if (!tracers.empty()) {
      std::cerr << "agent_idle: counting the position files' flushes to disk for " << o.window << " s\n";
      if (!pause_for(std::chrono::duration<double>(o.window))) return 1;
    }
    const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - traced_from).count() / 60;
    for (auto& [agent, tracer] : tracers) {
      if (!tracer->stop()) {
        std::cerr << "agent_idle: strace could not watch the agent in state " << agent->state() << "\n";
        flushes[agent] = nullptr;
        continue;
      }
      flushes[agent] = static_cast<double>(tracer->count_under(kPositionsDirectory)) / kPrograms / minutes;
    }
  }
  for (auto& a : agents) {
    const auto& m = marks[a.get()];
    Json cpu = Json::array(), children_cpu = Json::array(), switches = Json::array();
    for (std::size_t i = 1; i < m.size(); ++i) {
      const double seconds = std::chrono::duration<double>(m[i].at - m[i - 1].at).count();
      cpu.push_back(100.0 * (m[i].cpu_seconds - m[i - 1].cpu_seconds) / seconds);
      children_cpu.push_back(100.0 * (m[i].children_cpu_seconds - m[i - 1].children_cpu_seconds) / seconds);
      switches.push_back(static_cast<double>(m[i].context_switches - m[i - 1].context_switches) / seconds);
    }
    const Snapshot& last = m.back();
    Json line = {{"kind", "idle"},
                 {"state", a->state()},
                 {"cpus", a->cpus_label()},
                 {"window_s", o.window},
                 {"cpu_pct", cpu},
                 {"children_cpu_pct", children_cpu},
                 {"ctx_per_s", switches},
                 {"rss_kib", last.rss_kib},
                 {"rss_anon_kib", last.rss_anon_kib},
                 {"rss_file_kib", last.rss_file_kib},
                 {"private_kib", last.private_kib},
                 {"threads", last.threads}};
    if (flushes.contains(a.get())) line["position_fsyncs_per_program_minute"] = flushes[a.get()];
    std::cout << line.dump() << std::endl;
  }
  return 0;
}

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

int run_soak(const Options& o) {
  StandIns stand_ins;
  std::vector<std::unique_ptr<Agent>> agents;
  agents.push_back(std::make_unique<Agent>("programs", 0, stand_ins, o.agent, o.scale, o.line_period));
  Agent& agent = *agents.front();
  agent.start();
  const auto started = std::chrono::steady_clock::now();
  if (!wait_settled(agents, 120s)) {
    std::cerr << "agent_idle: the agent did not come online\n";
    return 1;
  }
  // Real seconds per minute of the agent's life.
  const double real_per_life_minute = 60.0 * o.scale;
  auto life_minutes_now = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / real_per_life_minute;
  };
  std::cerr << "agent_idle: soak at scale " << o.scale << ": " << o.life_minutes << " minutes of the agent's life in "
            << o.life_minutes * real_per_life_minute / 60 << " real minutes\n";
  if (!pause_for(std::chrono::duration<double>((o.warmup_minutes - life_minutes_now()) * real_per_life_minute))) {
    return 1;
  }
  std::vector<double> at, rss, priv, anon;
  const double step = (o.life_minutes - o.warmup_minutes) / (o.samples - 1);
  for (int i = 0; i < o.samples; ++i) {
    const double due = o.warmup_minutes + step * i;
    if (!pause_for(std::chrono::duration<double>((due - life_minutes_now()) * real_per_life_minute))) return 1;
    auto s = snapshot(agent.pid());
    if (!s || !agent.alive()) {
      std::cerr << "agent_idle: the agent ended during the soak; its log: " << agent.dir() / "agent.log"
                << "\n";
      return 1;
    }
    at.push_back(life_minutes_now());
    rss.push_back(static_cast<double>(s->rss_kib));
    priv.push_back(static_cast<double>(s->private_kib));
    anon.push_back(static_cast<double>(s->rss_anon_kib));
    std::cerr << "agent_idle: life minute " << static_cast<int>(at.back()) << ": resident " << s->rss_kib
              << " KiB (anonymous " << s->rss_anon_kib << "), private " << s->private_kib << " KiB, threads "
              << s->threads << "\n";
    agent.forget_requests();
  }
  std::cout << Json{{"kind", "soak"},
                    {"scale", o.scale},
                    {"life_minutes", o.life_minutes},
                    {"warmup_minutes", o.warmup_minutes},
                    {"rss_start_kib", rss.front()},
                    {"rss_end_kib", rss.back()},
                    {"private_start_kib", priv.front()},
                    {"private_end_kib", priv.back()},
                    {"rss_anon_start_kib", anon.front()},
                    {"rss_anon_end_kib", anon.back()},
                    {"rss_slope_kib_per_hour", slope(at, rss) * 60},
                    {"private_slope_kib_per_hour", slope(at, priv) * 60},
                    {"rss_anon_slope_kib_per_hour", slope(at, anon) * 60}}
                   .dump()
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  (void)velmora::fakes::test_pki();
  try {
    return o.mode == "idle" ? run_idle(o) : run_soak(o);
  } catch (const std::exception& e) {
    std::cerr << "agent_idle: " << e.what() << "\n";
    return 1;
  }
}
