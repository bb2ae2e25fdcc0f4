// The readers of the service's reply payloads, without the network: arbitrary JSON in, and what
// they accept must be exactly what the reply said, what they refuse the one error of their call.
// Targets that repeat an id are refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "api/wire.h"
#include "common/bounded_json.h"

namespace {

using nlohmann::json;

void check(bool ok) {
    if (!ok) std::abort();
}

// The member of an object, or null.
const json& member(const json& v, const char* key) {
    static const json none;
    if (!v.is_object()) return none;
    const auto it = v.find(key);
    return it == v.end() ? none : *it;
}

std::string text_or_empty(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t expected = data[0] % 13;
    // As the client reads a reply: nesting past the bound never becomes a value.
    const auto parsed =
        zu::parse_bounded_json(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    if (!parsed) return 0;
    const json& payload = *parsed;

    const auto info = zu::read_link_info(payload);
    const json& event = member(payload, "event");
    if (info) {
        check(!info->event_code.empty() && info->event_code == text_or_empty(member(event, "code")));
        check(info->event_name == text_or_empty(member(event, "name")));
        check(info->studio == text_or_empty(member(payload, "studio")));
        check(info->link_name == text_or_empty(member(payload, "name")));
    } else {
        check(info.error() == zu::ApiError::http("Could not connect.", 500));
        check(text_or_empty(member(event, "code")).empty());
    }

    const auto targets = zu::read_upload_targets(payload, expected);
    const json& uploads = member(payload, "uploads");
    if (targets) {
        check(uploads.is_array() && uploads.size() == expected && targets->size() == expected);
        std::set<std::string> ids;
        for (const auto& t : *targets) check(ids.insert(t.zorbet_uuid).second);
        for (std::size_t i = 0; i < expected; ++i) {
            const json& t = uploads[i];
            check((*targets)[i].zorbet_uuid == t.at("zorbet_uuid").get<std::string>());
            check((*targets)[i].url == t.at("url").get<std::string>());
            check((*targets)[i].fields == t.at("fields") && (*targets)[i].fields.is_object());
        }
    } else {
        check(targets.error() == zu::ApiError::http("Could not start the upload.", 500));
    }

    const auto missing = zu::read_missing(payload);
    const json& list = member(payload, "missing");
    bool all_strings = list.is_array();
    if (all_strings) {
        for (const json& id : list) all_strings = all_strings && id.is_string();
    }
    if (all_strings) {
        check(missing.size() == list.size());
        for (std::size_t i = 0; i < missing.size(); ++i) check(missing[i] == list[i].get<std::string>());
    } else {
        check(missing.empty());
    }
    return 0;
}
