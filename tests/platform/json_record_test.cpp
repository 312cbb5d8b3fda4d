/*
 * Exercises a record reader in which each record type supplies a json_name and a static read_json
 * that pulls its members from a Fields object through required, optional and or_default lookups.
 * parse_record<T> turns text into a result holding either the record or an error whose message
 * names the path to the failing value. read_record<T> does the same from an already parsed
 * nlohmann::json value. The tests cover objects read by key, arrays read by position, strict
 * typing of numbers and booleans, duplicate keys, the nesting limit MAX_NESTING, and the plain
 * parse_value and parse_ordered_value entry points.
 */
#include "platform/json_record.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velmora::platform::json {
namespace {

// Only used nested inside ChannelGrant, so its failures show up with a channelType prefix in the
// error path.
struct ChannelType {
  std::string type;
  std::string program_id;
  static constexpr std::string_view json_name = "ChannelType";
  static ChannelType read_json(Fields& f) {
    ChannelType t;
    t.type = f.required<std::string>("type");
    t.program_id = f.required<std::string>("programId");
    return t;
  }
};

struct ChannelGrant {
  std::string url;
  ChannelType channel_type;
  static constexpr std::string_view json_name = "ChannelGrant";
  static ChannelGrant read_json(Fields& f) {
    ChannelGrant g;
    g.url = f.required<std::string>("url");
    // A record member is read with the same required call as a scalar, and the nested reader's
    // errors come back prefixed with the key, as in "channelType: missing field `programId`".
    g.channel_type = f.required<ChannelType>("channelType");
    return g;
  }
};

struct Program {
  std::string id;
  std::optional<std::string> bundle_url;
  std::map<std::string, std::string> env;
  static constexpr std::string_view json_name = "Program";
  // The array-form tests give elements in the order of these calls: id, bundleUrl, env.
  static Program read_json(Fields& f) {
    Program p;
    p.id = f.required<std::string>("id");
    // optional turns an absent key and a null alike into nullopt, while a value of another type is
    // still an error.
    p.bundle_url = f.optional<std::string>("bundleUrl");
    // or_default gives an empty map only when the key is absent; an explicit null fails with
    // "expected a map", unlike the optional field above.
    p.env = f.or_default<std::map<std::string, std::string>>("env");
    return p;
  }
};

struct Numbers {
  std::uint16_t status = 0;
  std::int32_t delta = 0;
  double ratio = 0;
  bool flag = false;
  static constexpr std::string_view json_name = "Numbers";
  // Every member uses or_default, so {} or any subset of keys reads, which lets each case below
  // probe one key alone.
  static Numbers read_json(Fields& f) {
    Numbers n;
    n.status = f.or_default<std::uint16_t>("status");
    n.delta = f.or_default<std::int32_t>("delta");
    n.ratio = f.or_default<double>("ratio");
    n.flag = f.or_default<bool>("flag");
    return n;
  }
};

struct Envelope {
  std::string payload;
  std::string message_id;
  static constexpr std::string_view json_name = "Envelope";
  static Envelope read_json(Fields& f) {
    Envelope e;
    e.payload = f.required<std::string>("payload");
    e.message_id = f.required<std::string>("messageId");
    return e;
  }
};

struct StopMessage {
  std::string program_id;
  static constexpr std::string_view json_name = "StopMessage";
  // With a single field the array form must hold exactly one element.
  static StopMessage read_json(Fields& f) { return {f.required<std::string>("programId")}; }
};

// Returns a fixed placeholder on success, so comparing against an expected message fails visibly
// instead of calling error() on a successful result.
std::string error_of(const auto& result) { return result.ok() ? std::string("<no error>") : result.error().message; }

TEST(JsonRecord, ReadsObjectsByNameIgnoringOtherKeys) {
  // The unknown key extra is skipped even though it holds an array, and the keys appear in a
  // different order from the reads in read_json.
  auto p = parse_record<Program>(R"({"extra":[1,2],"env":{"A":"1","B":""},"id":"p1","bundleUrl":"https://x/b.zip"})");
  ASSERT_TRUE(p.ok()) << error_of(p);
  EXPECT_EQ(p->id, "p1");
  EXPECT_EQ(p->bundle_url, "https://x/b.zip");
  EXPECT_EQ(p->env, (std::map<std::string, std::string>{{"A", "1"}, {"B", ""}}));

  // Both an absent and a null bundleUrl give nullopt, and an absent env gives an empty map.
  for (const char* text : {R"({"id":"p1"})", R"({"id":"p1","bundleUrl":null})"}) {
    auto q = parse_record<Program>(text);
    ASSERT_TRUE(q.ok()) << text << ": " << error_of(q);
    EXPECT_FALSE(q->bundle_url.has_value()) << text;
    EXPECT_TRUE(q->env.empty()) << text;
  }
}

TEST(JsonRecord, FailuresNameTheFieldAndWhatWasExpected) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each message is prefixed by the path to the bad value: a key, a key plus map entry such as
  // env.PORT, or nothing when the top-level value itself has the wrong type.
  const Case cases[] = {
      {R"({"bundleUrl":"u"})", "missing field `id`"},
      {R"({"id":"p","env":null})", "env: invalid type: null, expected a map"},
      {R"({"id":"p","env":{"PORT":8080}})", "env.PORT: invalid type: integer `8080`, expected a string"},
      {R"({"id":7})", "id: invalid type: integer `7`, expected a string"},
      {R"({"id":"p","bundleUrl":true})", "bundleUrl: invalid type: boolean `true`, expected a string"},
      {R"("p1")", R"(invalid type: string "p1", expected struct Program)"},
      {"null", "invalid type: null, expected struct Program"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_record<Program>(c.text)), c.error) << c.text;

  EXPECT_EQ(error_of(parse_record<ChannelGrant>(R"({"url":"wss://x","channelType":{"type":"t"}})")),
            "channelType: missing field `programId`");
  EXPECT_EQ(error_of(parse_record<ChannelGrant>(R"({"url":"wss://x","channelType":5})")),
            "channelType: invalid type: integer `5`, expected struct ChannelType");
  // Inside a vector the path starts with the element index, here [1] for the second grant.
  EXPECT_EQ(error_of(parse_record<std::vector<ChannelGrant>>(
                R"([{"url":"a","channelType":{"type":"t","programId":"p"}},{"url":"b","channelType":{"type":"t"}}])")),
            "[1].channelType: missing field `programId`");
}

TEST(JsonRecord, NumbersAndBooleansAreStrict) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // The first two cases sit on the exact bounds of uint16 and int32. Integral-looking floats such
  // as 1.0 and 1e3 are still floating point and are refused, with 1e3 shown as 1000.0. An
  // out-of-range integer is reported together with the type's range. ratio takes an integer (2) or
  // exponent form, while flag takes only true or false.
  const Case cases[] = {
      {R"({"status":0,"delta":-2147483648,"ratio":2,"flag":false})", nullptr},
      {R"({"status":65535,"delta":2147483647,"ratio":-1.5e3})", nullptr},
      {R"({"status":"1"})", R"(status: invalid type: string "1", expected an integer between 0 and 65535)"},
      {R"({"status":1.5})", "status: invalid type: floating point `1.5`, expected an integer between 0 and 65535"},
      {R"({"status":1.0})", "status: invalid type: floating point `1.0`, expected an integer between 0 and 65535"},
      {R"({"status":1e3})", "status: invalid type: floating point `1000.0`, expected an integer between 0 and 65535"},
      {R"({"status":65536})", "status: invalid type: integer `65536`, expected an integer between 0 and 65535"},
      {R"({"status":-1})", "status: invalid type: integer `-1`, expected an integer between 0 and 65535"},
      {R"({"status":true})", "status: invalid type: boolean `true`, expected an integer between 0 and 65535"},
      {R"({"delta":2147483648})",
       "delta: invalid type: integer `2147483648`, expected an integer between -2147483648 and 2147483647"},
      {R"({"delta":-2147483649})",
       "delta: invalid type: integer `-2147483649`, expected an integer between -2147483648 and 2147483647"},
      {R"({"ratio":"1.5"})", R"(ratio: invalid type: string "1.5", expected a number)"},
      {R"({"flag":"true"})", R"(flag: invalid type: string "true", expected a boolean)"},
      {R"({"flag":1})", "flag: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = parse_record<Numbers>(c.text);
    if (c.error) {
      EXPECT_EQ(error_of(r), c.error) << c.text;
    } else {
      EXPECT_TRUE(r.ok()) << c.text << ": " << error_of(r);
    }
  }
  // Reads the boundary values back to check that they arrive unchanged, not just that parsing
  // succeeds.
  auto n = parse_record<Numbers>(R"({"status":65535,"delta":-2147483648,"ratio":2,"flag":true})");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->status, 65535);
  EXPECT_EQ(n->delta, -2147483648);
  EXPECT_EQ(n->ratio, 2.0);
  EXPECT_TRUE(n->flag);
}

TEST(JsonRecord, ArrayFormTakesFieldsByPosition) {
  // The null fills the bundleUrl position, and env is simply not present.
  auto p = parse_record<Program>(R"(["p1",null])");
  ASSERT_TRUE(p.ok()) << error_of(p);
  EXPECT_EQ(p->id, "p1");
  EXPECT_FALSE(p->bundle_url);
  EXPECT_TRUE(p->env.empty());  // the array may end before a defaulted field

  auto full = parse_record<Program>(R"(["p1","u",{"A":"1"}])");
  ASSERT_TRUE(full.ok()) << error_of(full);
  EXPECT_EQ(full->bundle_url, "u");
  EXPECT_EQ(full->env.at("A"), "1");

  // An optional member still needs an element, even if it is null. Only an or_default member may
  // be left off the end, and the error names the field whose position is missing.
  EXPECT_EQ(error_of(parse_record<Program>(R"(["p1"])")),
            "invalid length 1, expected struct Program with more elements (field `bundleUrl`)");
  // A surplus element fails; 3 is the number of fields read_json asks for.
  EXPECT_EQ(error_of(parse_record<Program>(R"(["p1","u",{},"x"])")),
            "invalid length 4, expected struct Program with 3 elements");
  // Type errors in array form are labelled with the field name, not the element index.
  EXPECT_EQ(error_of(parse_record<Program>(R"([1,"u"])")), "id: invalid type: integer `1`, expected a string");

  // A one-field record: exactly one element.
  EXPECT_EQ(parse_record<StopMessage>(R"(["abc"])")->program_id, "abc");
  EXPECT_FALSE(parse_record<StopMessage>("[]").ok());
  EXPECT_FALSE(parse_record<StopMessage>(R"(["a","b"])").ok());
}

TEST(JsonRecord, RepeatedRecordFieldsFailWhenReadFromText) {
  // Text parsing tracks keys per record and reports a record field that is seen twice.
  const char* repeated_field = R"({"payload":"a","messageId":"1","payload":"b"})";
  EXPECT_EQ(error_of(parse_record<Envelope>(repeated_field)), "duplicate field `payload`");
  // An already parsed value cannot show the repetition: the last occurrence counts there.
  auto last = read_record<Envelope>(nlohmann::json::parse(repeated_field));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->payload, "b");

  // Repeated keys that are not fields of the record are ignored.
  auto ok = parse_record<Envelope>(R"({"x":1,"payload":"a","x":2,"messageId":"1"})");
  ASSERT_TRUE(ok.ok()) << error_of(ok);

  // Inside a map the last value wins.
  auto p = parse_record<Program>(R"({"id":"p","env":{"A":"1","B":"2","A":"3"}})");
  ASSERT_TRUE(p.ok()) << error_of(p);
  EXPECT_EQ(p->env, (std::map<std::string, std::string>{{"A", "3"}, {"B", "2"}}));

  // Nested records are checked too.
  EXPECT_EQ(
      error_of(parse_record<ChannelGrant>(R"({"url":"u","channelType":{"type":"a","programId":"p","type":"b"}})")),
      "channelType: duplicate field `type`");
}

// Leading and trailing whitespace is allowed. Empty text, an unfinished object, trailing text, two
// values and single-quoted keys all fail as parse errors.
TEST(JsonRecord, TextMustBeExactlyOneJsonValue) {
  EXPECT_TRUE(parse_record<StopMessage>(" \n{\"programId\":\"p\"}\t ").ok());
  for (const char* text : {"", "{", R"({"programId":"p"} x)", R"({"programId":"p"}{})", R"({'programId':'p'})"}) {
    auto r = parse_record<StopMessage>(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().message.find("parse error"), std::string::npos) << r.error().message;
  }
}

TEST(JsonRecord, NestingDeeperThanTheLimitIsAParseError) {
  // Builds depth openers, a 0, then depth closers: nested(2, "[", "]") gives "[[0]]".
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "0";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Far deeper than the limit, used below as the value of a key that is not a record field.
  const std::string deep_arrays = std::string(30'000, '[') + std::string(30'000, ']');
  // MAX_NESTING levels are accepted and one more is refused. Each "[{\"k\":" repetition opens two
  // levels, so MAX_NESTING / 2 + 1 repetitions already exceed the limit.
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {nested(MAX_NESTING, "[", "]"), true},
      {nested(MAX_NESTING, "{\"k\":", "}"), true},
      {nested(MAX_NESTING + 1, "[", "]"), false},
      {nested(MAX_NESTING / 2 + 1, "[{\"k\":", "}]"), false},
      // A repeated key after a deep value: the value is dropped without recursing into it.
      {R"({"payload":"a","messageId":"1","x":)" + deep_arrays + R"(,"x":0})", false},
      {"{\"payload\":" + std::string(100'000, '[') + "\n", false},  // refused before the text ends
  };
  // The three parsing entry points must agree on every case, accepting or refusing alike, with the
  // same message shape when they refuse.
  for (const auto& c : cases) {
    // Truncated to 40 characters so that the multi-kilobyte texts do not flood the failure output.
    const std::string label = c.text.substr(0, 40) + "... (" + std::to_string(c.text.size()) + " bytes)";
    auto doc = Document::parse(c.text);
    auto value = parse_value(c.text);
    auto ordered = parse_ordered_value(c.text);
    EXPECT_EQ(doc.ok(), c.accepted) << label;
    EXPECT_EQ(value.ok(), c.accepted) << label;
    EXPECT_EQ(ordered.ok(), c.accepted) << label;
    if (c.accepted) continue;
    for (const std::string& message : {error_of(doc), error_of(value), error_of(ordered)}) {
      EXPECT_NE(message.find("parse error at line 1, column "), std::string::npos) << message;
      EXPECT_NE(message.find("nested deeper than 256 levels"), std::string::npos) << message;
    }
  }
  // The position names the first bracket past the limit.
  EXPECT_EQ(error_of(parse_value("\n  " + nested(300, "[", "]"))),
            "parse error at line 2, column 259: arrays and objects nested deeper than 256 levels");
  // Records read from such texts fail with the same error.
  EXPECT_EQ(error_of(parse_record<Envelope>(cases[4].text)), error_of(Document::parse(cases[4].text)));
}

// dump writes object keys sorted, so "a" comes out before "b" although the text lists b first.
TEST(JsonRecord, ParseValueKeepsTheParsersRules) {
  auto v = parse_value(R"( {"b":[1,2.5,"x",null,true],"a":{}} )");
  ASSERT_TRUE(v.ok()) << error_of(v);
  EXPECT_EQ(v->dump(), R"({"a":{},"b":[1,2.5,"x",null,true]})");
  auto o = parse_ordered_value(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(o.ok()) << error_of(o);
  EXPECT_EQ(o->dump(), R"({"b":3,"a":2})");  // key order kept, the last value of a repeated key
  // A trailing comma, two values, and the unknown escape \x are refused by both parsers.
  for (const char* text : {"", "{", "[1,]", "1 2", "\"\\x\""}) {
    EXPECT_NE(error_of(parse_value(text)).find("parse error"), std::string::npos) << text;
    EXPECT_NE(error_of(parse_ordered_value(text)).find("parse error"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace velmora::platform::json
