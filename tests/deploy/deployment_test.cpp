// Deployments end to end: the real Docker engine with a local registry, the fake cloud for the
// device programs, build-log lines and build status (and for the bundle download), a fake
// channel service for the deployment marker, and scaled pauses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel_manager/manager.hpp"
#include "parts/config.hpp"
#include "parts/deploy/container.hpp"
#include "parts/deploy/service.hpp"
#include "parts/program_id.hpp"
#include "platform/change_notice.hpp"
#include "platform/docker_engine.hpp"
#include "platform/encoding.hpp"
#include "platform/interval.hpp"
#include "platform/select.hpp"
#include "platform/timing.hpp"
#include "tests/cloud/cloud_env.hpp"
#include "tests/docker/real_engine.hpp"
#include "tests/fakes/fake_channel_service.hpp"
#include "tests/fakes/fake_engine.hpp"
#include "tests/support/local_registry.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_tag.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace velmora::parts::deploy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cloud_test::read_file;
using cloud_test::write_file;
using nlohmann::json;
using velmora::testing::LogCapture;
using velmora::testing::shell;

// Paths the fake cloud answers: build-log lines go to ADD_LOG, final statuses to the two
// set-status paths, and the device's program list comes from PROGRAMS.
constexpr const char* ADD_LOG = "/agent/authenticated/builds/add-log";
constexpr const char* COMPLETED = "/agent/authenticated/builds/set-status/completed";
constexpr const char* FAILED = "/agent/authenticated/builds/set-status/failed";
constexpr const char* PROGRAMS = "/agent/authenticated/programs";
// Skip message for DeployTest cases when the privileged probe in SetUpTestSuite failed; the checks
// placed before the skip still run.
constexpr const char* NO_PRIVILEGED_START =
    "creation checked; this engine cannot start privileged containers, so the start and what follows are covered "
    "by ContainerStartTest against the fake engine";
// Registry credential placed in the manifests; tests scan every captured log line and expect it
// never to appear.
constexpr const char* SECRET_TOKEN = "registry-token-never-logged";

// Channel grants as told by the test; nothing stands for a failed grant request.
struct ScriptedGrants : channel_manager::ChannelApiProvider {
  // Starts as an empty list of grants; tests assign their own list, or reset() it to nullopt to
  // stand for a failed request.
  std::optional<std::vector<channel_manager::ChannelGrant>> grants = std::vector<channel_manager::ChannelGrant>{};
  // Returns the field's value at the moment of the call, with no delay, so each test decides the
  // outcome of every grant request.
  boost::asio::awaitable<std::optional<std::vector<channel_manager::ChannelGrant>>> get_channel_grants() override {
    co_return grants;
  }
};

// One build-log line as the fake cloud received it. Defaulted equality lets whole sequences of
// lines be compared with EXPECT_EQ.
struct BuildLine {
  std::string message;
  std::string type;
  bool operator==(const BuildLine&) const = default;
};

// Printer gtest uses when a comparison fails, e.g. {info [Agent] Done.}.
std::ostream& operator<<(std::ostream& os, const BuildLine& l) {
  return os << "{" << l.type << " " << l.message << "}";
}

// Every line the agent posts carries the "[Agent] " prefix; info and error differ only in the type
// field.
BuildLine info(std::string m) { return {"[Agent] " + std::move(m), "info"}; }
BuildLine error(std::string m) { return {"[Agent] " + std::move(m), "error"}; }

// Lines that open the deployment flows; LEGACY_PULLING is the pull line of the bundle flow.
const BuildLine RECEIVED = info("Received deployment request. Agent version is 1.0.24.");
const BuildLine STOPPING = info("Stopping existing program, if required.");
const BuildLine LEGACY_PULLING =
    info("Pulling down image from Tavrilo's servers. This may take some time depending on their size.");

// Runs one deployment to its end on a loop of its own, then lets the detached marker task
// finish (until `done` holds, when given).
void run_deployment(service::DeploymentService svc, const json& data, std::shared_ptr<ScriptedGrants> grants,
                    cc::SharedProgramLogsFlag flag, const std::function<bool()>& done = {}) {
  // A private io_context gives each deployment a single-threaded loop that this function drives by
  // hand with run_for.
  boost::asio::io_context ctx;
  // The channel manager built over the grants provider is wrapped in a shared mutex, as the
  // service's deploy call takes it.
  auto manager = platform::make_shared_mutex(channel_manager::ChannelManager(std::move(grants)));
  std::atomic<bool> finished{false};
  std::exception_ptr failure;
  // The manifest is parsed here, so a manifest the test broke fails the assertion instead of the
  // deployment.
  auto read = manifest::DeploymentManifest::from_json(data);
  ASSERT_TRUE(read.ok());
  // Every argument is taken by value, so the coroutine frame owns them; references to this
  // function's locals would be read after the co_spawn call has returned.
  auto body = [](service::DeploymentService svc, manifest::DeploymentManifest m,
                 service::SharedChannelManager channel_manager,
                 cc::SharedProgramLogsFlag flag) -> boost::asio::awaitable<void> {
    co_await svc.deploy(m, std::move(channel_manager), std::move(flag));
  };
  boost::asio::co_spawn(ctx, body(std::move(svc), std::move(read).value(), manager, std::move(flag)),
                        [&](std::exception_ptr e) {
                          failure = e;
                          finished = true;
                        });
  // The loop runs in 10 ms slices for at most 120 s. It stops once the deployment has ended and,
  // when done is given, done() also holds; a loop out of work ends the wait through stopped().
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline && !ctx.stopped()) {
    ctx.run_for(10ms);
    if (finished && (!done || done())) break;
  }
  // A deployment that never ends is reported first; an exception thrown by deploy is then rethrown
  // and fails the test.
  ASSERT_TRUE(finished) << "the deployment did not end";
  if (failure) std::rethrow_exception(failure);
  // Let the marker task end its pause before the channels close.
  if (done) ctx.run_for(50ms);
  // Stopping, then destroying ctx, drops any work still queued on it, such as a marker task when
  // done was not given.
  ctx.stop();
}

// The cloud's side of a deployment: its answers, and the build's lines and statuses as the
// fake cloud got them.
class DeploymentCloud : public cloud_test::CloudEnv {
 protected:
  // Collects every ADD_LOG body in arrival order. Each must carry last_build_id_, so tests set it
  // to their manifest's buildId (b1 external, b2 legacy) before checking.
  std::vector<BuildLine> build_lines() {
    std::vector<BuildLine> out;
    for (const auto& r : cloud().requests_to("POST", ADD_LOG)) {
      const auto body = json::parse(r.body);
      EXPECT_EQ(body.at("buildId"), last_build_id_);
      out.push_back({body.at("message"), body.at("buildLogType")});
    }
    return out;
  }

