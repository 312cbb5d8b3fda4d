// Build-log and build-status reports against the fake cloud over real TLS.
#include "parts/api/add_build_log.hpp"

#include <gtest/gtest.h>

#include "tests/cloud/cloud_env.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::parts::api::add_build_log {
namespace {

using cloud_test::CREDENTIAL_HEADERS;
using cloud_test::run;
using cloud_test::sent_headers;
using fakes::CloudAnswer;

// These are the three targets the fake cloud answers and records. A log line sent with failed set
// is followed by a post to FAILED, and each mark_build_deployment_as_completed call posts to
// COMPLETED.
constexpr const char* ADD_LOG = "/agent/authenticated/builds/add-log";
constexpr const char* FAILED = "/agent/authenticated/builds/set-status/failed";
constexpr const char* COMPLETED = "/agent/authenticated/builds/set-status/completed";

// Each recorded request is flattened into one "METHOD path body" string, so a whole exchange
// compares as a single vector. The body is the raw text, so key order and spacing are part of each
// expectation.
class BuildLog : public cloud_test::CloudEnv {
 protected:
  // "METHOD path body" of every request the cloud received, in order.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : cloud().requests()) out.push_back(r.method + " " + r.target + " " + r.body);
    return out;
  }
};

TEST_F(BuildLog, AcceptedLines) {
  // failed is passed straight to add_log_to_build_deployment, and failed_answer is what the cloud
  // returns to the FAILED post. requests and logs are the exact sequences expected, in order.
  struct Case {
    const char* name;
    bool failed;
    CloudAnswer failed_answer;
    std::vector<std::string> requests;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"info line",
       false,
       {},
       {std::string("POST ") + ADD_LOG + R"( {"buildId":"b-1","buildLogType":"info","message":"[Agent] Done."})"},
       {"INFO: Informed cloud of build log message: Done."}},
      {"failed line marks the build failed",
       true,
       CloudAnswer::json("{}"),
       {std::string("POST ") + ADD_LOG + R"( {"buildId":"b-1","buildLogType":"error","message":"[Agent] Done."})",
        std::string("POST ") + FAILED + R"( {"buildId":"b-1"})"},
       {"INFO: Informed cloud of build log message: Done.", "INFO: Informed cloud of build deployment failure."}},
      {"failed mark refused",
       true,
       CloudAnswer::json("no such build", 404),
       {std::string("POST ") + ADD_LOG + R"( {"buildId":"b-1","buildLogType":"error","message":"[Agent] Done."})",
        std::string("POST ") + FAILED + R"( {"buildId":"b-1"})"},
       {"INFO: Informed cloud of build log message: Done.",
        "ERROR: Could not inform cloud of build deployment failure; 404, no such build."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recorded requests and answers outlive one iteration, so each case clears the record and sets
    // both answers again before it runs.
    cloud().clear_requests();
    cloud().set_answer("POST", ADD_LOG, CloudAnswer::json("{}"));
    cloud().set_answer("POST", FAILED, c.failed_answer);
    testing::LogCapture logs;
    // run reports ok in every case, even when the FAILED mark is refused with 404: a refused
    // answer is logged, not returned as a failure.
    EXPECT_TRUE(run(add_log_to_build_deployment("b-1", "Done.", c.failed)).ok());
    EXPECT_EQ(sent(), c.requests);
    EXPECT_EQ(logs.messages(), c.logs);
    // Every request, the FAILED mark included, carries the credential headers.
    for (const auto& r : cloud().requests()) EXPECT_EQ(sent_headers(r), CREDENTIAL_HEADERS);
  }
}

TEST_F(BuildLog, RefusedLineIsLoggedAndNotMarkedFailed) {
  cloud().set_answer("POST", ADD_LOG, CloudAnswer::json("internal trouble", 500));
  cloud().set_answer("POST", FAILED, CloudAnswer::json("{}"));
  testing::LogCapture logs;
  EXPECT_TRUE(run(add_log_to_build_deployment("b-2", "Deployment failed. boom", true)).ok());
  // A refused log line ends the call: no FAILED post follows even though failed is true, so only
  // one request is recorded.
  EXPECT_EQ(cloud().requests().size(), 1u);
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"ERROR: Could not inform cloud of build log message; 500, internal trouble: "
                                     "Deployment failed. boom"});
}

TEST_F(BuildLog, MarkCompleted) {
  // Two answers are queued for the same target, and the logs below show the first call getting {}
  // and the second getting 503.
  cloud().push_answer("POST", COMPLETED, CloudAnswer::json("{}"));
  cloud().push_answer("POST", COMPLETED, CloudAnswer::json("busy", 503));
  testing::LogCapture logs;
  EXPECT_TRUE(run(mark_build_deployment_as_completed("b-3")).ok());
  EXPECT_TRUE(run(mark_build_deployment_as_completed("b-3")).ok());
  EXPECT_EQ(sent(), (std::vector<std::string>{std::string("POST ") + COMPLETED + R"( {"buildId":"b-3"})",
                                              std::string("POST ") + COMPLETED + R"( {"buildId":"b-3"})"}));
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"INFO: Informed cloud of build deployment completion.",
                                      "ERROR: Could not inform cloud of build deployment completion; 503, busy."}));
}

TEST_F(BuildLog, NoAnswerIsReturnedUnlogged) {
  // With nothing answering, each of the three calls returns a not-ok result and logs nothing. A
  // refused answer, by contrast, is logged and still counts as ok.
  use_closed_port();
  testing::LogCapture logs;
  EXPECT_FALSE(run(add_log_to_build_deployment("b-4", "Done.", true)).ok());
  EXPECT_FALSE(run(mark_build_deployment_as_failed("b-4")).ok());
  EXPECT_FALSE(run(mark_build_deployment_as_completed("b-4")).ok());
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace velmora::parts::api::add_build_log
