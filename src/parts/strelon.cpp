#include "parts/strelon.hpp"

// g++ 12 pairs Asio's coroutine-frame operator delete with the wrong allocation in some
// coroutines and warns falsely.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <unordered_map>

#include "parts/durations.hpp"
#include "platform/encoding.hpp"
#include "platform/json_record.hpp"
#include "platform/timing.hpp"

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
  return std::isalnum(c) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_method(std::string_view m) {
  return !m.empty() &&
         std::all_of(m.begin(), m.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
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

// Where a request goes: scheme, host and port, in one spelling.
struct Origin {
  std::string scheme;
  std::string host;
  unsigned port = 0;
  bool operator==(const Origin&) const = default;
};

// The origin of an absolute URL, as the HTTP client connects to it: letters in lower case,
// escapes in a host name decoded, IP addresses in their usual form, the scheme's default port
// filled in. Nothing for a text that is not an absolute URL with an authority.
std::optional<Origin> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  Origin o;
  o.scheme = lower(u.scheme());
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      o.host = u.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      o.host = u.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      o.host = lower(u.host());
      break;
    default:
      o.host = lower(u.encoded_host());
      break;
  }
  if (u.has_port() && !u.port().empty()) {
    const std::string_view port = u.port();
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), o.port);
    if (ec != std::errc() || end != port.data() + port.size() || o.port > 65535) return std::nullopt;
  } else if (u.scheme_id() == boost::urls::scheme::http) {
    o.port = 80;
  } else if (u.scheme_id() == boost::urls::scheme::https) {
    o.port = 443;
  }
  return o;
}

// Request headers that are not relayed: the relay writes the framing (Content-Length,
// Transfer-Encoding) and Host itself, and the others concern one connection only. So do the
// headers that a relayed Connection header names.
constexpr std::string_view UNRELAYED_HEADERS[] = {"host",       "content-length", "transfer-encoding",
                                                  "connection", "keep-alive",     "proxy-connection",
                                                  "te",         "trailer",        "upgrade"};

std::set<std::string> unrelayed_header_names(const std::map<std::string, std::string>& headers) {
  std::set<std::string> names(std::begin(UNRELAYED_HEADERS), std::end(UNRELAYED_HEADERS));
  for (const auto& [name, value] : headers) {
    if (lower(name) != "connection") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const auto first = item.find_first_not_of(" \t");
      if (first == std::string_view::npos) continue;
      item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
      names.insert(lower(item));
    }
  }
  return names;
}

std::size_t base64_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Appends the Base64 text of the pieces, taken as one run of bytes, to `out`. Encoded a block
// at a time (whole groups of three bytes), so no copy of the whole run is made.
void append_base64(std::string& out, std::span<const std::string_view> pieces) {
  constexpr std::size_t BLOCK = 3 * 16 * 1024;
  std::string block;
  block.reserve(BLOCK);
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      const std::size_t take = std::min(BLOCK - block.size(), piece.size());
      block.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (block.size() == BLOCK) {
        out += platform::encoding::base64_encode(block);
        block.clear();
      }
    }
  }
  if (!block.empty()) out += platform::encoding::base64_encode(block);
}

// Frees a string's buffer now (clearing alone keeps it).
void discard(std::string& s) { std::string().swap(s); }

// The origin as a URL's beginning, for log lines: "http://127.0.0.1:8080".
std::string origin_text(const Origin& o) {
  const bool v6 = o.host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}", o.scheme, v6 ? "[" : "", o.host, v6 ? "]" : "", o.port);
}

// A relayed answer with the share of the budget its body holds.
struct Forwarded {
  TunnelResponse response;
  RelayBudget::Lease lease;
};

// The share of the budget an answer's body holds, taken as the body comes in.
struct AnswerShare {
  explicit AnswerShare(std::shared_ptr<RelayBounds> b) : bounds(std::move(b)) {}
  std::shared_ptr<RelayBounds> bounds;
  RelayBudget::Lease lease;
  bool refused = false;  // no room came within STRELON_SHARE_WAIT (or ever would)
};

