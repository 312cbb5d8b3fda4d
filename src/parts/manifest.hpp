// The deployment manifest: the payload of "deploy:advise", naming the program to deploy, the
// build it reports to, where its image comes from and how it shows on the local app screen.
// Plain records, read strictly from JSON (object or array form, exact types).
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_record.hpp"
#include "platform/result.hpp"

namespace velmora::parts::manifest {

// The deployment type that selects the external-image flow; anything else is a bundle.
inline constexpr std::string_view EXTERNAL_CONTAINER_IMAGE = "external-container-image";

struct DeploymentManifestRegistry {
  std::string host;
  std::string username;
  std::string password;

  static constexpr std::string_view json_name = "DeploymentManifestRegistry";
  static DeploymentManifestRegistry read_json(platform::json::Fields& f);
  bool operator==(const DeploymentManifestRegistry&) const = default;
};

struct DeploymentManifestProgram {
  std::string id;
  std::string name;
  std::optional<std::string> bundle_url;
  std::string image_name;
  std::map<std::string, std::string> environment_variables;

  static constexpr std::string_view json_name = "DeploymentManifestProgram";
  static DeploymentManifestProgram read_json(platform::json::Fields& f);
  bool operator==(const DeploymentManifestProgram&) const = default;
};

struct ExternalContainerImageCredentials {
  std::optional<std::string> username;
  std::optional<std::string> access_token;
  std::optional<std::string> aws_account_id;
  std::optional<std::string> region;
  std::optional<std::string> aws_access_key_id;
  std::optional<std::string> aws_secret_access_key;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;

  static constexpr std::string_view json_name = "ExternalContainerImageCredentials";
  static ExternalContainerImageCredentials read_json(platform::json::Fields& f);
  bool operator==(const ExternalContainerImageCredentials&) const = default;
};

struct ExternalContainerImageSource {
  std::string provider;
  std::string registry_host;
  std::string repository_path;
  std::string image_tag;
  std::string image_reference;
  std::optional<ExternalContainerImageCredentials> credentials;

  static constexpr std::string_view json_name = "ExternalContainerImageSource";
  static ExternalContainerImageSource read_json(platform::json::Fields& f);
  bool operator==(const ExternalContainerImageSource&) const = default;
};

struct DeploymentManifestAccessibility {
  bool is_visible_on_device_app_screen = false;
  std::optional<std::string> device_screen_app_url;
  std::optional<std::string> app_icon;

  static constexpr std::string_view json_name = "DeploymentManifestAccessibility";
  static DeploymentManifestAccessibility read_json(platform::json::Fields& f);
  bool operator==(const DeploymentManifestAccessibility&) const = default;
};

struct DeploymentManifest {
  std::optional<std::string> deployment_type;
  std::string device_name;
  std::string build_id;
  std::optional<DeploymentManifestRegistry> registry;
  DeploymentManifestProgram program;
  std::optional<ExternalContainerImageSource> image_source;
  DeploymentManifestAccessibility accessibility;

  static constexpr std::string_view json_name = "DeploymentManifest";
  static DeploymentManifest read_json(platform::json::Fields& f);
  bool operator==(const DeploymentManifest&) const = default;

  // True for the external-image flow, false for the bundle flow.
  bool is_external_image() const { return deployment_type && *deployment_type == EXTERNAL_CONTAINER_IMAGE; }

  // Reads the command's "data" value. A key given twice in one object counts with its last
  // occurrence (the value was parsed before).
  static platform::Result<DeploymentManifest> from_json(const nlohmann::json& data);
};

}  // namespace velmora::parts::manifest
