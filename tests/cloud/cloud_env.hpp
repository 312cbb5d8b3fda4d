// A test fixture with the fake cloud over real TLS, a configuration file in a temporary working
// directory, and the system facts read from fixture files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "parts/config.hpp"
#include "parts/settings.hpp"
#include "parts/system_info.hpp"
#include "parts/terminal_identity.hpp"
#include "platform/blocking.hpp"
#include "platform/timing.hpp"
#include "tests/cloud/cloud_support.hpp"
#include "tests/fakes/fake_cloud.hpp"
#include "tests/fakes/test_pki.hpp"

namespace velmora::cloud_test {

inline const std::string NOISE_PUBLIC = std::string(64, 'b');
// Every kind of character the body must escape, and some it must not.
inline const std::string KERNEL_CONFIG =
    "CONFIG_X=y\n# \"quoted\" back\\slash\ttab\r\x01\x08\x0c\x1f\x7f caf\xC3\xA9 \xE2\x82\xAC /path\n";

class CloudEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)fakes::test_pki();  // trusts the test CA through SSL_CERT_FILE
    cloud_.emplace();
    use_base(cloud_->base_url());

    write_file(dir_ / "config/default.yml", "agent_id: agent-7\nagent_secret: s3cret\nnoise_private_key: \"" +
                                                std::string(64, 'a') + "\"\nnoise_public_key: \"" + NOISE_PUBLIC +
                                                "\"\n");
    cwd_.emplace(dir_.path());

    release_ = shell_output("uname -r");
    while (!release_.empty() && (release_.back() == '\n' || release_.back() == ' ')) release_.pop_back();
    paths_.cpuinfo = data_file("cpuinfo_x86");
    paths_.dbus_machine_id = dir_ / "facts/dbus-machine-id";
    paths_.etc_machine_id = dir_ / "facts/etc-machine-id";
    paths_.ostype = dir_ / "facts/ostype";
    paths_.boot_dir = dir_ / "facts/boot";
    write_file(paths_.etc_machine_id, "0123456789abcdef0123456789abcdef\n");
    write_file(paths_.ostype, "Linux\n");
    write_file(paths_.boot_dir / ("config-" + release_), KERNEL_CONFIG);
    parts::system_info::set_paths_for_tests(paths_);
  }

  void TearDown() override {
    // Work a login left on the blocking threads still reads the facts, the identity hook and
    // the working directory undone below.
    EXPECT_TRUE(platform::wait_for_blocking_work_for_tests(std::chrono::seconds(20)))
        << "blocking work still runs as the test ends";
    parts::system_info::reset_paths_for_tests();
    parts::terminal_identity::set_generator_for_tests({});
    platform::timing::set_scale_for_tests(1.0);
    cwd_.reset();
    ::unsetenv("TAVRILO_CLOUD_API_BASE");
    parts::settings::reload_for_tests();
  }

  static void use_base(const std::string& base) {
    ::setenv("TAVRILO_CLOUD_API_BASE", base.c_str(), 1);
    parts::settings::reload_for_tests();
  }

  // A base address where nothing listens.
  static void use_closed_port() { use_base("https://127.0.0.1:1"); }

  fakes::FakeCloud& cloud() { return *cloud_; }

  TempDir dir_;
  std::optional<ScopedCwd> cwd_;
  std::optional<fakes::FakeCloud> cloud_;
  parts::system_info::SystemPaths paths_;
  std::string release_;
};

// Headers as "Name: value" lines, without those the HTTP client adds itself.
inline std::vector<std::string> sent_headers(const fakes::RecordedRequest& r) {
  std::vector<std::string> out;
  for (const auto& h : r.headers) {
    if (h.name == "Host" || h.name == "Content-Length") continue;
    out.push_back(h.name + ": " + h.value);
  }
  return out;
}

inline const std::vector<std::string> CREDENTIAL_HEADERS = {
    "Content-Type: application/json", "Accept: application/json", "Agent-Id: agent-7", "Agent-Secret: s3cret"};

}  // namespace velmora::cloud_test
