/*
 * Tests how DeploymentManifest::from_json reads a deployment manifest. Each case starts from one
 * complete object-form manifest and changes it: it renames, removes, nulls or retypes a field,
 * replaces a record with a positional array, or repeats a key. It then checks whether reading
 * succeeds and, for some cases, what was read. Together the cases fix which fields are required,
 * which may be null or absent, and which may be given as arrays whose fields are read by position.
 */
#include "parts/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

using nlohmann::json;
using velmora::parts::manifest::DeploymentManifest;

namespace {

// A manifest with every section present. The empty MODE value checks that empty strings are kept,
// and the credentials leave out region so its absence can be read.
json base() {
  return json::parse(R"({
    "deploymentType": "external-container-image",
    "deviceName": "Press 4",
    "buildId": "b1",
    "registry": {"host": "registry.example", "username": "u", "password": "p"},
    "program": {"id": "app-1", "name": "App", "bundleUrl": "https://x/b.zip", "imageName": "app",
                "environmentVariables": {"PORT": "8080", "MODE": ""}},
    "imageSource": {"provider": "custom", "registryHost": "reg.example", "repositoryPath": "team/app",
                    "imageTag": "1.0", "imageReference": "reg.example/team/app:1.0",
                    "credentials": {"username": "bob", "accessToken": "t"}},
    "accessibility": {"isVisibleOnDeviceAppScreen": true, "deviceScreenAppUrl": "http://d:8080", "appIcon": "i.png"}
  })");
}

// Maps every camel-case key to its member, including the nested registry, image source,
// credentials and accessibility records.
TEST(ManifestTest, ReadsEveryFieldOfTheObjectForm) {
  auto m = DeploymentManifest::from_json(base());
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_TRUE(m->is_external_image());
  EXPECT_EQ(m->device_name, "Press 4");
  EXPECT_EQ(m->build_id, "b1");
  ASSERT_TRUE(m->registry);
  EXPECT_EQ(m->registry->host, "registry.example");
  EXPECT_EQ(m->registry->password, "p");
  EXPECT_EQ(m->program.id, "app-1");
  EXPECT_EQ(m->program.bundle_url, "https://x/b.zip");
  EXPECT_EQ(m->program.image_name, "app");
  // Compared as a std::map, so the order is by key, not input order, and MODE's empty value
  // survives as an entry.
  EXPECT_EQ(m->program.environment_variables, (std::map<std::string, std::string>{{"MODE", ""}, {"PORT", "8080"}}));
  ASSERT_TRUE(m->image_source);
  EXPECT_EQ(m->image_source->image_reference, "reg.example/team/app:1.0");
  EXPECT_EQ(m->image_source->repository_path, "team/app");
  EXPECT_EQ(m->image_source->image_tag, "1.0");
  ASSERT_TRUE(m->image_source->credentials);
  EXPECT_EQ(m->image_source->credentials->username, "bob");
  EXPECT_EQ(m->image_source->credentials->access_token, "t");
  // A credential key that is absent reads as an empty optional, not as an empty string.
  EXPECT_FALSE(m->image_source->credentials->region);
  EXPECT_TRUE(m->accessibility.is_visible_on_device_app_screen);
  EXPECT_EQ(m->accessibility.device_screen_app_url, "http://d:8080");
  EXPECT_EQ(m->accessibility.app_icon, "i.png");
}

// One reading rule. `change` edits a fresh copy of base() and `reads` is the expected ok().
// `check` is dereferenced on the result, so it may only be given together with reads set to true.
struct Case {
  const char* name;
  std::function<void(json&)> change;
  bool reads;
  std::function<void(const DeploymentManifest&)> check = nullptr;
};

