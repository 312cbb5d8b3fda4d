#include "platform/json_record.hpp"

#include <fmt/format.h>

namespace velmora::platform::json {

using nlohmann::json;

// Builds the value like nlohmann's own parser (the last of repeated keys wins) and notes, per
// object, which keys were repeated.
class DocumentBuilder : public nlohmann::json_sax<json> {
 public:
  explicit DocumentBuilder(Document& doc) : doc_(doc) {}

  bool null() override { return add(nullptr) != nullptr; }
  bool boolean(bool v) override { return add(v) != nullptr; }
  bool number_integer(number_integer_t v) override { return add(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return add(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return add(v) != nullptr; }
  bool string(string_t& v) override { return add(std::move(v)) != nullptr; }
  // Never called for JSON text (only for binary formats).
  bool binary(binary_t&) override { return add(nullptr) != nullptr; }

  bool start_object(std::size_t) override {
    stack_.push_back(add(json::value_t::object));
    return true;
  }
  bool key(string_t& k) override {
    auto& obj = stack_.back()->get_ref<json::object_t&>();
    auto it = obj.find(k);
    if (it != obj.end()) {
      doc_.repeated_[&obj].insert(k);
      forget(it->second);
    }
    slot_ = &obj[k];
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back(add(json::value_t::array));
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  template <typename V>
  json* add(V&& v) {
    if (stack_.empty()) {
      doc_.root_ = json(std::forward<V>(v));
      return &doc_.root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(json(std::forward<V>(v)));
      return &top.back();
    }
    *slot_ = json(std::forward<V>(v));
    return slot_;
  }

  // A value about to be replaced by a repeated key takes its notes with it, so that a later
  // object allocated at the same address does not inherit them.
  void forget(const json& v) {
    if (v.is_object()) {
      doc_.repeated_.erase(&v.get_ref<const json::object_t&>());
      for (const auto& [k, item] : v.items()) forget(item);
    } else if (v.is_array()) {
      for (const auto& item : v) forget(item);
    }
  }

  Document& doc_;
  std::vector<json*> stack_;
  json* slot_ = nullptr;
  std::string error_;
};

Result<Document> Document::parse(std::string_view text) {
  Document doc;
  DocumentBuilder builder(doc);
  if (!json::sax_parse(text.begin(), text.end(), &builder)) {
    return Error{builder.error().empty() ? std::string("invalid JSON") : builder.error()};
  }
  return doc;
}

bool Document::repeated(const json& object, std::string_view key) const {
  if (!object.is_object()) return false;
  auto it = repeated_.find(&object.get_ref<const json::object_t&>());
  return it != repeated_.end() && it->second.find(key) != it->second.end();
}

ReadContext ReadContext::child(std::string_view key) const {
  return ReadContext{doc, path.empty() ? std::string(key) : path + "." + std::string(key)};
}

ReadContext ReadContext::index(std::size_t i) const { return ReadContext{doc, fmt::format("{}[{}]", path, i)}; }

void ReadContext::fail(std::string_view message) const {
  throw ReadError(path.empty() ? std::string(message) : path + ": " + std::string(message));
}

void ReadContext::invalid_type(const json& v, std::string_view expected) const {
  fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "bytes";
    case json::value_t::discarded:
      break;
  }
  return "value";
}

namespace detail {
std::string integer_expectation(std::intmax_t min, std::uintmax_t max) {
  return fmt::format("an integer between {} and {}", min, max);
}
}  // namespace detail

const json* Fields::take(std::string_view key) {
  ++asked_;
  if (v_.is_array()) {
    if (asked_ <= v_.size()) return &v_[asked_ - 1];
    return nullptr;
  }
  auto it = v_.find(key);
  if (it == v_.end()) return nullptr;
  if (ctx_.doc && ctx_.doc->repeated(v_, key)) ctx_.fail(fmt::format("duplicate field `{}`", key));
  return &*it;
}

void Fields::missing(std::string_view key) const {
  if (v_.is_array()) {
    ctx_.fail(
        fmt::format("invalid length {}, expected struct {} with more elements (field `{}`)", v_.size(), name_, key));
  }
  ctx_.fail(fmt::format("missing field `{}`", key));
}

void Fields::finish() const {
  if (v_.is_array() && v_.size() > asked_) {
    ctx_.fail(fmt::format("invalid length {}, expected struct {} with {} elements", v_.size(), name_, asked_));
  }
}

}  // namespace velmora::platform::json
