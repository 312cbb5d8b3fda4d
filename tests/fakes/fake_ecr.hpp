// Stand-in for the Amazon ECR API: an HTTPS endpoint (test PKI) with scripted answers to
// GetAuthorizationToken, and a check of each received request as the service would make it:
// operation, content type, credential scope, freshness and Signature Version 4 signature.
#pragma once

#include <string>
#include <vector>

#include "tests/fakes/fake_cloud.hpp"

namespace velmora::fakes {

class FakeEcr {
 public:
  // The key the service knows; requests signed with another one fail the check.
  FakeEcr(std::string access_key_id, std::string secret_access_key);

  // "https://127.0.0.1:<port>/", the address to configure as the ECR endpoint.
  std::string endpoint() const;

  // The standing answer to every call.
  void set_answer(CloudAnswer answer);
  // A 200 answer with one authorization-data element holding the token.
  void answer_token(const std::string& token);

  std::vector<RecordedRequest> requests() const;

  // Empty when the request is a GetAuthorizationToken call validly signed with the key for
  // the region; otherwise what is wrong with it.
  std::string check(const RecordedRequest& request, const std::string& region) const;

 private:
  std::string access_key_id_;
  std::string secret_access_key_;
  FakeCloud cloud_;
};

}  // namespace velmora::fakes
