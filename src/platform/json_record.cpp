/*
 * Parses JSON text through a SAX builder that caps nesting and, for a Document, notes which keys
 * each object repeated, then reads parsed values into records with errors that name the field's
 * path. parse_value, parse_ordered_value and Document::parse all drive Builder through sax_parse;
 * the builder keeps a stack of open containers plus the member slot that the last key created.
 * ReadContext builds dotted and indexed paths and throws ReadError, which the read functions turn
 * into an Error. Fields hands out members by key in object form, or by the count of fields asked
 * so far in array form.
 */
#include "platform/json_record.hpp"

#include <fmt/format.h>

namespace velmora::platform::json {

using nlohmann::json;

namespace {

// Where the first array or object deeper than MAX_NESTING opens in `text`, as the parser's
// error: "parse error at line 1, column 258: ...". Called only after the parser stopped
// there, so everything before that point is well-formed JSON.
std::string nesting_error(std::string_view text) {
  // Quote and backslash states are tracked so that brackets inside strings are not counted.
  std::size_t depth = 0;
  std::size_t line = 1;
  std::size_t line_start = 0;
  bool in_string = false;
  bool escaped = false;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '\n') {
      ++line;
      line_start = i + 1;
    } else if (c == '[' || c == '{') {
      // The break leaves i on the offending bracket: for a single line of 257 '[' it stops at
      // index 256 and reports column 257.
      if (++depth > MAX_NESTING) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return fmt::format("parse error at line {}, column {}: arrays and objects nested deeper than {} levels", line,
                     i - line_start + 1, MAX_NESTING);
}

}  // namespace

// Builds the value like nlohmann's own parser (the last of repeated keys wins) with a limit
// on the nesting and, for a Document, notes per object which keys were repeated.
template <typename BasicJson>
class Builder : public nlohmann::json_sax<BasicJson> {
 public:
  using Base = nlohmann::json_sax<BasicJson>;
  using typename Base::binary_t;
  using typename Base::number_float_t;
  using typename Base::number_integer_t;
  using typename Base::number_unsigned_t;
  using typename Base::string_t;

  // `doc` receives the repeated keys (only for nlohmann::json); null when nobody asks.
  Builder(BasicJson& root, Document* doc) : root_(root), doc_(doc) {}

