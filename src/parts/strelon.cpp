#include "parts/strelon.hpp"

// g++ 12 pairs Asio's coroutine-frame operator delete with the wrong allocation in some
// coroutines and warns falsely.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <cctype>
#include <nlohmann/json.hpp>

#include "platform/encoding.hpp"
#include "platform/json_record.hpp"

namespace velmora::parts::strelon {

namespace asio = boost::asio;
namespace json = platform::json;

namespace {

struct RequestRecord {
  TunnelRequest r;
  static constexpr std::string_view json_name = "TunnelMessage";
  static RequestRecord read_json(json::Fields& f) {
    RequestRecord out;
    out.r.request_id = f.required<std::string>("request_id");
    out.r.guid = f.required<std::string>("guid");
    out.r.forward_url = f.required<std::string>("forward_url");
    out.r.method = f.required<std::string>("method");
    out.r.path = f.required<std::string>("path");
    out.r.headers = f.required<std::map<std::string, std::string>>("headers");
    out.r.body = f.optional<std::string>("body");
    return out;
  }
};

struct ResponseRecord {
  TunnelResponse r;
  static constexpr std::string_view json_name = "TunnelMessage";
  static ResponseRecord read_json(json::Fields& f) {
    ResponseRecord out;
    out.r.request_id = f.required<std::string>("request_id");
    out.r.status = f.required<std::uint16_t>("status");
    out.r.headers = f.required<std::map<std::string, std::string>>("headers");
    if (auto pairs = f.optional<std::vector<std::vector<std::string>>>("header_pairs")) {
      std::vector<std::pair<std::string, std::string>> list;
      for (auto& p : *pairs) {
        if (p.size() != 2) f.fail("header_pairs: invalid length, expected an array of 2 elements");
        list.emplace_back(std::move(p[0]), std::move(p[1]));
      }
      out.r.header_pairs = std::move(list);
    }
    out.r.body = f.optional<std::string>("body");
    return out;
  }
};

struct TagRecord {
  std::string type;
  static constexpr std::string_view json_name = "TunnelMessage";
  static TagRecord read_json(json::Fields& f) { return {f.required<std::string>("type")}; }
};

struct EnvelopeRecord {
  std::string payload;
  std::string message_id;
  static constexpr std::string_view json_name = "PulsarConsumerMessage";
  static EnvelopeRecord read_json(json::Fields& f) {
    return {f.required<std::string>("payload"), f.required<std::string>("messageId")};
  }
};

// A message whose "type" names a variant; the rest is read as that variant. Only the object
// form is a tagged message.
template <typename Record>
platform::Result<TunnelMessage> read_variant(const json::Document& doc) {
  auto r = json::read_record<Record>(doc);
  if (!r) return r.error();
  return TunnelMessage(std::move(r->r));
}

TunnelResponse error_answer(std::string request_id, std::uint16_t status) {
  TunnelResponse r;
  r.request_id = std::move(request_id);
  r.status = status;
  return r;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_method(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool visible_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

// What RFC 3986 allows as they are in a path, and in a query.
constexpr boost::urls::grammar::lut_chars PATH_CHARS = boost::urls::pchars + boost::urls::grammar::lut_chars("/");
constexpr boost::urls::grammar::lut_chars QUERY_CHARS = boost::urls::pchars + boost::urls::grammar::lut_chars("/?");

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Browsers send bytes in paths and queries that RFC 3986 does not allow there (brackets,
// braces, "|", spaces, raw UTF-8), and the URL parser is strict. So, as browsers do before
// sending, every such byte of the path and the query is percent-encoded, a "%" that starts no
// escape included; existing "%XX" escapes, the scheme and the authority stay as they are. A
// "#" is encoded too: a request target has no fragment.
std::string escape_target(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto target = url.find_first_of("/?#", scheme_end + 3);
  if (target == std::string_view::npos) return std::string(url);
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out(url.substr(0, target));
  bool in_query = false;
  for (std::size_t i = target; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '%' && i + 2 < url.size() && is_hex(url[i + 1]) && is_hex(url[i + 2])) {
      out.append(url.substr(i, 3));
      i += 2;
      continue;
    }
    in_query = in_query || c == '?';
    if (in_query ? QUERY_CHARS(c) : PATH_CHARS(c)) {
      out += c;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    out += '%';
    out += HEX[u >> 4];
    out += HEX[u & 0x0F];
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string to_json(const TunnelMessage& message) {
  nlohmann::ordered_json out;
  if (const auto* req = std::get_if<TunnelRequest>(&message)) {
    out["type"] = "request";
    out["request_id"] = req->request_id;
    out["guid"] = req->guid;
    out["forward_url"] = req->forward_url;
    out["method"] = req->method;
    out["path"] = req->path;
    out["headers"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : req->headers) out["headers"][k] = v;
    out["body"] = req->body ? nlohmann::ordered_json(*req->body) : nullptr;
  } else {
    const auto& res = std::get<TunnelResponse>(message);
    out["type"] = "response";
    out["request_id"] = res.request_id;
    out["status"] = res.status;
    out["headers"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : res.headers) out["headers"][k] = v;
    if (res.header_pairs) {
      out["header_pairs"] = nlohmann::ordered_json::array();
      for (const auto& [k, v] : *res.header_pairs) out["header_pairs"].push_back({k, v});
    }
    out["body"] = res.body ? nlohmann::ordered_json(*res.body) : nullptr;
  }
  return out.dump();
}

platform::Result<TunnelMessage> parse_tunnel_message(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc) return doc.error();
  if (!doc->root().is_object()) {
    return platform::Error{"invalid type: " + json::describe(doc->root()) + ", expected internally tagged enum TunnelMessage"};
  }
  auto tag = json::read_record<TagRecord>(*doc);
  if (!tag) return tag.error();
  if (tag->type == "request") return read_variant<RequestRecord>(*doc);
  if (tag->type == "response") return read_variant<ResponseRecord>(*doc);
  return platform::Error{"unknown variant `" + tag->type + "`, expected `request` or `response`"};
}

platform::Result<Unwrapped> unwrap_from_pulsar(std::string_view text) {
  auto envelope = json::parse_record<EnvelopeRecord>(text);
  if (!envelope) return envelope.error();
  auto payload = platform::encoding::base64_decode_checked(envelope->payload);
  if (!payload) return payload.error();
  auto message = parse_tunnel_message(*payload);
  if (!message) return message.error();
  return Unwrapped{std::move(*message), std::move(envelope->message_id)};
}

std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context) {
  // The context is JSON-escaped: a request id is the cloud's text, and quotes in it must not
  // change the frame. Ordinary ids give the same bytes as plain insertion.
  const std::string escaped_context = nlohmann::json(std::string(context)).dump();
  return R"({"payload":")" + platform::encoding::base64_encode(to_json(message)) + R"(","context":)" +
         escaped_context + "}";
}

struct OutboundSender::Token {
  explicit Token(platform::SharedChannel<std::string> c) : channel(std::move(c)) {}
  ~Token() { channel->close(); }
  platform::SharedChannel<std::string> channel;
};

OutboundSender::OutboundSender(platform::SharedChannel<std::string> channel)
    : channel_(std::move(channel)), token_(std::make_shared<Token>(channel_)) {}

asio::awaitable<bool> OutboundSender::send(std::string text) const { co_return co_await channel_->send(std::move(text)); }

asio::awaitable<TunnelResponse> handle_forwarded_request(std::shared_ptr<const platform::HttpClient> client,
                                                         TunnelRequest request) {
  std::string base = request.forward_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + request.path;
  spdlog::debug("Strelon tunnel: forwarding {} {} (request_id={})", request.method, url, request.request_id);

  std::string method = request.method;
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!valid_method(method)) co_return error_answer(request.request_id, 400);

  platform::HttpRequest out;
  out.method = method;
  out.url = escape_target(url);
  out.follow_redirects = false;
  bool headers_ok = true;
  for (const auto& [name, value] : request.headers) {
    const std::string l = lower(name);
    if (l == "transfer-encoding" || l == "connection" || l == "keep-alive" || l == "host") continue;
    const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
                           return is_token_char(static_cast<unsigned char>(c));
                         });
    headers_ok = headers_ok && name_ok && valid_header_value(value);
    out.headers.push_back({name, value});
  }

  if (request.body) {
    auto decoded = platform::encoding::base64_decode_checked(*request.body);
    if (!decoded) {
      spdlog::warn("Strelon tunnel: bad body encoding for {}: {}", request.request_id, decoded.error().message);
      co_return error_answer(request.request_id, 400);
    }
    out.body = std::move(*decoded);
    // An explicitly empty body is still a body.
    bool has_length = false;
    for (const auto& h : out.headers) has_length = has_length || lower(h.name) == "content-length";
    if (!has_length) out.headers.push_back({"Content-Length", std::to_string(out.body.size())});
  }

  if (!headers_ok) {
    spdlog::error("Strelon tunnel: forward failed for {}: {}", request.request_id, "invalid HTTP header name or value");
    co_return error_answer(request.request_id, 502);
  }
  auto answer = co_await client->send(std::move(out));
  if (!answer) {
    if (answer.error().in_body) {
      spdlog::error("Strelon tunnel: failed to read response body for {}: {}", request.request_id,
                    answer.error().message);
    } else {
      spdlog::error("Strelon tunnel: forward failed for {}: {}", request.request_id, answer.error().message);
    }
    co_return error_answer(request.request_id, 502);
  }

  TunnelResponse response;
  response.request_id = request.request_id;
  response.status = static_cast<std::uint16_t>(answer->status);
  response.header_pairs.emplace();
  // All values of one name together, names in the order they first appeared.
  std::vector<std::string> names;
  for (const auto& h : answer->headers) {
    const std::string l = lower(h.name);
    if (std::find(names.begin(), names.end(), l) == names.end()) names.push_back(l);
  }
  for (const auto& name : names) {
    for (const auto& h : answer->headers) {
      if (lower(h.name) != name || !visible_header_value(h.value)) continue;
      response.headers[name] = h.value;
      response.header_pairs->emplace_back(name, h.value);
    }
  }
  if (!answer->body.empty()) response.body = platform::encoding::base64_encode(answer->body);
  spdlog::debug("Strelon tunnel: response {} for request_id={}", response.status, request.request_id);
  co_return response;
}

asio::awaitable<void> request_task(std::shared_ptr<const platform::HttpClient> client, TunnelRequest request,
                                   OutboundSender outbound) {
  const std::string request_id = request.request_id;
  TunnelResponse answer = co_await handle_forwarded_request(std::move(client), std::move(request));
  std::string text = wrap_for_pulsar(answer, request_id);
  const std::size_t n = text.size();
  if (n <= RESPONSE_SIZE_LIMIT) {
    spdlog::info("Strelon tunnel: sending response for {} ({} bytes)", request_id, n);
    if (co_await outbound.send(std::move(text))) {
      spdlog::info("Strelon tunnel: response sent for {} ({} bytes)", request_id, n);
    } else {
      spdlog::error("Strelon tunnel: failed to send response for {}: {}", request_id, "the outbound queue is closed");
    }
    co_return;
  }
  spdlog::error("Strelon tunnel: response too large ({} bytes, limit {}) for {}, sending 502", n, RESPONSE_SIZE_LIMIT,
                request_id);
  std::string replacement = wrap_for_pulsar(error_answer(request_id, 502), request_id);
  (void)co_await outbound.send(std::move(replacement));
}

}  // namespace velmora::parts::strelon
