// ApiClient: construction, the one connector request (send), and the error texts.
#include <malloc.h>

#include <cstdlib>
#include <mutex>

#include "api/api.h"
#include "api/transport.h"
#include "common/bounded_json.h"
#include "common/failure_log.h"

namespace zu {

ApiError ApiError::link_turned_off() { return ApiError{Kind::LinkTurnedOff, {}, 0}; }
ApiError ApiError::offline(std::string description) {
    return ApiError{Kind::Offline, std::move(description), 0};
}
ApiError ApiError::http(std::string message, std::uint16_t status) {
    return ApiError{Kind::Http, std::move(message), status};
}
ApiError ApiError::file_problem(FileFault fault) {
    return ApiError{Kind::File, std::string(file_fault_text(fault)), 0, fault};
}

std::string user_message(const ApiError& e) {
    switch (e.kind) {
        case ApiError::Kind::LinkTurnedOff:
            return "This event's link was turned off. Ask the host for a new link.";
        case ApiError::Kind::Offline:
            return "No connection to Zorbets. Uploads continue when you're back online.";
        case ApiError::Kind::Http:
        case ApiError::Kind::File:
            return e.text;
    }
    return e.text;
}

ApiError offline_error(const std::string& transport_description) {
    return ApiError::offline(transport_description);
}

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Real replies are a few KB; one of this size or more is the service's mistake or a hostile peer's.
constexpr std::size_t kLargeReplyBytes = 64u << 10;

// glibc keeps the small blocks a parsed reply frees in its arenas, among blocks still in use, and gives back
// to the system only what lies free at an arena's end: after one large reply its megabytes would stay
// resident for good. Declared before the reply, so that it acts once the reply and its value are gone:
// malloc_trim then returns every whole free page (a few milliseconds, and only after a large reply).
struct GiveBackLargeReply {
    bool large = false;
    GiveBackLargeReply() = default;
    GiveBackLargeReply(const GiveBackLargeReply&) = delete;
    GiveBackLargeReply& operator=(const GiveBackLargeReply&) = delete;
    ~GiveBackLargeReply() {
        if (large) malloc_trim(0);
    }
};

}  // namespace

ApiClient::ApiClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ApiClient::~ApiClient() = default;

tl::expected<std::shared_ptr<ApiClient>, std::string> ApiClient::create(std::string base_url,
                                                                        HttpSettings settings) {
    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global != CURLE_OK) return tl::unexpected("HTTP client: " + std::string(curl_easy_strerror(global)));

    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    const std::string upper = env("http_proxy").empty() ? env("HTTP_PROXY") : std::string();
    auto impl = std::make_unique<Impl>(std::move(base_url), settings, upper);

    impl->share = curl_share_init();
    if (!impl->share) return tl::unexpected(std::string("HTTP client: cannot create the shared cache"));
    Impl* raw = impl.get();
    if (curl_share_setopt(impl->share, CURLSHOPT_USERDATA, raw) != CURLSHE_OK ||
        curl_share_setopt(
            impl->share, CURLSHOPT_LOCKFUNC,
            +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
                static_cast<Impl*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
            }) != CURLSHE_OK ||
        curl_share_setopt(
            impl->share, CURLSHOPT_UNLOCKFUNC,
            +[](CURL*, curl_lock_data data, void* user) {
                static_cast<Impl*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
            }) != CURLSHE_OK ||
        curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        return tl::unexpected(std::string("HTTP client: cannot set up the shared cache"));
    }
    return std::shared_ptr<ApiClient>(new ApiClient(std::move(impl)));
}

const std::string& ApiClient::base_url() const { return impl_->base_url; }
const HttpSettings& ApiClient::settings() const { return impl_->settings; }

ApiResult<nlohmann::json> ApiClient::send(Method method, const std::string& path, const std::string& token,
                                          const std::optional<nlohmann::json>& body,
                                          const std::string& default_error) const {
    nlohmann::json payload;
    auto sent = send(method, path, token, body, default_error,
                     [&payload](nlohmann::json& read) { payload = std::move(read); });
    if (!sent) return tl::unexpected(std::move(sent.error()));
    return payload;
}

ApiResult<void> ApiClient::send(Method method, const std::string& path, const std::string& token,
                                const std::optional<nlohmann::json>& body, const std::string& default_error,
                                const std::function<void(nlohmann::json& payload)>& read) const {
    GiveBackLargeReply give_back;  // first, so that it runs last
    Transfer::Request request;
    request.post = method == Method::Post;
    request.url = impl_->base_url + path;
    request.authorization = "Connector " + token;
    if (body) request.json_body = body->dump();  // compact; object members in ascending key order
    const std::string call = (request.post ? "POST " : "GET ") + path;  // what a log line may name
    Reply reply = perform(*impl_, std::move(request));
    give_back.large = reply.body.capacity() >= kLargeReplyBytes;
    if (!reply.head) {
        log_failure("service call", call + ": no reply: " + reply.failure,
                    call + ": no reply: " + reply.failure_key);
        return tl::unexpected(offline_error(reply.failure));
    }
    const bool success = reply.status >= 200 && reply.status <= 299;
    // Half a success is no reply: a cut confirmation read as "nothing missing" would book photos that
    // storage never kept. A refusal is decided by its status alone; its body only lends the message.
    if (success && !reply.body_complete) {
        log_failure("service reply", call + ": " + reply.failure, call + ": " + reply.failure_key);
        return tl::unexpected(offline_error(reply.failure));
    }
    // The status alone: a refusal's body is the service's and is not copied into the journal.
    if (!success) log_failure("service call", call + ": refused with HTTP " + std::to_string(reply.status));
    if (reply.status == 401) return tl::unexpected(ApiError::link_turned_off());

    // Whatever goes wrong with the body makes it null; the status still decides. A refusal's body that did
    // not arrive whole holds no message to trust, even when what did arrive reads as JSON. A success whose
    // JSON is past a bound is no reply that can be read, not a reply without JSON: a confirmation read as
    // "nothing missing" would book photos that storage never kept.
    nlohmann::json parsed;
    bool over_bound = false;
    if (reply.body_complete) {
        if (auto value = parse_bounded_json(reply.body)) {
            parsed = std::move(*value);
        } else if (value.error() == JsonRefusal::TooDeep) {
            over_bound = true;
            log_failure("service reply",
                        call + ": JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        } else if (value.error() == JsonRefusal::TooMany) {
            over_bound = true;
            log_failure("service reply",
                        call + ": JSON of more than " + std::to_string(kMaxJsonValues) + " values");
        }
    }
    std::string().swap(reply.body);  // the text is done with: its memory goes before the value is read
    // As a malformed reply: a server error, tried again later.
    if (success && over_bound) return tl::unexpected(ApiError::http(default_error, 500));
    if (success) {
        nlohmann::json payload;
        if (parsed.is_object()) {
            if (auto it = parsed.find("data"); it != parsed.end()) payload = std::move(*it);
        }
        parsed = nullptr;
        read(payload);
        return {};
    }
    if (parsed.is_object()) {
        if (auto it = parsed.find("message");
            it != parsed.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            return tl::unexpected(ApiError::http(it->get<std::string>(), reply.status));
        }
    }
    return tl::unexpected(ApiError::http(default_error, reply.status));
}

}  // namespace zu
