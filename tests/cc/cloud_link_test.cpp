/*
 * Tests the WireGuard link update and the program-overview report against the fake cloud from
 * CloudEnv. The CloudLink fixture puts shell scripts named ip and sudo first on PATH. Each script
 * appends its own command line to a calls file in the test directory, so tests can check both the
 * HTTP requests the cloud saw and the exact commands run, in order. The environment variables
 * IP_LINK_STATUS and UP_FAILS steer those scripts. run_void and update drive the coroutines under
 * test on cloud_test::run before any assertion reads the results.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "parts/cc/program_state.hpp"
#include "parts/cc/wireguard.hpp"
#include "platform/encoding.hpp"
#include "platform/process.hpp"
#include "tests/cloud/cloud_env.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::parts::cc {
namespace {

using cloud_test::read_file;
using cloud_test::write_file;
using fakes::CloudAnswer;

// Adapts a callable that returns an awaitable to cloud_test::run, which takes an awaitable<int>.
// The wrapping lambda is invoked at once, and its by-reference capture of work stays valid only
// because run finishes the coroutine before run_void returns.
template <typename Work>
void run_void(Work work) {
  cloud_test::run([&]() -> boost::asio::awaitable<int> {
    co_await work();
    co_return 0;
  }());
}

// Value-initialises the tm, so every field except hour, minute and second is zero; the
// quiet-window cases below vary only those three.
std::tm at(int h, int m, int s) {
  std::tm t{};
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

TEST(WireguardQuietWindow, FiveOClockToTwoFiftyNine) {
  // Edges of the window: 04:59:59 and 05:03:00 fall outside, 05:00:00 through 05:02:59 fall
  // inside, and 17:01 is outside.
  const struct {
    std::tm t;
    bool quiet;
  } cases[] = {{at(4, 59, 59), false}, {at(5, 0, 0), true},  {at(5, 1, 30), true},
               {at(5, 2, 59), true},   {at(5, 3, 0), false}, {at(17, 1, 0), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(in_wireguard_quiet_window(c.t), c.quiet) << c.t.tm_hour << ":" << c.t.tm_min << ":" << c.t.tm_sec;
  }
}

// The cloud is the fake cloud; ip, sudo (wg-quick, sysctl) are fakes first on PATH that record
// their arguments in "calls".
class CloudLink : public cloud_test::CloudEnv {
 protected:
  // PATH is prepended, so the fake scripts shadow the system ip and sudo; the old value is kept so
  // TearDown can restore it.
  void SetUp() override {
    CloudEnv::SetUp();
    platform::timing::set_scale_for_tests(0.001);
    bin_ = dir_ / "bin";
    std::filesystem::create_directories(bin_);
    fake("ip",
         "if [ \"$1\" = --json ]; then echo '[{\"dst\":\"default\",\"gateway\":\"10.0.0.1\",\"dev\":\"eth0\"}]'; "
         "exit 0; fi\nexit ${IP_LINK_STATUS:-1}");
    // Only `sudo wg-quick up ...` can fail, because up is the script's second argument. It fails
    // when UP_FAILS is non-empty and prints the message the tests expect to find in the log; down
    // and sysctl always succeed.
    fake("sudo", "if [ \"$2\" = up ] && [ -n \"$UP_FAILS\" ]; then echo 'wg-quick: boom' >&2; exit 1; fi\nexit 0");
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    // The file is not created here; several tests assert that it still does not exist.
    conf_ = dir_ / "tavrilo0.conf";
  }
  // Clears both switches so one test's exit statuses for ip and sudo cannot leak into the next
  // test.
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("IP_LINK_STATUS");
    ::unsetenv("UP_FAILS");
    CloudEnv::TearDown();
  }
  // Each script first appends "<name> <args>" to calls and then runs body; owner_all makes it
  // executable. Because $* joins the arguments with single spaces, this yields lines such as `sudo
  // wg-quick up tavrilo0`.
  void fake(const std::string& name, const std::string& body) {
    write_file(bin_ / name, "#!/bin/sh\necho \"" + name + " $*\" >> " + (dir_ / "calls").string() + "\n" + body + "\n");
    std::filesystem::permissions(bin_ / name, std::filesystem::perms::owner_all);
  }
  std::string calls() { return read_file(dir_ / "calls"); }
  // The default of noon lies outside the quiet window, so the update proceeds.
  void update(std::tm local = at(12, 0, 0)) {
    run_void([&] {
      return get_latest_wireguard_config({.config_path = conf_.string(), .local_time = [local] { return local; }});
    });
  }

  std::filesystem::path bin_, conf_;
  std::string old_path_;
};

const std::string kConf = "[Interface]\nPrivateKey = c2VjcmV0\nAddress = 10.9.0.2/32\n";

TEST_F(CloudLink, AFullUpdateInstallsTheFileAndNotifiesOnce) {
  cloud().set_answer("POST", "/agent/authenticated/local-state", CloudAnswer::json("{}"));
  cloud().set_answer(
      "GET", "/agent/authenticated/cloud-link/config",
      CloudAnswer::json(R"({"wireguardConfigFile":")" + platform::encoding::base64_encode(kConf) + R"(","x":1})"));
  cloud().set_answer("POST", "/agent/authenticated/relays/notify-associated-relay-changes-are-completed",
                     CloudAnswer::json(""));
  ::setenv("IP_LINK_STATUS", "0", 1);
  testing::LogCapture logs;
  // With IP_LINK_STATUS at 0, `ip link show` succeeds, so the interface counts as present and is
  // brought down before the new file is written.
  update();

  EXPECT_EQ(read_file(conf_), kConf);
  struct stat st {};
  ASSERT_EQ(::stat(conf_.c_str(), &st), 0);
  // The file carries a PrivateKey line, and the expected permission bits are owner read and write
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto pushed = cloud().requests_to("POST", "/agent/authenticated/local-state");
  ASSERT_EQ(pushed.size(), 1u);
  // The route JSON from the fake ip is renamed (dst to destination, dev to device) and wrapped
  // under localRouteTable.
  EXPECT_EQ(pushed[0].body, R"({"localRouteTable":[{"destination":"default","gateway":"10.0.0.1","device":"eth0"}]})");
  EXPECT_EQ(cloud_test::sent_headers(pushed[0]), cloud_test::CREDENTIAL_HEADERS);
  EXPECT_EQ(
      cloud().requests_to("POST", "/agent/authenticated/relays/notify-associated-relay-changes-are-completed").size(),
      1u);
  // The route list comes first, for the state push; then the link check, down, up, and the
  // forwarding sysctl.
  EXPECT_EQ(calls(),
            "ip --json route list\nip link show tavrilo0\nsudo wg-quick down tavrilo0\nsudo wg-quick up tavrilo0\n"
            "sudo sysctl net.ipv4.ip_forward=1\n");
  const std::vector<std::string> expected = {
      "INFO: Initiating request to get latest Wireguard config.",
      "INFO: Informed cloud of local system state.",
      "INFO: Bringing down interface tavrilo0",
      "INFO: Wireguard interface configuration file updated successfully",
      "INFO: Bringing up interface tavrilo0",
      "INFO: Ensuring packet forwarding is enabled",
      "INFO: Kernel packet forwarding enabled",
      "INFO: Wireguard interface restarted successfully",
      "INFO: Informed cloud that the latest relay configuration requests have been met.",
  };
  // The order of the log lines shows that the file is rewritten after the interface goes down and
  // before it comes up.
  EXPECT_EQ(logs.messages(), expected);
}

// Inside the window, nothing happens: no request, no log line, and not even a calls file, since no
// fake script ran.
TEST_F(CloudLink, QuietWindowDoesNothingAtAll) {
  testing::LogCapture logs;
  update(at(5, 1, 30));
  EXPECT_TRUE(cloud().requests().empty());
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "calls"));
}

TEST_F(CloudLink, ARejectedPushStillFetchesAndA404LeavesTheInterfaceAlone) {
  // A 500 on the state push is logged but does not stop the fetch; the 404 on the config then ends
  // the update before any interface command runs.
  cloud().set_answer("POST", "/agent/authenticated/local-state", CloudAnswer{.status = 500, .body = "no"});
  cloud().set_answer("GET", "/agent/authenticated/cloud-link/config", CloudAnswer{.status = 404});
  testing::LogCapture logs;
  update();
  EXPECT_TRUE(
      logs.contains("ERROR: TVX-E10011 - Cannot notify the server of the local system state. Status code of 500."));
  EXPECT_TRUE(
      logs.contains("ERROR: TVX-E10015 - Could not make successful API request to get latest Wireguard "
                    "config.. Status code of 404."));
  EXPECT_EQ(calls(), "ip --json route list\n");
  EXPECT_FALSE(std::filesystem::exists(conf_));
}

TEST_F(CloudLink, AnUnreadableConfigAnswerEndsTheUpdate) {
  cloud().set_answer("POST", "/agent/authenticated/local-state", CloudAnswer::json("{}"));
  // The three bodies cover malformed JSON, a non-string field and a missing field.
  for (const std::string body : {"not json", R"({"wireguardConfigFile":5})", R"({"other":"x"})"}) {
    cloud().set_answer("GET", "/agent/authenticated/cloud-link/config", CloudAnswer::json(body));
    // A fresh capture for each body means each check sees only that run's messages.
    testing::LogCapture logs;
    update();
    bool logged = false;
    for (const auto& m : logs.messages())
      logged = logged || m.starts_with(
                             "ERROR: TVX-E10015 - Could not make successful API request to get latest "
                             "Wireguard config.. Error: ");
    EXPECT_TRUE(logged) << body;
    EXPECT_FALSE(std::filesystem::exists(conf_)) << body;
  }
}

// IP_LINK_STATUS is unset, so `ip link show` fails and no down is issued. UP_FAILS makes up fail,
// yet the file is still written and the completion notice is never sent.
TEST_F(CloudLink, AMissingInterfaceIsBroughtUpAndAFailedUpSkipsTheNotification) {
  cloud().set_answer("POST", "/agent/authenticated/local-state", CloudAnswer::json("{}"));
  cloud().set_answer(
      "GET", "/agent/authenticated/cloud-link/config",
      CloudAnswer::json(R"({"wireguardConfigFile":")" + platform::encoding::base64_encode(kConf) + R"("})"));
  ::setenv("UP_FAILS", "1", 1);
  testing::LogCapture logs;
  update();
  EXPECT_TRUE(logs.contains("INFO: Could not find interface tavrilo0 to bring down."));
  EXPECT_TRUE(logs.contains("ERROR: TVX-E10013 - Could not bring up the Wireguard interface.. wg-quick: boom"));
  EXPECT_TRUE(logs.contains("ERROR: Could not restart the local Wireguard interface"));
  EXPECT_EQ(read_file(conf_), kConf);
  EXPECT_TRUE(
      cloud().requests_to("POST", "/agent/authenticated/relays/notify-associated-relay-changes-are-completed").empty());
}

TEST_F(CloudLink, UndecodableConfigLeavesTheFileAndStillBringsTheInterfaceUp) {
  // Pre-existing content shows that a failed decode leaves the file untouched.
  write_file(conf_, "old");
  testing::LogCapture logs;
  bool ok = true;
  run_void([&]() -> boost::asio::awaitable<void> {
    // Calls update_wireguard_config directly with a string the decoder rejects; no cloud request
    // is involved.
    ok = co_await update_wireguard_config("bm90IGNhbm9uaWNhbA=", conf_.string());
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(read_file(conf_), "old");
  EXPECT_TRUE(logs.contains("ERROR: Could not update local Wireguard interface configuration file"));
  // Even after the failure, the interface is brought up again on the file that is already there.
  EXPECT_NE(calls().find("sudo wg-quick up tavrilo0\n"), std::string::npos);
}

// The configuration file is the device's way back to the cloud. A write that cannot be
// completed (a full file system: no room for the new content, or not even for a new file)
// leaves the old file byte for byte, private, with nothing beside it, and the interface is not
// brought up on it.
TEST_F(CloudLink, AFailedWriteKeepsTheOldConfigurationAndLeavesTheInterfaceDown) {
  // The peer lines make the old content distinct from kConf and from the new content.
  const std::string old_conf =
      kConf + "PublicKey = b2xkIHBlZXI=\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 10.9.0.0/24\n";
  // Grown below to at least 9000 bytes, so writing it needs room the filled file system should not
  // have.
  std::string new_conf = "[Interface]\nPrivateKey = bmV3\n";
  while (new_conf.size() < 9000) new_conf += "[Peer]\nPublicKey = cGVlcg==\nAllowedIPs = 10.9.0.0/24\n";
  const std::filesystem::path wg = dir_ / "wg";
  const std::filesystem::path conf = wg / "tavrilo0.conf";
  const struct {
    const char* what;
    bool no_inode_left;
  } cases[] = {{"no room for the new content", false}, {"no room for a new file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(wg);
    // Needs permission to mount. Each case gets a fresh 256 KiB tmpfs with 64 inodes, which is
    // unmounted at the end; the directory itself stays and is reused.
    ASSERT_EQ(std::system(("mount -t tmpfs -o size=256k,nr_inodes=64 tmpfs '" + wg.string() + "'").c_str()), 0);
    // The old file is written before filling, so it already exists with mode 0600.
    write_file(conf, old_conf);
    ::chmod(conf.c_str(), 0600);
    // Fill the file system: its blocks, and with it every inode.
    for (int i = 0;; ++i) {
      // The loop stops at the first 64 KiB chunk whose flush fails; that partly written file
      // stays, so the blocks remain exhausted.
      std::ofstream filler(wg / ("fill" + std::to_string(i)), std::ios::binary);
      filler << std::string(64 * 1024, 'f');
      filler.flush();
      if (!filler) break;
    }
    // Runs only in the inode case and creates empty files until open fails.
    for (int i = 0; c.no_inode_left; ++i) {
      const int fd = ::open((wg / ("inode" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) break;
      ::close(fd);
    }
    // If the listing taken after the call has the same count, the update left no temporary or
    // partial file beside the config.
    std::vector<std::string> before;
    for (const auto& e : std::filesystem::directory_iterator(wg)) before.push_back(e.path().filename().string());
    // Removing calls means only the commands from this call are compared.
    std::filesystem::remove(dir_ / "calls");
    ::setenv("IP_LINK_STATUS", "0", 1);

    testing::LogCapture logs;
    bool ok = true;
    run_void([&]() -> boost::asio::awaitable<void> {
      ok = co_await update_wireguard_config(platform::encoding::base64_encode(new_conf), conf.string());
    });

    EXPECT_FALSE(ok);
    EXPECT_EQ(read_file(conf), old_conf);
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> after;
    for (const auto& e : std::filesystem::directory_iterator(wg)) after.push_back(e.path().filename().string());
    EXPECT_EQ(after.size(), before.size());
    // down and sysctl run, but up does not.
    EXPECT_EQ(calls(), "ip link show tavrilo0\nsudo wg-quick down tavrilo0\nsudo sysctl net.ipv4.ip_forward=1\n");
    bool logged = false;
    for (const auto& m : logs.messages())
      logged |= m.starts_with("ERROR: Could not update local Wireguard interface configuration file: ");
    EXPECT_TRUE(logged) << ::testing::PrintToString(logs.messages());
    EXPECT_TRUE(logs.contains("ERROR: Could not restart the local Wireguard interface"));
    ASSERT_EQ(std::system(("umount '" + wg.string() + "'").c_str()), 0);
  }
}

TEST(ProgramOverview, ReportsEveryDeviceProgramInListOrder) {
  // The programs are listed out of id order on purpose.
  const std::vector<api::DeviceProgram> programs = {
      {.id = "p-2", .name = "Second"}, {.id = "p-1", .name = "First"}, {.id = "p-3", .name = "Third"}};
  // Containers are keyed by program id; "stranger" matches no listed program.
  const std::map<std::string, deploy::ProgramStatus> containers = {
      {"p-1", {.name = "p-1", .state = "exited", .created = 1718000001}},
      {"p-3", {.name = "p-3", .state = "running", .created = std::nullopt}},
      {"stranger", {.name = "stranger", .state = "running", .created = 5}},
  };
  // The output follows the program list, not the map order. p-2 has no container, so it reports
  // not-deployed with a null createdAt; a nullopt created also maps to null; stranger is left out.
  EXPECT_EQ(program_state::build_program_overview(programs, containers),
            R"({"programs":[{"id":"p-2","name":"Second","state":"not-deployed","createdAt":null},)"
            R"({"id":"p-1","name":"First","state":"exited","createdAt":1718000001},)"
            R"({"id":"p-3","name":"Third","state":"running","createdAt":null}]})");
}

class ProgramOverviewReport : public cloud_test::CloudEnv {};

TEST_F(ProgramOverviewReport, SendsWithCredentialsAndLogsARejection) {
  // Needs a running Docker engine and skips otherwise.
  auto engine = platform::run_command("docker", {"info", "--format", "{{.ServerVersion}}"});
  if (!engine || !engine->success()) GTEST_SKIP() << "no Docker engine (scripts/start-services.sh starts one)";

  // Lists one program that no container matches.
  cloud().set_answer(
      "GET", "/agent/authenticated/programs",
      CloudAnswer::json(R"({"programs":[{"id":"no-such-program-xyz","name":"N","hardRealtime":false}]})"));
  cloud().push_answer("POST", "/agent/authenticated/programs/report-status",
                      CloudAnswer{.status = 500, .body = "down"});
  testing::LogCapture logs;
  run_void([] { return handle_request_program_overview_message(); });
  const auto sent = cloud().requests_to("POST", "/agent/authenticated/programs/report-status");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"programs":[{"id":"no-such-program-xyz","name":"N","state":"not-deployed","createdAt":null}]})");
  EXPECT_EQ(cloud_test::sent_headers(sent[0]), cloud_test::CREDENTIAL_HEADERS);
  // The logged error ends with the response body.
  EXPECT_TRUE(logs.contains("ERROR: TVX-E10011 - Cannot notify the server of the local system state.. down"));

  // An empty program list sends no report.
  cloud().set_answer("GET", "/agent/authenticated/programs", CloudAnswer::json(R"({"programs":[]})"));
  // Clearing the requests means the emptiness check sees only the second run.
  cloud().clear_requests();
  run_void([] { return handle_request_program_overview_message(); });
  EXPECT_TRUE(cloud().requests_to("POST", "/agent/authenticated/programs/report-status").empty());

  // A failed program fetch is logged, and the local program state is not checked.
  cloud().set_answer("GET", "/agent/authenticated/programs", CloudAnswer{.status = 500});
  run_void([] { return handle_request_program_overview_message(); });
  EXPECT_TRUE(logs.contains("ERROR: Could not get remote state, so didn't check local program state."));
}

}  // namespace
}  // namespace velmora::parts::cc