  // add returns the address of the stored value, so each of these lets the parse go on.
  bool null() override { return add(nullptr) != nullptr; }
  bool boolean(bool v) override { return add(v) != nullptr; }
  bool number_integer(number_integer_t v) override { return add(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return add(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return add(v) != nullptr; }
  bool string(string_t& v) override { return add(std::move(v)) != nullptr; }
  // Never called for JSON text (only for binary formats).
  bool binary(binary_t&) override { return add(nullptr) != nullptr; }

  bool start_object(std::size_t) override { return open(BasicJson::value_t::object); }
  bool key(string_t& k) override {
    // The back of the stack is the object that start_object opened; the key is looked up before
    // obj[k] inserts it, so that a repetition can be seen.
    auto& obj = stack_.back()->template get_ref<typename BasicJson::object_t&>();
    auto it = obj.find(k);
    if (it != obj.end() && doc_ != nullptr) {
      if constexpr (std::is_same_v<BasicJson, json>) {
        // Notes are keyed by the object_t's address; the old value is about to be overwritten, so
        // its own notes go with it.
        doc_->repeated_[&obj].insert(k);
        forget(it->second);
      }
    }
    // For a repeated key this reuses the existing member, so the later value replaces it and the
    // last one wins.
    slot_ = &obj[k];
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(BasicJson::value_t::array); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // Returning false makes sax_parse stop and return false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  // The parser's message, or the nesting error.
  std::string error(std::string_view text) const {
    // A refusal from open stops the parse without a parser message, so the position is worked out
    // again from the text.
    if (too_deep_) return nesting_error(text);
    return error_.empty() ? std::string("invalid JSON") : error_;
  }

 private:
  bool open(typename BasicJson::value_t type) {
    // The stack's size is the current depth: the 257th container opened inside the others is
    // refused.
    if (stack_.size() >= MAX_NESTING) {
      too_deep_ = true;
      return false;
    }
    // The container is first stored in its parent and then pushed, so pointers on the stack stay
    // valid, because a parent gets no new member until its open child has closed.
    stack_.push_back(add(type));
    return true;
  }

  template <typename V>
  BasicJson* add(V&& v) {
    // An empty stack means a top-level value, which goes into root_.
    if (stack_.empty()) {
      root_ = BasicJson(std::forward<V>(v));
      return &root_;
    }
    BasicJson& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(BasicJson(std::forward<V>(v)));
      return &top.back();
    }
    *slot_ = BasicJson(std::forward<V>(v));
    return slot_;
  }

  // A value about to be replaced by a repeated key takes its notes with it, so that a later
  // object allocated at the same address does not inherit them. The recursion is bounded by
  // the nesting limit.
  void forget(const json& v) {
    if (v.is_object()) {
      doc_->repeated_.erase(&v.get_ref<const json::object_t&>());
      for (const auto& [k, item] : v.items()) forget(item);
    } else if (v.is_array()) {
      for (const auto& item : v) forget(item);
    }
  }

  BasicJson& root_;
  Document* doc_;
  std::vector<BasicJson*> stack_;
  BasicJson* slot_ = nullptr;
  std::string error_;
  bool too_deep_ = false;
};

namespace {

template <typename BasicJson>
Result<BasicJson> parse_bounded(std::string_view text) {
  BasicJson value;
  // No Document is given, so repeated keys are not recorded here.
  Builder<BasicJson> builder(value, nullptr);
  if (!BasicJson::sax_parse(text.begin(), text.end(), &builder)) return Error{builder.error(text)};
  return value;
}

}  // namespace

Result<json> parse_value(std::string_view text) { return parse_bounded<json>(text); }

Result<nlohmann::ordered_json> parse_ordered_value(std::string_view text) {
  return parse_bounded<nlohmann::ordered_json>(text);
}

Result<Document> Document::parse(std::string_view text) {
  Document doc;
  Builder<json> builder(doc.root_, &doc);
  if (!json::sax_parse(text.begin(), text.end(), &builder)) return Error{builder.error(text)};
  return doc;
}

bool Document::repeated(const json& object, std::string_view key) const {
  if (!object.is_object()) return false;
  // The lookup is by node address, so only nodes of this document are found; a copy of a node
  // gives false.
  auto it = repeated_.find(&object.get_ref<const json::object_t&>());
  return it != repeated_.end() && it->second.find(key) != it->second.end();
}

ReadContext ReadContext::child(std::string_view key) const {
  // Path "program" with key "env" gives "program.env"; an empty path gives just "env".
  return ReadContext{doc, path.empty() ? std::string(key) : path + "." + std::string(key)};
}

// Path "items" with index 2 gives "items[2]".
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
// The maximum is passed unsigned, so that the largest 64-bit unsigned value prints correctly:
// uint8_t gives "an integer between 0 and 255".
std::string integer_expectation(std::intmax_t min, std::uintmax_t max) {
  return fmt::format("an integer between {} and {}", min, max);
}
}  // namespace detail

const json* Fields::take(std::string_view key) {
  // Counted in both forms; in array form the n-th field asked reads element n-1, for example the
  // third reads v_[2].
  ++asked_;
  if (v_.is_array()) {
    if (asked_ <= v_.size()) return &v_[asked_ - 1];
    return nullptr;
  }
  auto it = v_.find(key);
  if (it == v_.end()) return nullptr;
  // In object form, a field whose key was repeated fails even when it is optional.
  if (ctx_.doc && ctx_.doc->repeated(v_, key)) ctx_.fail(fmt::format("duplicate field `{}`", key));
  return &*it;
}

void Fields::missing(std::string_view key) const {
  // In array form, a missing field means the array ran out before the reader did.
  if (v_.is_array()) {
    ctx_.fail(
        fmt::format("invalid length {}, expected struct {} with more elements (field `{}`)", v_.size(), name_, key));
  }
  ctx_.fail(fmt::format("missing field `{}`", key));
}

void Fields::finish() const {
  // asked_ counts every field the reader asked for: an array of 3 elements read by a two-field
  // reader fails with "expected struct X with 2 elements".
  if (v_.is_array() && v_.size() > asked_) {
    ctx_.fail(fmt::format("invalid length {}, expected struct {} with {} elements", v_.size(), name_, asked_));
  }
}

}  // namespace velmora::platform::json