// Makes `share` hold at least `bytes`, waiting for the room that is missing; false (and the
// share marked refused) when it did not come in time.
asio::awaitable<bool> hold_at_least(std::shared_ptr<AnswerShare> share, std::uint64_t bytes) {
  if (bytes <= share->lease.bytes()) co_return true;
  const auto missing = static_cast<std::size_t>(bytes - share->lease.bytes());
  const auto wait = platform::timing::scaled(durations::STRELON_SHARE_WAIT);
  auto more = co_await share->bounds->budget.reserve(missing, wait, share->lease.bytes());
  if (!more) {
    share->refused = true;
    co_return false;
  }
  share->lease.merge(std::move(*more));
  co_return true;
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
    return platform::Error{"invalid type: " + json::describe(doc->root()) +
                           ", expected internally tagged enum TunnelMessage"};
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

std::string wrap_for_pulsar(TunnelMessage message, std::string_view context) {
  // The body, the one large member, is Base64 text and needs no JSON escaping: it is spliced
  // in after the rest is written (its "null" replaced), and the whole is encoded piece by
  // piece, so the body is never copied whole.
  std::optional<std::string> body = std::visit([](auto& m) { return std::exchange(m.body, std::nullopt); }, message);
  std::string json = to_json(message);
  if (body) json.resize(json.size() - std::string_view("null}").size());
  const std::string_view parts[] = {json, "\"", body ? std::string_view(*body) : std::string_view(), "\"}"};
  const std::span<const std::string_view> pieces(parts, body ? std::size(parts) : 1);
  std::size_t json_size = 0;
  for (auto piece : pieces) json_size += piece.size();
  // The context is JSON-escaped: a request id is the cloud's text, and quotes in it must not
  // change the frame. Ordinary ids give the same bytes as plain insertion.
  const std::string escaped_context = nlohmann::json(std::string(context)).dump();
  constexpr std::string_view HEAD = R"({"payload":")", MIDDLE = R"(","context":)";
  std::string out;
  out.reserve(HEAD.size() + base64_size(json_size) + MIDDLE.size() + escaped_context.size() + 1);
  out += HEAD;
  append_base64(out, pieces);
  out += MIDDLE;
  out += escaped_context;
  out += '}';
  return out;
}

std::size_t largest_relayed_body() {
  static const std::size_t largest = [] {
    // The smallest message of an answer with a body: its JSON, with an empty body, and the
    // producer text around that JSON's Base64.
    TunnelResponse smallest{.status = 200};
    smallest.header_pairs.emplace();
    smallest.body = "";
    const std::size_t json = to_json(smallest).size();
    const std::size_t frame = wrap_for_pulsar(smallest, "").size() - base64_size(json);
    // The payload holds at most this many Base64 groups, so the JSON at most three bytes each;
    // the body's Base64 fills the rest in groups of four characters, three body bytes each.
    const std::size_t payload_groups = (RESPONSE_SIZE_LIMIT - frame) / 4;
    return (3 * payload_groups - json) / 4 * 3;
  }();
  return largest;
}

struct OutboundSender::Token {
  explicit Token(OutboundQueue c) : channel(std::move(c)) {}
  ~Token() { channel->close(); }
  OutboundQueue channel;
};

OutboundSender::OutboundSender(OutboundQueue channel)
    : channel_(std::move(channel)), token_(std::make_shared<Token>(channel_)) {}

asio::awaitable<bool> OutboundSender::send(OutboundMessage message) const {
  co_return co_await channel_->send(std::move(message));
}

namespace {

asio::awaitable<Forwarded> forward(std::shared_ptr<const platform::HttpClient> client,
                                   std::shared_ptr<RelayBounds> bounds, TunnelRequest request) {
  std::string base = request.forward_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + request.path;
  const std::string& id = request.request_id;
  spdlog::debug("Strelon tunnel: forwarding {} {} (request_id={})", request.method, url, id);

  std::string method = request.method;
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!valid_method(method)) co_return Forwarded{error_answer(id, 400)};

  platform::HttpRequest out;
  out.method = method;
  out.url = escape_target(url);
  out.follow_redirects = false;

  // The path is appended as it stands, so it could continue forward_url's authority (a "@"
  // making the rest userinfo, digits continuing the port): only a target on forward_url's own
  // scheme, host and port is sent.
  const auto origin = origin_of(escape_target(base));
  if (!origin) {
    spdlog::error("Strelon tunnel: forward failed for {}: {}", id, "invalid forward_url");
    co_return Forwarded{error_answer(id, 502)};
  }
  if (origin_of(out.url) != origin) {
    spdlog::warn("Strelon tunnel: target outside the origin of forward_url for {}", id);
    co_return Forwarded{error_answer(id, 400)};
  }

  // Held until the service's connection is closed.
  std::optional<RequestSlots::Slot> slot;
  if (bounds) {
    auto taken = bounds->slots.take(origin_text(*origin));
    if (const auto* refused = std::get_if<RequestSlots::Refusal>(&taken)) {
      if (refused->per_origin) {
        spdlog::warn("Strelon tunnel: {} requests already in flight to {} (at most {}); answering 503 for {}",
                     refused->in_flight, origin_text(*origin), refused->limit, id);
      } else {
        spdlog::warn("Strelon tunnel: {} requests already in flight (at most {}); answering 503 for {}",
                     refused->in_flight, refused->limit, id);
      }
      co_return Forwarded{error_answer(id, 503)};
    }
    slot.emplace(std::get<RequestSlots::Slot>(std::move(taken)));
  }

  const std::set<std::string> unrelayed = unrelayed_header_names(request.headers);
  bool headers_ok = true;
  for (const auto& [name, value] : request.headers) {
    if (unrelayed.count(lower(name))) continue;
    const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return is_token_char(static_cast<unsigned char>(c));
    });
    headers_ok = headers_ok && name_ok && valid_header_value(value);
    out.headers.push_back({name, value});
  }

  // The body, held once (the HTTP client sends it from here), with its share of the budget.
  // It is in memory already, so it takes its share at once or is refused: waiting would hold
  // it outside the budget.
  RelayBudget::Lease body_share;
  if (request.body) {
    auto decoded = platform::encoding::base64_decode_checked(*request.body);
    if (!decoded) {
      spdlog::warn("Strelon tunnel: bad body encoding for {}: {}", id, decoded.error().message);
      co_return Forwarded{error_answer(id, 400)};
    }
    out.body = std::move(*decoded);
    discard(*request.body);
    if (bounds) {
      auto share = bounds->budget.try_reserve(out.body.size());
      if (!share) {
        spdlog::warn("Strelon tunnel: no room for the body of {} ({} bytes) in the relay's budget; answering 503", id,
                     out.body.size());
        co_return Forwarded{error_answer(id, 503)};
      }
      body_share = std::move(*share);
    }
    // The length of what is sent, also for an empty body (which is still a body).
    out.headers.push_back({"Content-Length", std::to_string(out.body.size())});
  }

  if (!headers_ok) {
    spdlog::error("Strelon tunnel: forward failed for {}: {}", id, "invalid HTTP header name or value");
    co_return Forwarded{error_answer(id, 502)};
  }

  // A body that cannot fit the answer's message is not read further.
  platform::HttpClientOptions options = client->options();
  options.max_body_bytes = std::min(options.max_body_bytes, largest_relayed_body());
  const platform::HttpClient capped(options);
  out.idle_timeout = platform::timing::scaled(durations::STRELON_SILENCE_LIMIT);
  out.timeout = platform::timing::scaled(durations::STRELON_ANSWER_LIMIT);
  out.max_header_fields = ANSWER_HEADER_FIELDS;
  // The answer's body takes its share of the budget: its announced length before it is read,
  // or what has come in so far when no length is announced.
  std::shared_ptr<AnswerShare> share;
  if (bounds) {
    share = std::make_shared<AnswerShare>(bounds);
    out.before_body = [share](std::optional<std::uint64_t> length) {
      const std::uint64_t announced = length ? std::min<std::uint64_t>(*length, largest_relayed_body()) : 0;
      return hold_at_least(share, announced);
    };
    out.after_body_read = [share](std::uint64_t received) { return hold_at_least(share, received); };
  }
  auto answer = co_await capped.send(std::move(out));
  body_share = {};  // the request, and with it its body, is gone
  slot.reset();     // and so is the service's connection
  if (!answer) {
    if (share && share->refused) {
      spdlog::warn("Strelon tunnel: no room for the answer of {} in the relay's budget; answering 503", id);
      co_return Forwarded{error_answer(id, 503)};
    }
    if (answer.error().in_body) {
      spdlog::error("Strelon tunnel: failed to read response body for {}: {}", id, answer.error().message);
    } else {
      spdlog::error("Strelon tunnel: forward failed for {}: {}", id, answer.error().message);
    }
    const std::uint16_t status = answer.error().timed_out ? 504 : 502;
    co_return Forwarded{error_answer(id, status)};
  }

  TunnelResponse response;
  response.request_id = id;
  response.status = static_cast<std::uint16_t>(answer->status);
  response.header_pairs.emplace();
  // All values of one name together, names in the order they first appeared, in one pass over
  // the head and one over the names.
  std::vector<std::string> names;
  std::unordered_map<std::string, std::vector<const std::string*>> values;
  for (const auto& h : answer->headers) {
    if (!visible_header_value(h.value)) continue;
    auto [it, first] = values.try_emplace(lower(h.name));
    if (first) names.push_back(it->first);
    it->second.push_back(&h.value);
  }
  for (const auto& name : names) {
    for (const std::string* value : values[name]) {
      response.headers[name] = *value;
      response.header_pairs->emplace_back(name, *value);
    }
  }
  if (!answer->body.empty()) response.body = platform::encoding::base64_encode(answer->body);
  discard(answer->body);
  spdlog::debug("Strelon tunnel: response {} for request_id={}", response.status, id);
  Forwarded forwarded{std::move(response)};
  if (share) forwarded.lease = std::move(share->lease);
  co_return forwarded;
}

}  // namespace

