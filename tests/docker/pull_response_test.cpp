// The raw authenticated pull's pure parts: the header value, the request bytes, the reply
// parser and the chunked decoder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "parts/deploy/docker.hpp"
#include "platform/encoding.hpp"
#include "tests/support/log_capture.hpp"

namespace docker = velmora::parts::deploy::docker;
using velmora::parts::deploy::RegistryCredentials;
using velmora::platform::DockerError;

namespace {

// Builds the header and checks that it uses no "+" or "/". It decodes it as base64url and returns
// the JSON text, or an empty string on any failure so the case comparison fails.
std::string decoded_header(const RegistryCredentials& c) {
  auto h = docker::registry_auth_header(c);
  EXPECT_TRUE(h.ok());
  if (!h.ok()) return {};
  EXPECT_EQ(h->find_first_of("+/"), std::string::npos) << *h;
  auto text = velmora::platform::encoding::base64url_decode(*h);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Only present fields are written, keys sorted bytewise. An empty username counts as present, and
// auth is left out whenever a password is given; the positional "all fields" case passes "a" as
// auth, and it still does not appear. Quotes, backslashes and newlines are JSON-escaped; valid
// non-ASCII UTF-8 passes through unchanged.
TEST(RegistryAuthHeader, PresentFieldsInByteOrder) {
  struct Case {
    const char* name;
    RegistryCredentials creds;
    const char* json;
  };
  const Case cases[] = {
      {"nothing present", {}, "{}"},
      {"empty username with a password: no auth key",
       {.username = "", .password = "pw", .auth = "a", .serveraddress = "reg:5000"},
       R"({"password":"pw","serveraddress":"reg:5000","username":""})"},
      {"password absent: auth is sent", {.username = "u", .auth = "dTpw"}, R"({"auth":"dTpw","username":"u"})"},
      {"all fields",
       {"u", "p", "a", "e@x", "s", "it", "rt"},
       R"({"email":"e@x","identitytoken":"it","password":"p","registrytoken":"rt","serveraddress":"s","username":"u"})"},
      {"escapes",
       {.username = "q\"\\\n", .password = "\xc3\xa9"},
       "{\"password\":\"\xc3\xa9\",\"username\":\"q\\\"\\\\\\n\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded_header(c.creds), c.json);
  }
  // Bytes with the characters "+/" in standard Base64 show the URL-safe alphabet.
  RegistryCredentials odd{.username = "\?\?>>\?\?"};
  auto h = docker::registry_auth_header(odd);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, "eyJ1c2VybmFtZSI6Ij8_Pj4_PyJ9");
}

// A field that is not valid UTF-8 gives an Encoding error instead of a header.
TEST(RegistryAuthHeader, InvalidUtf8IsAnEncodingError) {
  auto h = docker::registry_auth_header(RegistryCredentials{.password = std::string("\xff\xfe")});
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().kind, DockerError::Kind::Encoding);
}

// The reference is percent-encoded, with "/" and ":" escaped and a space turned into "+". The host
// is "docker" and the body is empty.
TEST(PullRequest, ExactBytes) {
  EXPECT_EQ(docker::build_pull_request("1.53", "registry.example/team/app:1.0 x", "HDR"),
            "POST /v1.53/images/create?fromImage=registry.example%2Fteam%2Fapp%3A1.0+x HTTP/1.1\r\n"
            "Host: docker\r\n"
            "User-Agent: tavrilo-agent\r\n"
            "X-Registry-Auth: HDR\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "\r\n");
}

// The whole body is decoded at once. Sizes are hex; an extension after ";" is ignored, and
// surrounding blanks and a "+" are tolerated. The CR LF after data is not checked, and reading
// stops at the zero chunk. Examples: "1a" is 26, matching a26, while "10" is 16 against 3 bytes,
// exceeding the length. Every failure is Io with io_kind "invalid data".
TEST(ChunkedDecoding, Cases) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> decoded;  // nothing: the error text below
    const char* error = "";
  };
  const std::string a26(26, 'a');
  const Case cases[] = {
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
      {"extension ignored, hex size", "1a;name=value\r\n" + a26 + "\r\n0\r\n", a26},
      {"upper-case hex, plus sign and blanks", " +A \r\n0123456789\r\n0\r\n", "0123456789"},
      {"data not followed by CR LF", "3\r\nabc2\r\nde\r\n0\r\n", "abcde"},
      {"trailer lines are not read", "1\r\nx\r\n0\r\nbroken trailer", "x"},
      {"bad size", "zz\r\nabc\r\n0\r\n\r\n", std::nullopt, "Docker returned an invalid chunk size"},
      {"empty size", "\r\nabc\r\n", std::nullopt, "Docker returned an invalid chunk size"},
      {"negative size", "-1\r\nabc\r\n", std::nullopt, "Docker returned an invalid chunk size"},
      {"size over 64 bits", "10000000000000000\r\nabc\r\n", std::nullopt, "Docker returned an invalid chunk size"},
      {"largest size", "ffffffffffffffff\r\nabc\r\n", std::nullopt, "Docker chunk exceeds response length"},
      {"size lies", "10\r\nabc\r\n0\r\n\r\n", std::nullopt, "Docker chunk exceeds response length"},
      {"no final chunk", "3\r\nabc\r\n", std::nullopt, "Docker returned an invalid chunked response"},
      {"size line without CR LF", "3\nabc", std::nullopt, "Docker returned an invalid chunked response"},
      {"empty body", "", std::nullopt, "Docker returned an invalid chunked response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = docker::decode_chunked_response(c.body);
    if (c.decoded) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(*r, *c.decoded);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, DockerError::Kind::Io);
      EXPECT_EQ(r.error().io_kind, "invalid data");
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

// A 2xx reply reads progress lines, skipping blank and non-JSON ones. The first error item fails
// the pull, using errorDetail.message when it is a string and "error" otherwise. A non-2xx reply
// gives Server with the body as the message, made valid UTF-8. A chunked Transfer-Encoding is
// matched in any case among several codings, and a later header replaces it. Malformed heads and
// statuses are Io and log nothing.
TEST(PullResponse, OutcomesAndLogLines) {
  const std::string ref = "registry.example/team/app:1.0";
  // The non-JSON line and the blank line are skipped, so this progress still counts as success.
  const std::string progress_ok = "{\"status\":\"Pulling fs layer\"}\r\nnot json\r\n\r\n{\"status\":\"Done\"}\r\n";
  auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  struct Case {
    const char* name;
    std::string reply;
    DockerError::Kind kind;  // Io with no log line, Server/Stream with the line below; ok when line is success
    bool ok;
    std::string message;
    std::string log;
  };
  const Case cases[] = {
      {"success with chunked progress",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(progress_ok) + "0\r\n\r\n",
       DockerError::Kind::Io, true, "", "INFO: Successfully pulled image: " + ref},
      {"empty body succeeds", "HTTP/1.0 200 OK\r\n\r\n", DockerError::Kind::Io, true, "",
       "INFO: Successfully pulled image: " + ref},
      {"error detail in the last progress line, header in any case, several codings",
       "HTTP/1.1 200 OK\r\ntRaNsFeR-eNcOdInG: gzip, CHUNKED\r\n\r\n" +
           chunk("{\"status\":\"x\"}\n{\"errorDetail\":{\"message\":\"denied\"},\"error\":\"other\"}\n") + "0\r\n\r\n",
       DockerError::Kind::Stream, false, "denied", "ERROR: Failed to pull image: " + ref + ". denied"},
      {"error text when the detail has no string message",
       "HTTP/1.1 200 OK\r\n\r\n{\"errorDetail\":{\"message\":5},\"error\":\"boom\"}\n{\"error\":\"later\"}",
       DockerError::Kind::Stream, false, "boom", "ERROR: Failed to pull image: " + ref + ". boom"},
      {"404 with a JSON body", "HTTP/1.1 404 Not Found\r\nContent-Length: 27\r\n\r\n{\"message\":\"no such image\"}",
       DockerError::Kind::Server, false, "{\"message\":\"no such image\"}",
       "ERROR: Failed to pull image: " + ref +
           ". Server responded with status code 404: {\"message\":\"no such image\"}"},
      {"plus sign before the status", "HTTP/1.1 +500 X\r\n\r\nbad \xff", DockerError::Kind::Server, false,
       "bad \xef\xbf\xbd",
       "ERROR: Failed to pull image: " + ref + ". Server responded with status code 500: bad \xef\xbf\xbd"},
      {"no blank line after the head", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", DockerError::Kind::Io, false,
       "Docker returned an invalid HTTP response", ""},
      {"shorter than four bytes", "\r\n", DockerError::Kind::Io, false, "Docker returned an invalid HTTP response", ""},
      {"nothing at all", "", DockerError::Kind::Io, false, "Docker returned an invalid HTTP response", ""},
      {"status not a number", "HTTP/1.1 OK\r\n\r\n", DockerError::Kind::Io, false,
       "Docker returned an invalid HTTP status", ""},
      {"status over 16 bits", "HTTP/1.1 70000 X\r\n\r\n", DockerError::Kind::Io, false,
       "Docker returned an invalid HTTP status", ""},
      {"status line without a second token", "HTTP/1.1\r\n\r\n", DockerError::Kind::Io, false,
       "Docker returned an invalid HTTP status", ""},
      {"lying chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfff\r\nshort\r\n",
       DockerError::Kind::Io, false, "Docker chunk exceeds response length", ""},
      {"chunked header replaced by a later one",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\nzz\r\n",
       DockerError::Kind::Io, true, "", "INFO: Successfully pulled image: " + ref},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::testing::LogCapture logs;
    auto r = docker::handle_pull_response(ref, c.reply);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().message, c.message);
      if (c.kind == DockerError::Kind::Server) {
        // The expected code comes from the reply text: 404 when it contains " 404 ", otherwise
        // 500, matching the two Server cases.
        EXPECT_EQ(r.error().status_code, c.reply.find(" 404 ") != std::string::npos ? 404 : 500);
      }
    }
    if (c.log.empty()) {
      EXPECT_TRUE(logs.messages().empty());
    } else {
      EXPECT_EQ(logs.messages(), std::vector<std::string>{c.log});
    }
  }
}

// Invalid input is replaced with U+FFFD. A sequence cut short gives one replacement, while an
// encoded surrogate gives one per byte; valid two- and four-byte sequences pass through.
TEST(Utf8Lossy, ReplacesInvalidSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                              // cut short: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: each byte
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(docker::utf8_lossy(in), out);
}

}  // namespace