  // The final statuses sent, as the last path segment ("completed", "failed").
  std::vector<std::string> statuses() {
    // Matching on the set-status prefix catches both completed and failed. For
    // ".../set-status/failed" the text after the last slash, failed, is kept.
    std::vector<std::string> out;
    for (const auto& r : cloud().requests()) {
      const std::string path = r.path();
      if (path.rfind("/agent/authenticated/builds/set-status/", 0) == 0)
        out.push_back(path.substr(path.rfind('/') + 1));
    }
    return out;
  }

  // Replaces the answer to GET programs with {id, hardRealtime} entries. Duplicate ids are kept in
  // order, which the hard-realtime test relies on.
  void set_device_programs(const std::vector<std::pair<std::string, bool>>& programs) {
    json list = json::array();
    for (const auto& [id, hard] : programs) list.push_back({{"id", id}, {"name", "n"}, {"hardRealtime", hard}});
    cloud().set_answer("GET", PROGRAMS, fakes::CloudAnswer::json(json{{"programs", list}}.dump()));
  }

  // Serves a bundle holding init.py and conf/settings.txt.
  void serve_bundle() {
    // The tree is zipped from inside itself with the system zip command, so entries are relative
    // paths such as init.py and conf/settings.txt.
    const fs::path tree = dir_ / "bundle-tree";
    write_file(tree / "init.py", "print('hi')\n");
    write_file(tree / "conf/settings.txt", "x=1\n");
    ASSERT_EQ(shell("cd '" + tree.string() + "' && zip -q -r ../app.zip ."), 0);
    // The zip's raw bytes are served with status 200 at /bundles/app.zip, the URL the legacy
    // manifests point to.
    cloud().set_answer("GET", "/bundles/app.zip", fakes::CloudAnswer{200, {}, read_file(dir_ / "app.zip")});
  }

  // Build id expected in every build-log body; tests switch it to match their manifest.
  std::string last_build_id_ = "b1";
  std::shared_ptr<ScriptedGrants> grants_ = std::make_shared<ScriptedGrants>();
  // Starts true; a successful start is expected to clear it, as ContainerStartTest checks.
  cc::SharedProgramLogsFlag flag_ = cc::make_program_logs_up_to_date();
};

class DeployTest : public DeploymentCloud {
 protected:
  // A local registry without authentication holding the test image.
  static void SetUpTestSuite() {
    ::unsetenv("DOCKER_HOST");
    // A missing or unreachable engine turns every test in the suite into a skip with this reason,
    // applied in SetUp.
    if (auto why = velmora::testing::real_engine_unavailable()) {
      skip_reason_ = *why;
      return;
    }
    // Some sandboxes refuse the capabilities of privileged containers; creation still works.
    privileged_starts_ = shell("docker run --rm --privileged " + std::string(velmora::testing::kTestImage) +
                               " true >/dev/null 2>&1") == 0;
    // One local registry serves the whole suite; if it cannot run, its reason becomes the skip
    // reason too.
    registry_.emplace(IMAGE_NAME);
    if (registry_->unavailable()) skip_reason_ = *registry_->unavailable();
  }

  static void TearDownTestSuite() { registry_.reset(); }

  void SetUp() override {
    // The skip comes before CloudEnv::SetUp, which is why TearDown returns early without calling
    // CloudEnv::TearDown.
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    CloudEnv::SetUp();
    // The engine's request time-out is scaled too: at 12 s it still covers starting a privileged
    // container on a shared, busy engine (through the runtime shim, where one is registered).
    platform::timing::set_scale_for_tests(0.1);
    // The process tag and a counter shared by every test give each test its own container name,
    // e.g. tvdeploy-<tag>-0, then -1.
    static std::atomic<int> counter{0};
    program_id_ = "tvdeploy-" + velmora::testing::process_tag() + "-" + std::to_string(counter++);
    programs_dir_ = dir_ / "programs";
    fs::create_directories(programs_dir_);
    // Standing answers without the bundle; tests that need it call serve_bundle.
    set_answers(false);
  }

  // The cloud's standing answers; with `serve`, the bundle too.
  void set_answers(bool serve) {
    // The device's program list holds only this test's program, not hard realtime.
    set_device_programs({{program_id_, false}});
    cloud().set_answer("POST", ADD_LOG, fakes::CloudAnswer::json("{}"));
    cloud().set_answer("POST", COMPLETED, fakes::CloudAnswer::json("{}"));
    cloud().set_answer("POST", FAILED, fakes::CloudAnswer::json("{}"));
    if (serve) serve_bundle();
  }

  void TearDown() override {
    if (!skip_reason_.empty()) return;
    // Removes the test's container whether or not a deployment created one; any error is silenced.
    shell("docker rm -f " + program_id_ + " >/dev/null 2>&1");
    CloudEnv::TearDown();
  }

  static std::string registry() { return registry_->host(); }
  static std::string reference() { return registry_->reference(); }

  // imageName, repositoryPath and imageTag differ from imageReference. The external test expects
  // the container's image to be reference(), so the pull follows imageReference.
  json external_manifest() const {
    return {{"deploymentType", "external-container-image"},
            {"deviceName", "Edge Box 7"},
            {"buildId", "b1"},
            {"program",
             {{"id", program_id_},
              {"name", "Thermostat"},
              {"imageName", "ignored"},
              {"environmentVariables", {{"GREETING", "hello"}, {"MODE", "a=b"}}}}},
            {"imageSource",
             {{"provider", "custom"},
              {"registryHost", registry()},
              {"repositoryPath", "other/path"},
              {"imageTag", "9"},
              {"imageReference", reference()},
              {"credentials", {{"username", "robot"}, {"accessToken", SECRET_TOKEN}}}}},
            {"accessibility",
             {{"isVisibleOnDeviceAppScreen", true},
              {"deviceScreenAppUrl", "http://device:8080/"},
              {"appIcon", "icon.png"}}}};
  }

  // The bundle flow takes the registry block, the bundle URL served by the fake cloud, and
  // imageName. The created container's image is expected to be reference().
  json legacy_manifest() {
    return {{"deviceName", "Edge Box 7"},
            {"buildId", "b2"},
            {"registry", {{"host", registry()}, {"username", "robot"}, {"password", SECRET_TOKEN}}},
            {"program",
             {{"id", program_id_},
              {"name", "Logger"},
              {"bundleUrl", cloud().base_url() + "/bundles/app.zip"},
              {"imageName", IMAGE_NAME}}},
            {"accessibility", {{"isVisibleOnDeviceAppScreen", false}}}};
  }

