// Strict reading of JSON into plain records.
//
// A record type declares its name and a reader that takes its fields in declared order:
//
//   struct ChannelType {
//     std::string type;
//     std::string program_id;
//     static constexpr std::string_view json_name = "ChannelType";
//     static ChannelType read_json(json::Fields& f) {
//       return {f.required<std::string>("type"), f.required<std::string>("programId")};
//     }
//   };
//   Result<ChannelType> r = json::parse_record<ChannelType>(text);
//
// Rules (the same for every record, nested ones included):
// - A record comes as a JSON object (fields by name, other keys ignored) or as a JSON array
//   (fields by position in the order the reader asks for them; fewer elements than required
//   fields or more elements than fields fail). Anything else fails.
// - Types are strict: a string field takes only a string, a boolean only true/false, an
//   integer field only an integral JSON number within the field type's range (1.5, 1e3 and
//   "1" are rejected), a floating field any number.
// - optional(): an absent key or null gives nothing. or_default(): an absent key gives the
//   default; null is read as the type (and so fails for a string, a map...).
// - Repeated keys: when the text is read through a Document (parse_record, or read_record of
//   a Document), a record field whose key appears twice in its object fails the reading;
//   repeated keys that are not record fields are ignored, and inside maps the last value
//   wins. Reading an already parsed nlohmann::json (read_record of a json value) cannot see
//   repetitions: the last occurrence counts there.
// - Failures carry one readable message naming the field's path, for example
//   "program.environmentVariables.PORT: invalid type: integer `8080`, expected a string".
// - Arrays and objects nested deeper than MAX_NESTING levels fail while parsing, like any
//   other syntax error, so that nothing that walks a parsed value (copies, dumps, readers)
//   recurses without bound. Every JSON text from outside goes through Document::parse,
//   parse_value or parse_ordered_value for that reason.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace velmora::platform::json {

// Deepest nesting of arrays and objects a parsed text may have. No message of the agent
// comes near it.
inline constexpr std::size_t MAX_NESTING = 256;

// Parses a text holding exactly one JSON value (white space around it is allowed), with the
// nesting limit. The error is the parser's message; the last of repeated keys wins.
Result<nlohmann::json> parse_value(std::string_view text);
// The same keeping the objects' keys in the order of the text.
Result<nlohmann::ordered_json> parse_ordered_value(std::string_view text);

// A parsed JSON text that remembers, for every object, the keys it held more than once.
// The value itself keeps the last occurrence of a repeated key.
class Document {
 public:
  // The text must hold exactly one JSON value (white space around it is allowed) nested at
  // most MAX_NESTING levels deep. The error is the parser's message.
  static Result<Document> parse(std::string_view text);

  const nlohmann::json& root() const { return root_; }
  // True when `object` (a node of this document) held `key` more than once.
  bool repeated(const nlohmann::json& object, std::string_view key) const;

 private:
  template <typename BasicJson>
  friend class Builder;
  nlohmann::json root_;
  std::unordered_map<const nlohmann::json::object_t*, std::set<std::string, std::less<>>> repeated_;
};

// The failure thrown inside readers; read_record and parse_record turn it into an Error.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a value being read sits: the document (for repeated keys) and its path.
struct ReadContext {
  const Document* doc = nullptr;
  std::string path;

  ReadContext child(std::string_view key) const;
  ReadContext index(std::size_t i) const;
  [[noreturn]] void fail(std::string_view message) const;
  [[noreturn]] void invalid_type(const nlohmann::json& v, std::string_view expected) const;
};

// A short description of a JSON value for error texts: `string "abc"`, "integer `5`", "null"...
std::string describe(const nlohmann::json& v);

template <typename T>
concept JsonRecord = requires {
  T::json_name;
};

template <typename T>
T read_value(const nlohmann::json& v, const ReadContext& ctx);

// The fields of one record being read (object or array form).
class Fields {
 public:
  Fields(const nlohmann::json& value, std::string_view record_name, ReadContext ctx)
      : v_(value), name_(record_name), ctx_(std::move(ctx)) {}

  bool is_array() const { return v_.is_array(); }
  const ReadContext& context() const { return ctx_; }