TEST(ManifestTest, ReadingRules) {
  const Case cases[] = {
      {"extra keys are ignored",
       [](json& j) {
         // Unknown keys at the top level and inside program must both be ignored.
         j["unknown"] = {1, 2};
         j["program"]["extra"] = nullptr;
       },
       true},
      {"deploymentType null selects the bundle flow", [](json& j) { j["deploymentType"] = nullptr; }, true,
       [](const DeploymentManifest& m) { EXPECT_FALSE(m.is_external_image()); }},
      {"deploymentType absent selects the bundle flow", [](json& j) { j.erase("deploymentType"); }, true,
       [](const DeploymentManifest& m) { EXPECT_FALSE(m.is_external_image()); }},
      {"other deploymentType selects the bundle flow",
       [](json& j) { j["deploymentType"] = "External-Container-Image"; }, true,
       [](const DeploymentManifest& m) { EXPECT_FALSE(m.is_external_image()); }},
      {"deploymentType must be a string", [](json& j) { j["deploymentType"] = 1; }, false},
      {"accessibility missing", [](json& j) { j.erase("accessibility"); }, false},
      {"accessibility null", [](json& j) { j["accessibility"] = nullptr; }, false},
      {"deviceName missing", [](json& j) { j.erase("deviceName"); }, false},
      {"buildId as a number", [](json& j) { j["buildId"] = 17; }, false},
      {"program missing", [](json& j) { j.erase("program"); }, false},
      {"program as a string", [](json& j) { j["program"] = "app-1"; }, false},
      {"program id missing", [](json& j) { j["program"].erase("id"); }, false},
      {"bundleUrl null is absent", [](json& j) { j["program"]["bundleUrl"] = nullptr; }, true,
       [](const DeploymentManifest& m) { EXPECT_FALSE(m.program.bundle_url); }},
      {"environmentVariables absent is empty", [](json& j) { j["program"].erase("environmentVariables"); }, true,
       [](const DeploymentManifest& m) { EXPECT_TRUE(m.program.environment_variables.empty()); }},
      {"environmentVariables null", [](json& j) { j["program"]["environmentVariables"] = nullptr; }, false},
      {"environment value as a number", [](json& j) { j["program"]["environmentVariables"]["PORT"] = 8080; }, false},
      {"environment as an array", [](json& j) { j["program"]["environmentVariables"] = {"PORT=1"}; }, false},
      {"visibility as a string", [](json& j) { j["accessibility"]["isVisibleOnDeviceAppScreen"] = "true"; }, false},
      {"visibility as a number", [](json& j) { j["accessibility"]["isVisibleOnDeviceAppScreen"] = 1; }, false},
      {"registry null is absent", [](json& j) { j["registry"] = nullptr; }, true,
       [](const DeploymentManifest& m) { EXPECT_FALSE(m.registry); }},
      {"registry without password", [](json& j) { j["registry"].erase("password"); }, false},
      {"imageSource absent", [](json& j) { j.erase("imageSource"); }, true,
       [](const DeploymentManifest& m) { EXPECT_FALSE(m.image_source); }},
      {"imageSource without imageTag", [](json& j) { j["imageSource"].erase("imageTag"); }, false},
      {"empty credentials read with every field absent",
       [](json& j) { j["imageSource"]["credentials"] = json::object(); }, true,
       [](const DeploymentManifest& m) {
         // An ASSERT here returns only from this lambda, so the loop goes on to the next case.
         ASSERT_TRUE(m.image_source->credentials);
         // An empty credentials object must equal a default-constructed one, so every field reads
         // as absent.
         EXPECT_EQ(*m.image_source->credentials, velmora::parts::manifest::ExternalContainerImageCredentials{});
       }},
      {"credential as a boolean", [](json& j) { j["imageSource"]["credentials"]["region"] = true; }, false},
      {"program as an array of four strings",
       [](json& j) {
         // Program fields are given by position: id, name, bundleUrl, imageName. Four elements are
         // enough, and the environment then reads as empty.
         j["program"] = {"app-2", "App 2", "https://x/c.zip", "img"};
       },
       true,
       [](const DeploymentManifest& m) {
         EXPECT_EQ(m.program.id, "app-2");
         EXPECT_EQ(m.program.image_name, "img");
         EXPECT_TRUE(m.program.environment_variables.empty());
       }},
      {"program array with null bundleUrl and variables",
       [](json& j) {
         // A null third element reads as an absent bundleUrl, and an optional fifth object
         // supplies the environment variables.
         j["program"] = json::array({"a", "b", nullptr, "img", {{"K", "V"}}});
       },
       true,
       [](const DeploymentManifest& m) {
         EXPECT_FALSE(m.program.bundle_url);
         EXPECT_EQ(m.program.environment_variables.at("K"), "V");
       }},
      {"program array too short",
       [](json& j) {
         // Three elements stop before imageName and must fail.
         j["program"] = {"a", "b", "c"};
       },
       false},
      {"program array too long",
       [](json& j) {
         // Six elements go one past the optional environment map and must fail.
         j["program"] = json::array({"a", "b", "c", "d", json::object(), "e"});
       },
       false},
      {"accessibility as an array",
       [](json& j) {
         // Positional accessibility: the first element is the visibility flag, and the nulls leave
         // URL and icon unset.
         j["accessibility"] = json::array({false, nullptr, nullptr});
       },
       true, [](const DeploymentManifest& m) { EXPECT_FALSE(m.accessibility.is_visible_on_device_app_screen); }},
      {"data null", [](json& j) { j = nullptr; }, false},
      {"data a string", [](json& j) { j = "deploy"; }, false},
  };
  // Every case gets its own copy of base(), so one case's change never leaks into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json j = base();
    c.change(j);
    auto m = DeploymentManifest::from_json(j);
    // On a mismatch, prints the reader's error message, or "read" when a manifest that should fail
    // was accepted.
    ASSERT_EQ(m.ok(), c.reads) << (m.ok() ? std::string("read") : m.error().message);
    if (c.check) c.check(*m);
  }
}

TEST(ManifestTest, WholeManifestAsArrayAndRepeatedKeys) {
  // The whole manifest is given as a positional array. The nulls at the registry's and the image
  // source's positions read as absent, and "b9" lands in build_id.
  auto arr =
      json::array({nullptr, "dev", "b9", nullptr, {"p", "P", nullptr, "img"}, nullptr, {true, nullptr, nullptr}});
  auto m = DeploymentManifest::from_json(arr);
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->build_id, "b9");
  EXPECT_FALSE(m->registry);
  EXPECT_FALSE(m->image_source);

  // The last occurrence of a repeated key counts, inside nested records too.
  auto text = base().dump();
  // dump() sorts keys and writes no spaces, so index 1 is just after the opening brace. The text
  // then holds buildId three times: "first", the original "b1", and "last".
  text.insert(1, R"("buildId":"first",)");
  text.insert(text.size() - 1, R"(,"buildId":"last")");
  // The offset lands just past program's opening brace, so "dup-first" comes before the original
  // id "app-1", which must win.
  auto pos = text.find(R"("program":{)") + std::string(R"("program":{)").size();
  text.insert(pos, R"("id":"dup-first",)");
  m = DeploymentManifest::from_json(json::parse(text));
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->build_id, "last");
  EXPECT_EQ(m->program.id, "app-1");
}

}  // namespace