  // Runs a deployment (bundles go under the test's programs directory), then lets the detached
  // marker task finish (until `done` holds, when given).
  void deploy(const json& data, const std::function<bool()>& done = {}) {
    // Engine calls keep their full time-out: on a loaded machine the engine can take longer to
    // start a container than the scaled-down one would allow; only the pauses are scaled.
    auto docker = platform::DockerEngine::connect_with_local_defaults();
    // An ASSERT in a void helper only returns from deploy; the calling test then fails on its own
    // checks of the container and lines.
    ASSERT_TRUE(docker.ok());
    // A fresh service for each call, unpacking bundles under programs_dir_.
    run_deployment(service::DeploymentService(DockerManager(std::move(docker).value()), ZipManager(programs_dir_)),
                   data, grants_, flag_, done);
  }

  // Gives the engine's raw inspect JSON, or null when no such container exists; callers tell the
  // two apart with is_object().
  static json inspect(const std::string& name) {
    auto engine = platform::DockerEngine::connect_with_local_defaults();
    EXPECT_TRUE(engine.ok());
    auto found = velmora::testing::run_coro(engine->inspect_container(name));
    if (!found.ok()) return nullptr;
    return found->raw;
  }

  // Creates the container without starting it, under the program's name, and returns its id, so
  // tests can tell whether a deployment replaced it.
  std::string create_old_container() {
    EXPECT_EQ(shell("docker create --name " + program_id_ + " " + velmora::testing::kTestImage + " >/dev/null"), 0);
    return inspect(program_id_).at("Id");
  }

  // The device name as the configuration holds it now.
  std::optional<std::string> stored_device_name() {
    // Reads a fresh AgentConfig from the file on each call, so the answer reflects what a
    // deployment wrote.
    return config::AgentConfig(dir_ / "config/default.yml").get_text("device_name");
  }

  bool flag_value() {
    // No deployment runs at this point, so try_lock must succeed. If it fails, true is returned,
    // and only the EXPECT reports the failure.
    auto guard = flag_->try_lock();
    EXPECT_TRUE(guard.has_value());
    return guard ? **guard : true;
  }

  // Image name handed to the local registry, and used as imageName in legacy manifests.
  static constexpr const char* IMAGE_NAME = "tavrilo/busybox:1";
  static inline std::string skip_reason_;
  // Set once per suite by starting a privileged container; gates the checks that need a started
  // container.
  static inline bool privileged_starts_ = false;
  static inline std::optional<velmora::testing::LocalRegistry> registry_;

  std::string program_id_;
  fs::path programs_dir_;
};

TEST_F(DeployTest, ExternalImageReplacesTheContainerAndReportsEveryStep) {
  fakes::FakeChannelService channels;
  const std::string path = "/channels/" + program_id_;
  // One grant for the program's log channel on the fake channel service, so the marker sent after
  // the start has somewhere to go.
  grants_->grants = std::vector<channel_manager::ChannelGrant>{
      {channels.url(path), channel_manager::program_channel_name(program_id_), {"program-log-channel", program_id_}}};
  // The old id is kept to prove that the deployment made a new container instead of reusing this
  // one.
  const std::string old_id = create_old_container();
  LogCapture logs;

  // Waits past the deployment's end until the marker reaches the channel, unless privileged
  // containers cannot start here.
  deploy(external_manifest(), [&] { return !privileged_starts_ || !channels.texts(path).empty(); });

  const json c = inspect(program_id_);
  ASSERT_TRUE(c.is_object());
  EXPECT_NE(c.at("Id"), old_id);
  const std::vector<BuildLine> lines = build_lines();
  const std::vector<BuildLine> expected = {
      RECEIVED,
      info("Pulling external container image " + reference() + ". This may take some time depending on its size."),
      STOPPING, info("Starting container " + c.at("Id").get<std::string>() + " on device.")};
  // Only the first four lines are fixed before the skip; a fifth, Done., follows only when the
  // container really started.
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<BuildLine>(lines.begin(), lines.begin() + 4), expected);

  EXPECT_EQ(c.at("Config").at("Image"), reference());
  EXPECT_EQ(c.at("Config").at("Labels"), (json{{"tvx.app.appName", "Thermostat"},
                                               {"tvx.app.appUrl", "http://device:8080/"},
                                               {"tvx.app.appIcon", "icon.png"},
                                               {"tvx.app.isVisible", "true"}}));
  const auto env = c.at("Config").at("Env").get<std::vector<std::string>>();
  EXPECT_NE(std::find(env.begin(), env.end(), "GREETING=hello"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "MODE=a=b"), env.end());
  EXPECT_EQ(c.at("Config").at("Cmd"), json::array({"/bin/sh"}));  // the image's own command
  const json& host = c.at("HostConfig");
  // An external image gets no bind mount; the legacy test expects one.
  EXPECT_TRUE(host.at("Binds").is_null());
  EXPECT_EQ(host.at("NetworkMode"), "host");
  EXPECT_EQ(host.at("RestartPolicy").at("Name"), "always");
  EXPECT_EQ(host.at("RestartPolicy").at("MaximumRetryCount"), 0);
  EXPECT_EQ(host.at("Privileged"), true);
  EXPECT_EQ(stored_device_name(), "Edge Box 7");
  EXPECT_TRUE(logs.contains("INFO: Applying 2 runtime environment variable(s) for program " + program_id_ + "."));
  // The access token must not appear in any captured log line.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(SECRET_TOKEN), std::string::npos) << line;

  // The rest needs a started privileged container.
  if (!privileged_starts_) GTEST_SKIP() << NO_PRIVILEGED_START;
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.back(), info("Done."));
  EXPECT_EQ(statuses(), std::vector<std::string>{"completed"});
  // StartedAt differs from the engine's zero time only once the container has started.
  EXPECT_NE(inspect(program_id_).at("State").at("StartedAt"), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(logs.contains("INFO: Container started successfully."));
  // Exactly one marker message reached the program's channel.
  EXPECT_EQ(channels.texts(path).size(), 1u);
}

