// JSON from outside the program (service replies, saved texts read back from the keyring) parsed with a
// bound on its nesting. The parse itself does not recurse, but copying, comparing, dumping and walking a
// value does, so a text of a few hundred kilobytes of brackets would overflow the stack of whoever touches
// the value next. Such a text is refused here, before any value exists; what comes out can be copied and
// walked freely.
//
// Contract: header-only, no state, any thread; never throws (the parse runs without exceptions). The text
// is read once to measure its depth and, when it is within the bound, once more to build the value. Size
// is the caller's bound: read no more than you are willing to parse.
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

enum class JsonRefusal : std::uint8_t {
    NotJson,  // not one complete JSON text
    TooDeep,  // arrays and objects nested deeper than the bound
};

namespace detail {

// Reads the text without building anything and stops at the first array or object past the bound.
class JsonDepthProbe : public nlohmann::json_sax<nlohmann::json> {
  public:
    explicit JsonDepthProbe(std::size_t max_depth) : max_depth_(max_depth) {}

    bool too_deep() const { return too_deep_; }

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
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
    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

}  // namespace detail

// The value of `text`, or why it is refused. Arrays and objects may nest max_depth levels deep: "[]" is one
// level, "[[]]" two.
inline tl::expected<nlohmann::json, JsonRefusal> parse_bounded_json(std::string_view text,
                                                                    std::size_t max_depth = kMaxJsonDepth) {
    detail::JsonDepthProbe probe(max_depth);
    const bool read = nlohmann::json::sax_parse(text, &probe, nlohmann::json::input_format_t::json, true);
    if (probe.too_deep()) return tl::unexpected(JsonRefusal::TooDeep);
    if (!read) return tl::unexpected(JsonRefusal::NotJson);
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return tl::unexpected(JsonRefusal::NotJson);
    return value;
}

}  // namespace zu
