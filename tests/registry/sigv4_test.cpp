// The signer against the worked examples AWS publishes for Signature Version 4 (credentials
// AKIDEXAMPLE / wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY, 2015-08-30 12:36:00 UTC, us-east-1).
#include "parts/deploy/registry/sigv4.hpp"

#include <gtest/gtest.h>

namespace velmora::parts::deploy::registry::sigv4 {
namespace {

// The published example key pair, valid only with the example timestamp and scopes below.
const Credentials EXAMPLE_KEY{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
// SHA-256 of an empty body. It is the payload hash that ends each canonical request in these
// examples.
constexpr const char* EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Each example checks both the canonical request text and the final hex signature. scope holds the
// timestamp, region and service used for key derivation.
struct Example {
  const char* label;
  Request request;
  Scope scope;
  std::string canonical;
  const char* signature;
};

TEST(SigV4, PublishedExamples) {
  // The IAM case adds query parameters and a content-type header. The query-order case lists
  // Param2 before Param1, so sorting is exercised.
  const Example examples[] = {
      {"IAM ListUsers",
       {"GET",
        "/",
        {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
        {{"Host", "iam.amazonaws.com"},
         {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
         {"X-Amz-Date", "20150830T123600Z"}},
        ""},
       {"20150830T123600Z", "us-east-1", "iam"},
       std::string("GET\n/\nAction=ListUsers&Version=2010-05-08\n"
                   "content-type:application/x-www-form-urlencoded; charset=utf-8\nhost:iam.amazonaws.com\n"
                   "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n") +
           EMPTY_SHA256,
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
      {"get-vanilla",
       {"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, ""},
       {"20150830T123600Z", "us-east-1", "service"},
       std::string("GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n") +
           EMPTY_SHA256,
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {"GET",
        "/",
        {{"Param2", "value2"}, {"Param1", "value1"}},
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        ""},
       {"20150830T123600Z", "us-east-1", "service"},
       std::string("GET\n/\nParam1=value1&Param2=value2\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
                   "host;x-amz-date\n") +
           EMPTY_SHA256,
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-vanilla",
       {"POST", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, ""},
       {"20150830T123600Z", "us-east-1", "service"},
       std::string("POST\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n") +
           EMPTY_SHA256,
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(e.label);
    // The canonical text is checked before the signature, so a mismatch can be traced to
    // canonicalisation rather than key derivation.
    EXPECT_EQ(canonical_request(e.request), e.canonical);
    EXPECT_EQ(signature(e.request, e.scope, EXAMPLE_KEY), e.signature);
  }
  // The intermediate values AWS lists for the IAM example.
  EXPECT_EQ(string_to_sign(examples[0].request, examples[0].scope),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  // The header joins the key id and a scope made from the date part of the timestamp, region,
  // service and "aws4_request". The signed header list and the signature follow.
  EXPECT_EQ(authorization(examples[0].request, examples[0].scope, EXAMPLE_KEY),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

// Header values are trimmed and inner blanks collapsed; repeated names are joined; query
// names and values are encoded with only the unreserved characters left as they are.
TEST(SigV4, CanonicalForms) {
  // An empty path becomes "/". Query pairs are sorted by name and then value. Header names are
  // lower-cased, sorted and deduplicated, with their values joined by commas in the given order.
  // The payload hash covers the body "{}".
  Request r{"POST",
            "",
            {{"b", "x y"}, {"a", "1/2+3~"}, {"a", "0"}},
            {{"My-Header2", "  \"a   b   c\"  "}, {"Host", "h"}, {"my-header1", "v1"}, {"MY-HEADER1", "v2"}},
            "{}"};
  EXPECT_EQ(canonical_request(r),
            "POST\n/\na=0&a=1%2F2%2B3~&b=x%20y\nhost:h\nmy-header1:v1,v2\n"
            "my-header2:\"a b c\"\n\nhost;my-header1;my-header2\n" +
                sha256_hex("{}"));
  // 1440938160 seconds after the epoch is the examples' timestamp, written in compact UTC form.
  EXPECT_EQ(amz_date(std::chrono::system_clock::from_time_t(1440938160)), "20150830T123600Z");
}

}  // namespace
}  // namespace velmora::parts::deploy::registry::sigv4