TEST_F(DeployTest, LegacyBundleIsUnpackedMountedAndRunWithTheRegistryImage) {
  serve_bundle();
  // The legacy manifest's buildId is b2, and build_lines checks every body against it.
  last_build_id_ = "b2";
  LogCapture logs;

  deploy(legacy_manifest());

  const json c = inspect(program_id_);
  ASSERT_TRUE(c.is_object());
  const std::vector<BuildLine> lines = build_lines();
  const std::vector<BuildLine> expected = {RECEIVED, LEGACY_PULLING, STOPPING,
                                           info("Starting container " + c.at("Id").get<std::string>() + " on device.")};
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<BuildLine>(lines.begin(), lines.begin() + 4), expected);

  // The bundle was unpacked under programs/<id> with its relative paths kept.
  EXPECT_EQ(read_file(programs_dir_ / program_id_ / "init.py"), "print('hi')\n");
  EXPECT_EQ(read_file(programs_dir_ / program_id_ / "conf/settings.txt"), "x=1\n");
  // The program's directory is mounted read-write at /usr/src/app.
  const std::string bind = (programs_dir_ / program_id_).string() + ":/usr/src/app:rw";
  EXPECT_EQ(c.at("HostConfig").at("Binds"), json::array({bind}));
  EXPECT_EQ(c.at("Config").at("Image"), reference());
  // With no app URL or icon in the manifest, those labels read none, and isVisible is false.
  EXPECT_EQ(c.at("Config").at("Labels"), (json{{"tvx.app.appName", "Logger"},
                                               {"tvx.app.appUrl", "none"},
                                               {"tvx.app.appIcon", "none"},
                                               {"tvx.app.isVisible", "false"}}));
  EXPECT_TRUE(logs.contains("INFO: Setting bind path to " + bind));
  EXPECT_TRUE(logs.contains("INFO: Applying 0 runtime environment variable(s) for program " + program_id_ + "."));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(SECRET_TOKEN), std::string::npos) << line;

  // The rest needs a started privileged container.
  if (!privileged_starts_) GTEST_SKIP() << NO_PRIVILEGED_START;
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.back(), info("Done."));
  EXPECT_EQ(statuses(), std::vector<std::string>{"completed"});
}

TEST_F(DeployTest, FailuresBeforeRemovalFailTheBuildAndKeepTheOldContainer) {
  // An image name the local registry does not hold.
  const std::string missing = registry() + "/tavrilo/missing:1";
  const BuildLine no_registry =
      error("Deployment failed. Legacy deployment manifest did not include registry details.");
  struct Case {
    const char* name;
    bool external;
    bool serve;
    std::function<void(json&)> edit;
    std::vector<BuildLine> expected;
  };
  // Each case edits a valid manifest. Every one must end with a failed status and leave the old
  // container as it was. Checks are case-sensitive: provider Docker-Hub is refused, and
  // deploymentType External-Container-Image runs the bundle flow, which then lacks registry
  // details. When bundle and pull both fail, the un-bundle failure is the line sent.
  const std::vector<Case> cases = {
      {"legacy without registry", false, true, [](json& m) { m.erase("registry"); }, {RECEIVED, no_registry}},
      {"legacy without registry or bundle URL",
       false,
       true,
       [](json& m) {
         // With the registry and the bundle URL both missing, the registry check comes first, so
         // its line is the one sent.
         m.erase("registry");
         m["program"].erase("bundleUrl");
       },
       {RECEIVED, no_registry}},
      {"legacy without bundle URL",
       false,
       true,
       [](json& m) { m["program"].erase("bundleUrl"); },
       {RECEIVED, error("Deployment failed. Legacy deployment manifest did not include a bundle URL.")}},
      {"bundle and pull both fail",
       false,
       false,
       [](json& m) { m["program"]["imageName"] = "tavrilo/missing:1"; },
       {RECEIVED, LEGACY_PULLING, error("Deployment failed. Could not perform un-bundle step successfully.")}},
      {"pull fails",
       false,
       true,
       [](json& m) { m["program"]["imageName"] = "tavrilo/missing:1"; },
       {RECEIVED, LEGACY_PULLING, error("Deployment failed. Could not perform image pull step successfully.")}},
      {"external without image source",
       true,
       false,
       [](json& m) { m.erase("imageSource"); },
       {RECEIVED, error("Deployment failed. External container image manifest did not include image source details.")}},
      {"provider in another case",
       true,
       false,
       [](json& m) { m["imageSource"]["provider"] = "Docker-Hub"; },
       {RECEIVED, error("Deployment failed. Unsupported external container image provider 'Docker-Hub'.")}},
      {"credentials without a username",
       true,
       false,
       [](json& m) { m["imageSource"]["credentials"] = json::object(); },
       {RECEIVED, error("Deployment failed. imageSource.credentials.username is required.")}},
      {"external pull fails",
       true,
       false,
       [&](json& m) { m["imageSource"]["imageReference"] = missing; },
       {RECEIVED,
        info("Pulling external container image " + missing + ". This may take some time depending on its size."),
        error("Deployment failed. Could not perform external image pull step successfully.")}},
      {"external name without a tag, and no latest in the registry",
       true,
       false,
       [&](json& m) { m["imageSource"]["imageReference"] = registry() + "/tavrilo/busybox"; },
       {RECEIVED,
        info("Pulling external container image " + registry() +
             "/tavrilo/busybox. This may take some time depending on its size."),
        error("Deployment failed. Could not perform external image pull step successfully.")}},
      {"deployment type in another case runs the bundle flow",
       true,
       false,
       [](json& m) { m["deploymentType"] = "External-Container-Image"; },
       {RECEIVED, no_registry}},
  };
  // One old container serves every case, since none of them may remove it.
  const std::string old_id = create_old_container();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and answers are reset for each case, so the checks see only this case's deployment,
    // and serve decides whether the bundle can be downloaded.
    cloud().clear_requests();
    cloud().clear_answers();
    set_answers(c.serve);
    json m = c.external ? external_manifest() : legacy_manifest();
    last_build_id_ = c.external ? "b1" : "b2";
    c.edit(m);
    LogCapture logs;

    deploy(m);

    EXPECT_EQ(build_lines(), c.expected);
    EXPECT_EQ(statuses(), std::vector<std::string>{"failed"});
    const json still = inspect(program_id_);
    ASSERT_TRUE(still.is_object());
    EXPECT_EQ(still.at("Id"), old_id);
    // No removal attempt is logged: the flow stopped before it touched the old container.
    EXPECT_FALSE(logs.contains("INFO: Attempting to remove container " + program_id_ + "."));
  }
}

// The directory of a running program, as the old container's bind mount holds it open.
struct HeldProgramDirectory {
  // Fills the directory with three files, records its tree, then opens the directory itself, so it
  // can later be compared even if something else is placed at the path.
  explicit HeldProgramDirectory(const fs::path& dir) : path(dir) {
    for (int i = 0; i < 3; ++i) {
      write_file(dir / ("running" + std::to_string(i) + ".txt"), "running " + std::to_string(i) + "\n");
    }
    before = velmora::testing::tree_snapshot(dir);
    // The open descriptor makes /proc/self/fd/<fd> reach this exact directory, even after the path
    // changes.
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // held records the open directory's inode and device.
    EXPECT_EQ(::fstat(fd, &held), 0);
  }
  ~HeldProgramDirectory() { ::close(fd); }