  // A field that must be present (and, unless T is std::optional or nlohmann::json, not null).
  template <typename T>
  T required(std::string_view key) {
    const nlohmann::json* v = take(key);
    if (!v) missing(key);
    return read_value<T>(*v, ctx_.child(key));
  }

  // A field that may be absent or null.
  template <typename T>
  std::optional<T> optional(std::string_view key) {
    const nlohmann::json* v = take(key);
    if (!v && v_.is_array()) missing(key);
    if (!v || v->is_null()) return std::nullopt;
    return read_value<T>(*v, ctx_.child(key));
  }

  // A field that may be absent (giving `fallback`, also when an array ends before it).
  template <typename T>
  T or_default(std::string_view key, T fallback = T{}) {
    const nlohmann::json* v = take(key);
    if (!v) return fallback;
    return read_value<T>(*v, ctx_.child(key));
  }

  // Called after the last field: in array form, rejects elements beyond the fields read.
  void finish() const;

  [[noreturn]] void fail(std::string_view message) const { ctx_.fail(message); }

 private:
  const nlohmann::json* take(std::string_view key);
  [[noreturn]] void missing(std::string_view key) const;

  const nlohmann::json& v_;
  std::string_view name_;
  ReadContext ctx_;
  std::size_t asked_ = 0;  // fields asked for so far (array form: positions)
};

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_string_map : std::false_type {};
template <typename T, typename C, typename A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
template <typename T, typename H, typename E, typename A>
struct is_string_map<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};

std::string integer_expectation(std::intmax_t min, std::uintmax_t max);
}  // namespace detail

// Reads one value of type T (see the rules at the top of this file).
template <typename T>
T read_value(const nlohmann::json& v, const ReadContext& ctx) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else if constexpr (detail::is_optional<T>::value) {
    if (v.is_null()) return std::nullopt;
    return read_value<typename T::value_type>(v, ctx);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) ctx.invalid_type(v, "a string");
    return v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) ctx.invalid_type(v, "a boolean");
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    using L = std::numeric_limits<T>;
    const auto expected = [] {
      return detail::integer_expectation(static_cast<std::intmax_t>(L::min()), static_cast<std::uintmax_t>(L::max()));
    };
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(L::max())) ctx.invalid_type(v, expected());
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        ctx.invalid_type(v, expected());  // only negative values land here
      } else {
        if (i < static_cast<std::int64_t>(L::min()) || i > static_cast<std::int64_t>(L::max()))
          ctx.invalid_type(v, expected());
        return static_cast<T>(i);
      }
    }
    ctx.invalid_type(v, expected());
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) ctx.invalid_type(v, "a number");
    return v.get<T>();
  } else if constexpr (detail::is_vector<T>::value) {
    if (!v.is_array()) ctx.invalid_type(v, "a sequence");
    T out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(read_value<typename T::value_type>(v[i], ctx.index(i)));
    return out;
  } else if constexpr (detail::is_string_map<T>::value) {
    if (!v.is_object()) ctx.invalid_type(v, "a map");
    T out;
    for (const auto& [k, item] : v.items()) out[k] = read_value<typename T::mapped_type>(item, ctx.child(k));
    return out;
  } else {
    static_assert(JsonRecord<T>, "read_value: unsupported type (records need json_name and read_json)");
    const std::string_view name = T::json_name;
    if (!v.is_object() && !v.is_array()) ctx.invalid_type(v, "struct " + std::string(name));
    Fields f(v, name, ctx);
    T out = T::read_json(f);
    f.finish();
    return out;
  }
}

// Reads a record (or any supported type) from a parsed value; repeated keys cannot be seen
// here, the last occurrence counts.
template <typename T>
Result<T> read_record(const nlohmann::json& value) {
  try {
    return read_value<T>(value, ReadContext{});
  } catch (const ReadError& e) {
    return Error{e.what()};
  }
}

// Reads a record from a document; a record field given twice fails.
template <typename T>
Result<T> read_record(const Document& doc) {
  try {
    return read_value<T>(doc.root(), ReadContext{&doc, {}});
  } catch (const ReadError& e) {
    return Error{e.what()};
  }
}

// Parses `text` and reads it as T with the rules of read_record(Document).
template <typename T>
Result<T> parse_record(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) return doc.error();
  return read_record<T>(*doc);
}

}  // namespace velmora::platform::json
