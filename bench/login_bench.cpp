// The local work of one login: device facts, machine fingerprint and the request body (with a
// kernel configuration of realistic size). The HTTPS exchange itself is not measured.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "parts/api/agent_api.hpp"
#include "parts/config.hpp"
#include "parts/system_info.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora::parts;

// A working directory with a configuration file (with a Noise key pair) and a kernel
// configuration of about 250 KB for the running kernel's release.
struct Fixture {
  fs::path dir;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "tavrilo-login-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::ofstream(dir / "default.yml") << "agent_id: agent-7\nagent_secret: s3cret\n"
                                       << "noise_private_key: \"" << std::string(64, 'a') << "\"\n"
                                       << "noise_public_key: \"" << std::string(64, 'b') << "\"\n";
    auto info = system_info::get_uname_info();
    std::string release = info ? info->release : std::string("unknown");
    while (!release.empty() && std::isspace(static_cast<unsigned char>(release.back()))) release.pop_back();
    fs::create_directories(dir / "boot");
    std::ofstream kernel(dir / "boot" / ("config-" + release));
    // Lines as in a real kernel configuration.
    for (int i = 0; kernel.tellp() < 250'000; ++i) {
      kernel << "CONFIG_OPTION_" << i << "=y\n# CONFIG_OTHER_" << i << " is not set\n";
    }
    system_info::SystemPaths paths;  // the real /proc and machine-id files
    paths.boot_dir = dir / "boot";
    system_info::set_paths_for_tests(paths);
    spdlog::set_level(spdlog::level::info);
  }
  ~Fixture() {
    system_info::reset_paths_for_tests();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Operating system and fingerprint only: file reads and one HMAC.
void BM_DeviceFacts(benchmark::State& state) {
  Fixture fx;
  for (auto _ : state) {
    benchmark::DoNotOptimize(api::get_operating_system_name());
    benchmark::DoNotOptimize(api::get_machine_id());
  }
}
BENCHMARK(BM_DeviceFacts)->Unit(benchmark::kMicrosecond);

// Everything a login does before sending: configuration load, facts (two "uname" children),
// kernel configuration, Noise key look-up and the JSON body.
void BM_LoginBody(benchmark::State& state) {
  Fixture fx;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const config::AgentConfig config(fx.dir / "default.yml");
    const std::string body = api::build_login_body(config).value();
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LoginBody)->Unit(benchmark::kMicrosecond);

// The two "uname" children alone.
void BM_Uname(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(system_info::get_uname_info());
}
BENCHMARK(BM_Uname)->Unit(benchmark::kMicrosecond);

// Reading and checking the kernel configuration alone.
void BM_KernelConfig(benchmark::State& state) {
  Fixture fx;
  const auto info = system_info::get_uname_info();
  for (auto _ : state) benchmark::DoNotOptimize(system_info::get_kernel_config(info->release));
}
BENCHMARK(BM_KernelConfig)->Unit(benchmark::kMicrosecond);

}  // namespace