  // The program's path is still the held directory, with every file as it was; nothing was
  // left beside it.
  void expect_as_it_was() const {
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    // The same inode and device mean the path was not swapped for a new directory with equal
    // contents.
    EXPECT_EQ(now.st_ino, held.st_ino);
    EXPECT_EQ(now.st_dev, held.st_dev);
    EXPECT_EQ(velmora::testing::tree_snapshot(path), before);
    // Reading through the descriptor checks the held directory's own contents, not just whatever
    // now sits at the path.
    EXPECT_EQ(velmora::testing::tree_snapshot(fs::path("/proc/self/fd") / std::to_string(fd)), before);
    std::vector<std::string> beside;
    // The parent must hold only this directory; a leftover temporary or backup entry beside it
    // fails the check.
    for (const auto& e : fs::directory_iterator(path.parent_path())) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{path.filename().string()});
  }

  fs::path path;
  std::map<std::string, std::string> before;
  int fd = -1;
  struct stat held {};
};

// A bundle that unpacks whole while its image cannot be pulled leaves the program's directory
// exactly as it was, the same directory included: the running container keeps its files.
TEST_F(DeployTest, AFailedPullKeepsTheOldDirectoryByteForByteAndItsInode) {
  serve_bundle();
  last_build_id_ = "b2";
  const HeldProgramDirectory dir(programs_dir_ / program_id_);
  json m = legacy_manifest();
  // The bundle downloads and unpacks, then the pull of this missing image fails.
  m["program"]["imageName"] = "tavrilo/missing:1";
  LogCapture logs;

  deploy(m);

  EXPECT_EQ(build_lines(), (std::vector<BuildLine>{RECEIVED, LEGACY_PULLING,
                                                   error("Deployment failed. Could not perform image pull step "
                                                         "successfully.")}));
  // Extraction is logged as complete, yet the held directory must still be unchanged after the
  // failed pull.
  EXPECT_TRUE(logs.contains("INFO: File extraction complete for program " + program_id_));
  dir.expect_as_it_was();
}

// A name without a tag is pulled and created as its "latest", as the docker command line does.
TEST_F(DeployTest, ANameWithoutTagIsPulledAndCreatedAsLatest) {
  const std::string tagless = registry() + "/tavrilo/busybox";
  // Pushes the test image to the registry as :latest, then drops the local tag, so the deployment
  // has to pull it.
  ASSERT_EQ(
      shell("docker tag " + std::string(velmora::testing::kTestImage) + " " + tagless + ":latest && docker push " +
            tagless + ":latest >/dev/null && docker rmi " + tagless + ":latest >/dev/null"),
      0);
  const std::string old_id = create_old_container();
  json m = external_manifest();
  m["imageSource"]["imageReference"] = tagless;

  deploy(m);

  const json c = inspect(program_id_);
  ASSERT_TRUE(c.is_object());
  EXPECT_NE(c.at("Id"), old_id);
  // The created container names the image with :latest appended.
  EXPECT_EQ(c.at("Config").at("Image"), tagless + ":latest");
  // Removes the container and the :latest image this test pulled.
  shell("docker rm -f " + program_id_ + " >/dev/null 2>&1; docker rmi " + tagless + ":latest >/dev/null 2>&1");
}

// A device name the configuration cannot hold unchanged is refused with a line of its own; the
// file stays as it was and the deployment goes on to its end.
TEST_F(DeployTest, AnUnstorableDeviceNameIsRefusedAndTheDeploymentGoesOn) {
  // The configuration file is read before the deployment, to show that the refused name leaves it
  // unchanged.
  const std::string config_before = read_file(dir_ / "config/default.yml");
  json m = external_manifest();
  // The expected TVX-E10007 line shows the configuration refuses to serialize a name holding these
  // bytes.
  m["deviceName"] = "dev\xEF\xBF\xBF";
  LogCapture logs;

  deploy(m);

  EXPECT_EQ(read_file(dir_ / "config/default.yml"), config_before);
  EXPECT_TRUE(logs.contains(
      "ERROR: Refused the device name \"dev\xEF\xBF\xBF\": TVX-E10007 - Could not serialize updated config"));
  const json c = inspect(program_id_);
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c.at("Config").at("Image"), reference());
  const std::vector<BuildLine> lines = build_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], RECEIVED);
  EXPECT_EQ(lines[2], STOPPING);
}

TEST_F(DeployTest, CreationOrStartFailureSendsNoFinalStatus) {
  struct Case {
    const char* name;
    bool name_taken;
    std::optional<std::vector<std::string>> cmd;
    std::string error_prefix;
    bool starting_line;
  };
  // A taken name fails creation before any build line is sent. A command missing from the image is
  // created, posts its Starting line, then fails to start.
  const Case cases[] = {
      {"name already taken", true, std::nullopt, "ERROR: Failed to create container: ", false},
      {"command missing in the image", false, std::vector<std::string>{"/no/such/program"},
       "ERROR: Failed to start container: ", true},
  };
  const auto read = manifest::DeploymentManifest::from_json(external_manifest());
  ASSERT_TRUE(read.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no container; the taken-name case then creates one.
    shell("docker rm -f " + program_id_ + " >/dev/null 2>&1");
    cloud().clear_requests();
    if (c.name_taken) create_old_container();
    LogCapture logs;
    auto docker = DockerManager::connect_with_local_defaults();
    ASSERT_TRUE(docker.ok());
    auto manager = platform::make_shared_mutex(channel_manager::ChannelManager(grants_));
    // Calls the create-and-start step directly, with no pull or removal, using the test image and
    // an optional command.
    velmora::testing::run_coro(container::create_and_start_container(
        *docker, *read, velmora::testing::kTestImage, container::build_host_config(std::nullopt),
        container::build_container_labels(*read), c.cmd, manager, flag_));

    bool logged = false;
    for (const auto& m : logs.messages()) logged = logged || m.rfind(c.error_prefix, 0) == 0;
    EXPECT_TRUE(logged);
    if (c.starting_line) {
      const json created = inspect(program_id_);
      ASSERT_TRUE(created.is_object());
      EXPECT_EQ(build_lines(), std::vector<BuildLine>{
                                   info("Starting container " + created.at("Id").get<std::string>() + " on device.")});
    } else {
      EXPECT_TRUE(build_lines().empty());
    }
    // Neither failure sends a final status. The logs flag stays true, unlike after the successful
    // start in ContainerStartTest.
    EXPECT_TRUE(statuses().empty());
    EXPECT_TRUE(flag_value());
  }
}