std::shared_ptr<RelayBounds> make_relay_bounds() {
  return std::make_shared<RelayBounds>(LARGEST_ANSWERS_AT_ONCE * largest_relayed_body(), REQUESTS_PER_ORIGIN,
                                       REQUESTS_IN_FLIGHT);
}

asio::awaitable<TunnelResponse> handle_forwarded_request(std::shared_ptr<const platform::HttpClient> client,
                                                         TunnelRequest request) {
  std::shared_ptr<RelayBounds> unbounded;  // named: g++ 12 destroys temporaries in a co_await twice
  Forwarded forwarded = co_await forward(std::move(client), std::move(unbounded), std::move(request));
  co_return std::move(forwarded.response);
}

asio::awaitable<void> request_task(std::shared_ptr<const platform::HttpClient> client,
                                   std::shared_ptr<RelayBounds> bounds, TunnelRequest request,
                                   OutboundSender outbound) {
  const std::string request_id = request.request_id;
  Forwarded forwarded = co_await forward(std::move(client), std::move(bounds), std::move(request));
  std::string text = wrap_for_pulsar(std::move(forwarded.response), request_id);
  const std::size_t n = text.size();
  if (n <= RESPONSE_SIZE_LIMIT) {
    spdlog::info("Strelon tunnel: sending response for {} ({} bytes)", request_id, n);
    // Named, not built inside the co_await: g++ 12 destroys such temporaries twice.
    OutboundMessage message{std::move(text), std::move(forwarded.lease)};
    if (co_await outbound.send(std::move(message))) {
      spdlog::info("Strelon tunnel: response sent for {} ({} bytes)", request_id, n);
    } else {
      spdlog::error("Strelon tunnel: failed to send response for {}: {}", request_id, "the outbound queue is closed");
    }
    co_return;
  }
  discard(text);
  forwarded.lease = {};
  spdlog::error("Strelon tunnel: response too large ({} bytes, limit {}) for {}, sending 502", n, RESPONSE_SIZE_LIMIT,
                request_id);
  OutboundMessage replacement{wrap_for_pulsar(error_answer(request_id, 502), request_id)};
  (void)co_await outbound.send(std::move(replacement));
}

}  // namespace velmora::parts::strelon
