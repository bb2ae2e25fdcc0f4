// The connector API's three calls, the upload-link token rule and the target request's body.
#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "api/api.h"
#include "api/wire.h"
#include "common/photo_mime.h"

namespace zu {
namespace {

using nlohmann::json;

// Unicode white space (the White_Space property), as UTF-8 byte sequences.
// clang-format off
constexpr std::string_view kSpaces[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",                              // U+0085 U+00A0 U+1680
    "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",     // U+2000 to U+2003
    "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",     // U+2004 to U+2007
    "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",                     // U+2008 to U+200A
    "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",     // U+2028 U+2029 U+202F U+205F
    "\xe3\x80\x80",                                                   // U+3000
};
// clang-format on

std::string_view trim(std::string_view s) {
    bool changed = true;
    while (changed && !s.empty()) {
        changed = false;
        for (std::string_view sp : kSpaces) {
            if (s.starts_with(sp)) {
                s.remove_prefix(sp.size());
                changed = true;
            }
            if (s.ends_with(sp)) {
                s.remove_suffix(sp.size());
                changed = true;
            }
        }
    }
    return s;
}

bool token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

constexpr const char* kConnectError = "Could not connect.";
constexpr const char* kStartError = "Could not start the upload.";

// The member of an object when it is a JSON string, else the empty text.
std::string string_member(const json& value, const char* key) {
    if (!value.is_object()) return {};
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The member of a JSON object, or null when it has none. A pointer, not an iterator: through nlohmann's
// iterators g++ 12's optimiser loses that the object is never null and warns (-Wnull-dereference).
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// One connector call whose payload `read` turns into its result while the reply is at hand, so that a large
// reply's memory goes back to the system before the call returns.
template <typename T, typename Read>
ApiResult<T> call(const ApiClient& api, ApiClient::Method method, const std::string& path,
                  const std::string& token, const std::optional<json>& body, const std::string& default_error,
                  Read read) {
    std::optional<ApiResult<T>> result;
    auto sent = api.send(method, path, token, body, default_error,
                         [&result, &read](json& payload) { result.emplace(read(payload)); });
    if (!sent) return tl::unexpected(std::move(sent.error()));
    return std::move(*result);
}

}  // namespace

std::optional<std::string> parse_link_token(const std::string& pasted) {
    std::string_view text = trim(pasted);
    if (const auto cut = text.find_last_of("/#="); cut != std::string_view::npos) text.remove_prefix(cut + 1);
    text = trim(text);
    if (!text.starts_with(kLinkTokenPrefix) || text.size() < 21) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), token_char)) return std::nullopt;
    return std::string(text);
}

ApiResult<LinkInfo> read_link_info(const json& data) {
    const json event = data.is_object() && data.contains("event") ? data.at("event") : json();
    LinkInfo info{string_member(event, "code"), string_member(event, "name"), string_member(data, "studio"),
                  string_member(data, "name")};
    if (info.event_code.empty()) return tl::unexpected(ApiError::http(kConnectError, 500));
    return info;
}

ApiResult<LinkInfo> resolve_link(const ApiClient& api, const std::string& token) {
    return call<LinkInfo>(api, ApiClient::Method::Get, "/connect", token, std::nullopt, kConnectError,
                          read_link_info);
}

std::vector<PhotoEntry> photo_entries(const std::vector<PhotoFile>& photos) {
    std::vector<PhotoEntry> entries;
    entries.reserve(photos.size());
    for (const PhotoFile& p : photos) {
        entries.push_back(PhotoEntry{p.name, photo_mime(p.path).value_or("image/jpeg"), p.size});
    }
    return entries;
}

json upload_files_json(const std::vector<PhotoEntry>& entries) {
    json files = json::array();
    for (const PhotoEntry& e : entries) {
        files.push_back(json{{"filename", e.name}, {"content_type", e.content_type}, {"size", e.size}});
    }
    return files;
}

ApiResult<std::vector<UploadTarget>> read_upload_targets(const json& data, std::size_t expected) {
    const auto malformed = tl::unexpected(ApiError::http(kStartError, 500));
    if (!data.is_object()) return malformed;
    const json* uploads = member(data, "uploads");
    if (uploads == nullptr || !uploads->is_array() || uploads->size() != expected) return malformed;
    std::vector<UploadTarget> targets;
    targets.reserve(uploads->size());
    // Two photos sent to one id would share one storage key: the later would replace the earlier, and both
    // rows would be booked as uploaded.
    std::set<std::string_view> ids;
    for (const json& t : *uploads) {
        if (!t.is_object()) return malformed;
        const json* uuid = member(t, "zorbet_uuid");
        const json* url = member(t, "url");
        const json* fields = member(t, "fields");
        if (uuid == nullptr || !uuid->is_string() || url == nullptr || !url->is_string() ||
            fields == nullptr || !fields->is_object()) {
            return malformed;
        }
        if (!ids.insert(uuid->get_ref<const std::string&>()).second) return malformed;
        targets.push_back(UploadTarget{uuid->get<std::string>(), url->get<std::string>(), *fields});
    }
    return targets;
}

ApiResult<std::vector<UploadTarget>> upload_urls(const ApiClient& api, const std::string& token,
                                                 const std::vector<PhotoEntry>& entries) {
    return call<std::vector<UploadTarget>>(
        api, ApiClient::Method::Post, "/connect/upload-urls", token,
        json{{"files", upload_files_json(entries)}}, kStartError,
        [expected = entries.size()](const json& payload) { return read_upload_targets(payload, expected); });
}

std::vector<std::string> read_missing(const json& data) {
    std::vector<std::string> missing;
    if (!data.is_object()) return missing;
    auto list = data.find("missing");
    if (list == data.end() || !list->is_array()) return missing;
    for (const json& id : *list) {
        if (!id.is_string()) return {};
        missing.push_back(id.get<std::string>());
    }
    return missing;
}

ApiResult<std::vector<std::string>> upload_complete(const ApiClient& api, const std::string& token,
                                                    const std::vector<std::string>& uuids) {
    return call<std::vector<std::string>>(api, ApiClient::Method::Post, "/connect/upload-complete", token,
                                          json{{"zorbet_uuids", uuids}}, "Could not finish the upload.",
                                          read_missing);
}

}  // namespace zu