// Ids that would escape the programs directory, name the agent's own directory of log positions,
// be refused by the engine as container names or be too long for the names made from them end
// the flow before the disk and the engine are touched.
TEST_F(DeployTest, InvalidProgramIdIsRefusedBeforeDiskAndEngine) {
  serve_bundle();
  // A file under log_positions must survive untouched, which catches an id that resolves to that
  // directory.
  write_file(programs_dir_ / "log_positions" / "other.json", "{}");
  // Each of the four ids is tried in both flows, eight deployments in all.
  for (const std::string& id :
       {std::string("../evil"), std::string("log_positions"), std::string("x"), std::string(250, 'a')}) {
    for (const bool external : {false, true}) {
      SCOPED_TRACE(id + (external ? " external" : " legacy"));
      cloud().clear_requests();
      json m = external ? external_manifest() : legacy_manifest();
      last_build_id_ = external ? "b1" : "b2";
      m["program"]["id"] = id;
      // The device list is given the bad id, so the lookup of device programs finds it.
      set_device_programs({{id, true}});
      LogCapture logs;

      deploy(m);

      EXPECT_EQ(build_lines(), (std::vector<BuildLine>{RECEIVED, error(container::INVALID_PROGRAM_ID_LINE)}));
      EXPECT_EQ(statuses(), std::vector<std::string>{"failed"});
      // printable(id) is how the refused id appears in the log.
      EXPECT_TRUE(
          logs.contains("ERROR: Refusing invalid program id '" + program_id::printable(id) + "' for deployment."));
      // No bundle download, and below, no pull or removal attempt: the id is refused before the
      // disk and the engine are touched.
      EXPECT_TRUE(cloud().requests_to("GET", "/bundles/app.zip").empty());
      for (const auto& line : logs.messages()) {
        EXPECT_EQ(line.find("Attempting to pull image"), std::string::npos);
        EXPECT_EQ(line.find("Attempting to remove container"), std::string::npos);
      }
      // ../evil would resolve beside the programs directory; nothing may appear there.
      EXPECT_FALSE(fs::exists(programs_dir_.parent_path() / "evil"));
      EXPECT_EQ(read_file(programs_dir_ / "log_positions" / "other.json"), "{}");
    }
  }
}

