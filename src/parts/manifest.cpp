/*
 * Reads a deployment manifest out of JSON into the records declared beside it. from_json hands the
 * value to the shared record reader, which calls DeploymentManifest::read_json. That function
 * reads its own keys, and for the registry, program, image source and accessibility it calls the
 * nested record's read_json in turn. Each read_json only maps JSON keys to members and checks
 * nothing across fields.
 */
#include "parts/manifest.hpp"

namespace velmora::parts::manifest {

using platform::json::Fields;
using StringMap = std::map<std::string, std::string>;

DeploymentManifestRegistry DeploymentManifestRegistry::read_json(Fields& f) {
  DeploymentManifestRegistry r;
  r.host = f.required<std::string>("host");
  r.username = f.required<std::string>("username");
  r.password = f.required<std::string>("password");
  return r;
}

DeploymentManifestProgram DeploymentManifestProgram::read_json(Fields& f) {
  DeploymentManifestProgram p;
  p.id = f.required<std::string>("id");
  p.name = f.required<std::string>("name");
  p.bundle_url = f.optional<std::string>("bundleUrl");
  p.image_name = f.required<std::string>("imageName");
  // An absent environmentVariables gives the default map instead of failing the read.
  p.environment_variables = f.or_default<StringMap>("environmentVariables");
  return p;
}

// Every key is optional, so an object with none of them still reads; no combination of keys is
// checked here.
ExternalContainerImageCredentials ExternalContainerImageCredentials::read_json(Fields& f) {
  ExternalContainerImageCredentials c;
  c.username = f.optional<std::string>("username");
  c.access_token = f.optional<std::string>("accessToken");
  c.aws_account_id = f.optional<std::string>("awsAccountId");
  c.region = f.optional<std::string>("region");
  c.aws_access_key_id = f.optional<std::string>("awsAccessKeyId");
  c.aws_secret_access_key = f.optional<std::string>("awsSecretAccessKey");
  c.client_id = f.optional<std::string>("clientId");
  c.client_secret = f.optional<std::string>("clientSecret");
  return c;
}

ExternalContainerImageSource ExternalContainerImageSource::read_json(Fields& f) {
  ExternalContainerImageSource s;
  s.provider = f.required<std::string>("provider");
  s.registry_host = f.required<std::string>("registryHost");
  s.repository_path = f.required<std::string>("repositoryPath");
  s.image_tag = f.required<std::string>("imageTag");
  s.image_reference = f.required<std::string>("imageReference");
  // The nested object is read by ExternalContainerImageCredentials::read_json through the same
  // Fields machinery.
  s.credentials = f.optional<ExternalContainerImageCredentials>("credentials");
  return s;
}

DeploymentManifestAccessibility DeploymentManifestAccessibility::read_json(Fields& f) {
  DeploymentManifestAccessibility a;
  a.is_visible_on_device_app_screen = f.required<bool>("isVisibleOnDeviceAppScreen");
  a.device_screen_app_url = f.optional<std::string>("deviceScreenAppUrl");
  a.app_icon = f.optional<std::string>("appIcon");
  return a;
}

DeploymentManifest DeploymentManifest::read_json(Fields& f) {
  DeploymentManifest m;
  // When deploymentType is absent, is_external_image() is false and the manifest follows the
  // bundle flow.
  m.deployment_type = f.optional<std::string>("deploymentType");
  m.device_name = f.required<std::string>("deviceName");
  m.build_id = f.required<std::string>("buildId");
  // registry and imageSource may be left out, but program and accessibility must be present or the
  // whole read fails.
  m.registry = f.optional<DeploymentManifestRegistry>("registry");
  m.program = f.required<DeploymentManifestProgram>("program");
  m.image_source = f.optional<ExternalContainerImageSource>("imageSource");
  m.accessibility = f.required<DeploymentManifestAccessibility>("accessibility");
  return m;
}

// read_record finds the record's read_json and json_name through the type.
platform::Result<DeploymentManifest> DeploymentManifest::from_json(const nlohmann::json& data) {
  return platform::json::read_record<DeploymentManifest>(data);
}

}  // namespace velmora::parts::manifest
