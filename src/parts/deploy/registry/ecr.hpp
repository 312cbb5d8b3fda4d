// Credentials for Amazon ECR: a short-lived registry token fetched with the account's access
// key through the ECR API's GetAuthorizationToken call (signed with Signature Version 4).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "parts/deploy/registry/registry.hpp"

namespace velmora::parts::deploy::registry::ecr {

// Requires awsAccountId, region, awsAccessKeyId and awsSecretAccessKey (in this order), asks
// Amazon ECR for a token and turns it into credentials for the registry host. Nothing is cached.
boost::asio::awaitable<platform::Result<RegistryCredentials>> credentials(
    const manifest::ExternalContainerImageSource& source);

// Splits a token (standard padded Base64 of "user:password") at its first ":".
platform::Result<std::pair<std::string, std::string>> decode_authorization_token(std::string_view token);

// The API address for a region: the configured ECR endpoint when one is set, otherwise
// "https://api.ecr.<region>.amazonaws.com/" ("...amazonaws.com.cn/" for the "cn-" regions). Fails
// for a region that is not a plain region name.
platform::Result<std::string> endpoint_for_region(std::string_view region);

}  // namespace velmora::parts::deploy::registry::ecr