TEST_F(DeployTest, HardRealtimeFollowsTheLastMatchingDeviceProgram) {
  serve_bundle();
  last_build_id_ = "b2";
  struct Case {
    bool first;
    bool last;
    json cmd;
  };
  const Case cases[] = {
      {true, false, json::array({"/bin/sh"})},
      {false, true, json::array({"chrt", "-r", "99", "python", "-u", "./init.py"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd.dump());
    // The program appears twice after an unrelated hard-realtime entry, and the last entry
    // decides. {true, false} leaves the image's /bin/sh; {false, true} gives the chrt command.
    set_device_programs({{"other", true}, {program_id_, c.first}, {program_id_, c.last}});
    LogCapture logs;

    deploy(legacy_manifest());

    const json created = inspect(program_id_);
    ASSERT_TRUE(created.is_object());
    EXPECT_EQ(created.at("Config").at("Cmd"), c.cmd);
    // Hard realtime also logs a line of its own.
    EXPECT_EQ(logs.contains("INFO: Hard realtime enabled."), c.last);
  }
}

TEST_F(DeployTest, NothingIsReportedWhenProgramsOrChannelsCannotBeHad) {
  struct Case {
    const char* name;
    bool programs_fail;
    std::string logged;
    bool name_stored;
  };
  // When either lookup fails, the cloud hears nothing: no build lines, no status, and no container
  // is made.
  const Case cases[] = {
      {"device programs", true, "ERROR: Could not get device programs.", false},
      {"channel grants", false, "ERROR: Unable to update managed channels: NoGrants(\"No channel grants found.\")",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().clear_requests();
    if (c.programs_fail) {
      // The programs endpoint answers 500, while the grants are an empty list rather than a
      // failure.
      cloud().set_answer("GET", PROGRAMS, fakes::CloudAnswer::json("{}", 500));
      grants_->grants = std::vector<channel_manager::ChannelGrant>{};
    } else {
      set_device_programs({{program_id_, false}});
      // nullopt stands for a failed grant request, logged as NoGrants.
      grants_->grants.reset();
    }
    LogCapture logs;

    deploy(external_manifest());

    EXPECT_TRUE(logs.contains(c.logged));
    EXPECT_TRUE(cloud().requests_to("POST", ADD_LOG).empty());
    EXPECT_TRUE(statuses().empty());
    // The name is stored when programs succeed and grants fail, but not when programs fail, so it
    // is written only after the programs lookup succeeds.
    EXPECT_EQ(stored_device_name() == "Edge Box 7", c.name_stored);
    EXPECT_FALSE(inspect(program_id_).is_object());
  }
}

TEST_F(DeployTest, UnreadableAdvisoryIsOnlyLogged) {
  // Null, an object with only a buildId, and an array all fail to deserialize.
  const json unreadable[] = {nullptr, json{{"buildId", "b1"}}, json::array()};
  for (const auto& data : unreadable) {
    SCOPED_TRACE(data.dump());
    cloud().clear_requests();
    LogCapture logs;
    auto manager = platform::make_shared_mutex(channel_manager::ChannelManager(grants_));
    velmora::testing::run_coro(cc::handle_deployment_advise_message(data, manager, flag_));
    EXPECT_EQ(
        logs.messages(),
        std::vector<std::string>{"ERROR: Got an advisory to start deployment but could not deserialize the request."});
    // Nothing reaches the cloud for an unreadable advisory.
    EXPECT_TRUE(cloud().requests().empty());
  }
}

// Channel grants that answer only once the test lets them, or after a few seconds.
struct HeldGrants : channel_manager::ChannelApiProvider {
  // The probe reads these flags to tell whether the manager was free while a request was still
  // waiting.
  std::atomic<bool> asked{false};
  std::atomic<bool> answered{false};
  platform::ChangeNotice release;
  boost::asio::awaitable<std::optional<std::vector<channel_manager::ChannelGrant>>> get_channel_grants() override {
    // The version is read before asked is set, so a bump the probe makes after seeing asked is
    // never missed.
    const auto seen = release.version();
    asked = true;
    // Waits for a bump or 3 s, whichever comes first, then answers as a failed request.
    co_await platform::select(release.changed_since(seen), platform::sleep_for(3s));
    answered = true;
    co_return std::nullopt;
  }
};

// A deployment's channel refresh waits for the cloud's grants and for new channels to open;
// the log tailing tasks and the marker task use the channel manager meanwhile, so the refresh
// must not keep it locked while it waits.
TEST_F(DeploymentCloud, TheChannelRefreshLeavesTheManagerFreeWhileItWaits) {
  set_device_programs({{"p-refresh", false}});
  auto grants = std::make_shared<HeldGrants>();
  auto manager = platform::make_shared_mutex(channel_manager::ChannelManager(grants));
  const json data = {{"deploymentType", "external-container-image"},
                     {"deviceName", "Edge Box 7"},
                     {"buildId", "b1"},
                     {"program", {{"id", "p-refresh"}, {"name", "n"}, {"imageName", "i"}}},
                     {"imageSource",
                      {{"provider", "custom"},
                       {"registryHost", "r"},
                       {"repositoryPath", "i"},
                       {"imageTag", "1"},
                       {"imageReference", "r/i:1"},
                       {"credentials", {{"username", "u"}, {"accessToken", "t"}}}}},
                     {"accessibility", {{"isVisibleOnDeviceAppScreen", false}}}};
  bool free_while_asked = false;
  // Once a request is waiting, the probe takes the manager's lock. Getting it before the answer
  // shows the refresh let go of the lock; if the refresh held it, the lock would come only after
  // the 3 s time-out, with answered already true.
  auto probe = [&]() -> boost::asio::awaitable<void> {
    while (!grants->asked) co_await platform::sleep_for(1ms);
    {
      auto guard = co_await manager->lock();
      free_while_asked = !grants->answered;
    }
    // Releases the waiting request so the deployment can go on.
    grants->release.bump();
  };
  auto both = [&]() -> boost::asio::awaitable<void> {
    // select ends when either branch ends; the probe's branch then sleeps 10 s, so the deployment
    // branch is the one that finishes.
    co_await platform::select(
        [&]() -> boost::asio::awaitable<void> {
          co_await cc::handle_deployment_advise_message(data, manager, flag_);
          // Until the probe is done too.
          while (grants->asked && !grants->answered) co_await platform::sleep_for(1ms);
        }(),
        [&]() -> boost::asio::awaitable<void> {
          co_await probe();
          co_await platform::sleep_for(10s);
        }());
  };
  velmora::testing::run_coro(both());
  EXPECT_TRUE(grants->asked);
  EXPECT_TRUE(free_while_asked) << "the manager stayed locked until the grants came";
}

// The part of a deployment after creation, against the fake engine: some engines (sandboxes)
// cannot start privileged containers, and the success path must be covered everywhere.
class ContainerStartTest : public cloud_test::CloudEnv {
 protected:
  void SetUp() override {
    CloudEnv::SetUp();
    // Scales the flow's pauses to 0.01, keeping the run well inside the 30 s deadline below.
    platform::timing::set_scale_for_tests(0.01);
    cloud().set_answer("POST", ADD_LOG, fakes::CloudAnswer::json("{}"));
    cloud().set_answer("POST", COMPLETED, fakes::CloudAnswer::json("{}"));
  }
};

TEST_F(ContainerStartTest, SuccessfulStartSendsMarkerClearsFlagAndCompletesTheBuild) {
  fakes::FakeEngine engine(dir_ / "engine.sock");
  // The fake answers creation with id c0ffee and a warning, and answers a start addressed by the
  // program's name with 204.
  engine.on("POST", "/containers/create", fakes::EngineReply::http(201, R"({"Id":"c0ffee","Warnings":["w"]})"));
  engine.on("POST", "/containers/p7/start", fakes::EngineReply::http(204, ""));
  fakes::FakeChannelService channels;
  auto grants = std::make_shared<ScriptedGrants>();
  grants->grants = std::vector<channel_manager::ChannelGrant>{
      {channels.url("/p7"), channel_manager::program_channel_name("p7"), {"program-log-channel", "p7"}}};
  // A manifest without registry details; only the create-and-start step runs here.
  const json data = {{"deviceName", "d"},
                     {"buildId", "b9"},
                     {"program", {{"id", "p7"}, {"name", "Pump"}, {"imageName", "x"}}},
                     {"accessibility", {{"isVisibleOnDeviceAppScreen", true}}}};
  const auto read = manifest::DeploymentManifest::from_json(data);
  ASSERT_TRUE(read.ok());
  auto connected = platform::DockerEngine::connect_with_socket((dir_ / "engine.sock").string(), 10s);
  ASSERT_TRUE(connected.ok());
  DockerManager docker(std::move(*connected));
  auto flag = cc::make_program_logs_up_to_date();
  LogCapture logs;

  boost::asio::io_context ctx;
  {
    // The manager lives only inside this block, so its channels close once the loop has run.
    auto manager = platform::make_shared_mutex(channel_manager::ChannelManager(grants));
    std::atomic<bool> finished{false};
    auto body = [](DockerManager& d, const manifest::DeploymentManifest& m, container::SharedChannelManager cm,
                   cc::SharedProgramLogsFlag f) -> boost::asio::awaitable<void> {
      {
        // Opens the program's channel first, as a deployment's refresh would, so the marker can be
        // sent. An empty outcome means the update succeeded.
        auto guard = co_await cm->lock();
        cc::SharedProgramLogsFlag opened = f;
        auto outcome = co_await guard->update_managed_channels(std::move(opened));
        EXPECT_FALSE(outcome.has_value());
      }
      {
        auto reset = co_await f->lock();
        *reset = true;  // as the log supervisor leaves it after serving the new channel
      }
      std::string image = "img:1";
      nlohmann::json host = container::build_host_config(std::nullopt);
      container::Labels labels = container::build_container_labels(m);
      std::optional<std::vector<std::string>> cmd;
      co_await container::create_and_start_container(d, m, std::move(image), std::move(host), std::move(labels),
                                                     std::move(cmd), std::move(cm), std::move(f));
    };
    boost::asio::co_spawn(ctx, body(docker, *read, manager, flag), [&](std::exception_ptr) { finished = true; });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Runs until the step has ended and the marker has reached the channel, or for at most 30 s.
    while (std::chrono::steady_clock::now() < deadline && !(finished && !channels.texts("/p7").empty())) {
      ctx.run_for(10ms);
    }
    // A further 50 ms lets the marker task end its pause before the manager's channels close.
    ctx.run_for(50ms);
    ctx.stop();
  }

  // The creation request: named after the program, with exactly the settings of a program.
  std::vector<fakes::EngineRequest> create;
  for (const auto& r : engine.api_requests()) {
    if (r.route == "/containers/create") create.push_back(r);
  }
  ASSERT_EQ(create.size(), 1u);
  // The container takes the program id as its name, through the name query parameter.
  EXPECT_NE(create[0].target.find("?name=p7"), std::string::npos) << create[0].target;
  // No Env, Cmd or Binds keys: the body holds exactly the image, the labels and the host config.
  EXPECT_EQ(json::parse(create[0].body), (json{{"Image", "img:1"},
                                               {"Labels",
                                                {{"tvx.app.appName", "Pump"},
                                                 {"tvx.app.appUrl", "none"},
                                                 {"tvx.app.appIcon", "none"},
                                                 {"tvx.app.isVisible", "true"}}},
                                               {"HostConfig",
                                                {{"NetworkMode", "host"},
                                                 {"RestartPolicy", {{"Name", "always"}, {"MaximumRetryCount", 0}}},
                                                 {"Privileged", true}}}}));

  std::vector<std::string> lines;
  for (const auto& r : cloud().requests_to("POST", ADD_LOG)) lines.push_back(json::parse(r.body).at("message"));
  EXPECT_EQ(lines, (std::vector<std::string>{"[Agent] Starting container c0ffee on device.", "[Agent] Done."}));
  ASSERT_EQ(cloud().requests_to("POST", COMPLETED).size(), 1u);
  EXPECT_EQ(json::parse(cloud().requests_to("POST", COMPLETED)[0].body).at("buildId"), "b9");
  EXPECT_TRUE(logs.contains("INFO: Applying 0 runtime environment variable(s) for program p7."));
  EXPECT_TRUE(logs.contains("INFO: Container started successfully."));
  {
    // A successful start cleared the flag that the body had set to true.
    auto guard = flag->try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE(**guard);
  }

  const auto texts = channels.texts("/p7");
  ASSERT_EQ(texts.size(), 1u);
  // The channel message carries the marker base64-encoded in payload; decoded, it is JSON with
  // body and createdAt.
  const auto payload = platform::encoding::base64_decode(json::parse(texts[0]).at("payload").get<std::string>());
  ASSERT_TRUE(payload);
  const json message = json::parse(*payload);
  EXPECT_EQ(message.at("body"), "########### Deployment ID b9 Deployed #############");
  ASSERT_TRUE(message.at("createdAt").is_number_integer());
  // createdAt counts nanoseconds since the epoch and must fall within the last 60 s.
  const auto sent_at = std::chrono::nanoseconds(message.at("createdAt").get<std::int64_t>());
  const auto age = std::chrono::system_clock::now().time_since_epoch() - sent_at;
  EXPECT_TRUE(age > 0s && age < 60s);
}

// The steps after the pull against the fake engine, which refuses what a real one will not: a
// deployment whose old container cannot be removed, or whose new one cannot be made, leaves the
// program's directory exactly as it was.
class ReplacementTest : public DeploymentCloud {
 protected:
  void SetUp() override {
    DeploymentCloud::SetUp();
    platform::timing::set_scale_for_tests(0.01);
    set_device_programs({{"p7", false}});
    cloud().set_answer("POST", ADD_LOG, fakes::CloudAnswer::json("{}"));
    cloud().set_answer("POST", COMPLETED, fakes::CloudAnswer::json("{}"));
    cloud().set_answer("POST", FAILED, fakes::CloudAnswer::json("{}"));
    serve_bundle();
    // b3 matches the buildId of manifest().
    last_build_id_ = "b3";
  }

  // A legacy manifest whose registry host the fake engine never contacts; the pull is answered by
  // the fake's /images/create route.
  json manifest() {
    return {{"deviceName", "d"},
            {"buildId", "b3"},
            {"registry", {{"host", "registry.test"}, {"username", "u"}, {"password", "p"}}},
            {"program",
             {{"id", "p7"},
              {"name", "Pump"},
              {"bundleUrl", cloud().base_url() + "/bundles/app.zip"},
              {"imageName", "x:1"}}},
            {"accessibility", {{"isVisibleOnDeviceAppScreen", false}}}};
  }
};

TEST_F(ReplacementTest, AContainerThatCannotBeReplacedLeavesTheDirectoryAsItWas) {
  // A 500 with a JSON message, used for whichever step a case refuses.
  const auto refused = fakes::EngineReply::http(500, R"({"message":"refused by the test"})");
  struct Case {
    const char* name;
    fakes::EngineReply removal;
    fakes::EngineReply creation;
    std::vector<BuildLine> lines;
    std::vector<std::string> statuses;
  };
  // Removal refused: a removal failure line and a failed status. Creation refused: the lines stop
  // after STOPPING and no status is sent, as in CreationOrStartFailureSendsNoFinalStatus.
  const Case cases[] = {
      {"the old container cannot be removed",
       refused,
       fakes::EngineReply::http(201, R"({"Id":"c0ffee"})"),
       {RECEIVED, LEGACY_PULLING, STOPPING, error("Deployment failed. Could not remove the existing program.")},
       {"failed"}},
      {"the new container cannot be created",
       fakes::EngineReply::http(204, ""),
       refused,
       {RECEIVED, LEGACY_PULLING, STOPPING},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().clear_requests();
    const fs::path programs = dir_ / "programs";
    // The programs directory is rebuilt for each case, so each starts from a freshly held
    // directory.
    fs::remove_all(programs);
    const HeldProgramDirectory dir(programs / "p7");
    fakes::FakeEngine engine(dir_ / "engine.sock");
    // A one-chunk pull stream that reports success.
    engine.on("POST", "/images/create",
              fakes::EngineReply::chunked(200, {R"({"status":"Downloaded"})"
                                                "\n"}));
    // The engine lists a running container named /p7, so the flow tries to remove it.
    engine.on("GET", "/containers/json",
              fakes::EngineReply::http(200, R"([{"Id":"old","Names":["/p7"],"State":"running","Created":1}])"));
    engine.on("DELETE", "/containers/p7", c.removal);
    engine.on("POST", "/containers/create", c.creation);
    auto connected = platform::DockerEngine::connect_with_socket((dir_ / "engine.sock").string(), 10s);
    ASSERT_TRUE(connected.ok());
    LogCapture logs;

    run_deployment(service::DeploymentService(DockerManager(std::move(*connected)), ZipManager(programs)), manifest(),
                   grants_, flag_);

    EXPECT_EQ(build_lines(), c.lines);
    EXPECT_EQ(statuses(), c.statuses);
    // In both cases the unpacked bundle must not have replaced the held directory.
    dir.expect_as_it_was();
  }
}

TEST(ContainerSettings, CreationBodyLeavesOutEmptyEnvironmentAndCommand) {
  const json host = container::build_host_config(std::nullopt);
  const container::Labels labels = {{"tvx.app.appName", "x"}};
  // With no environment and no command, Env and Cmd are left out of the body instead of being sent
  // empty.
  const json bare = container::build_create_body("img", {}, std::nullopt, labels, host);
  EXPECT_EQ(bare, (json{{"Image", "img"}, {"Labels", {{"tvx.app.appName", "x"}}}, {"HostConfig", host}}));
  // A host config without a bind path has no Binds key at all.
  EXPECT_FALSE(host.contains("Binds"));
  const json full = container::build_create_body("img", {"A=1"}, std::vector<std::string>{"run"}, labels, host);
  EXPECT_EQ(full.at("Env"), json::array({"A=1"}));
  EXPECT_EQ(full.at("Cmd"), json::array({"run"}));
  // The marker line is the timestamp, a space, then the framed deployment id.
  EXPECT_EQ(container::deployed_marker_line("2026-01-02T03:04:05Z", "b1"),
            "2026-01-02T03:04:05Z ########### Deployment ID b1 Deployed #############");
}

}  // namespace
}  // namespace velmora::parts::deploy
