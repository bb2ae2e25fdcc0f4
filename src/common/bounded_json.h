// JSON from outside the program (service replies, saved texts read back from the keyring) parsed with a
// bound on its nesting and on how many values it holds. The parse itself does not recurse, but copying,
// comparing, dumping and walking a value does, so a text of a few hundred kilobytes of brackets would
// overflow the stack of whoever touches the value next. And every value costs far more built than written:
// "{}," is three bytes of text and some eighty of memory, so 4 MiB of them would take over 100 MiB. Such
// texts are refused here, before any value exists; what comes out can be copied and walked freely, and
// costs at most some hundred bytes per value allowed on top of its text.
//
// Contract: header-only, no state, any thread; never throws (the parse runs without exceptions). The text
// is read once to measure it and, when it is within the bounds, once more to build the value. Size is the
// caller's bound: read no more than you are willing to parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace zu {

// Far beyond anything the service or the program writes (a reply nests five or six levels deep), far below
// what would strain a thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 64;
// Values (every null, boolean, number, string, array and object) and object members together. The largest
// real reply (12 targets with their fields) holds a few hundred; built, this many take a few MiB at most.
inline constexpr std::size_t kMaxJsonValues = 50'000;

enum class JsonRefusal : std::uint8_t {
    NotJson,  // not one complete JSON text
    TooDeep,  // arrays and objects nested deeper than the bound
    TooMany,  // more values than the bound
};

namespace detail {

// Reads the text without building anything and stops at the first array or object past the depth bound, or
// at the first value past the count bound.
class JsonProbe : public nlohmann::json_sax<nlohmann::json> {
  public:
    JsonProbe(std::size_t max_depth, std::size_t max_values)
        : max_depth_(max_depth), max_values_(max_values) {}

    bool too_deep() const { return too_deep_; }
    bool too_many() const { return too_many_; }

    bool null() override { return count(); }
    bool boolean(bool) override { return count(); }
    bool number_integer(number_integer_t) override { return count(); }
    bool number_unsigned(number_unsigned_t) override { return count(); }
    bool number_float(number_float_t, const string_t&) override { return count(); }
    bool string(string_t&) override { return count(); }
    bool binary(binary_t&) override { return count(); }
    bool start_object(std::size_t) override { return count() && enter(); }
    bool key(string_t&) override { return count(); }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return count() && enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool count() {
        if (++values_ > max_values_) {
            too_many_ = true;
            return false;
        }
        return true;
    }
    bool enter() {
        if (++depth_ > max_depth_) {
            too_deep_ = true;
            return false;
        }
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }

    const std::size_t max_depth_;
    const std::size_t max_values_;
    std::size_t depth_ = 0;
    std::size_t values_ = 0;
    bool too_deep_ = false;
    bool too_many_ = false;
};

}  // namespace detail

// The value of `text`, or why it is refused. Arrays and objects may nest max_depth levels deep: "[]" is one
// level, "[[]]" two. At most max_values values and members: "[]" is one, "[1,2]" three, {"a":1} three.
inline tl::expected<nlohmann::json, JsonRefusal> parse_bounded_json(std::string_view text,
                                                                    std::size_t max_depth = kMaxJsonDepth,
                                                                    std::size_t max_values = kMaxJsonValues) {
    detail::JsonProbe probe(max_depth, max_values);
    const bool read = nlohmann::json::sax_parse(text, &probe, nlohmann::json::input_format_t::json, true);
    if (probe.too_deep()) return tl::unexpected(JsonRefusal::TooDeep);
    if (probe.too_many()) return tl::unexpected(JsonRefusal::TooMany);
    if (!read) return tl::unexpected(JsonRefusal::NotJson);
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return tl::unexpected(JsonRefusal::NotJson);
    return value;
}

}  // namespace zu
