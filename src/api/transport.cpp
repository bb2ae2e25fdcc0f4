// libcurl transport of ApiClient: the pooled multi handles, one request with its redirects, and the
// loop that drives several requests from one thread.
#include "api/transport.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zu {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Scheme and host are lowercased by parse_url, and the port is always filled in, using the
// scheme's default when the address names none.
struct UrlParts {
    std::string scheme, host, port;
};

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Any failure, or a part the address lacks, comes back as an empty string, so callers never see a
// null pointer.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags) {
    char* out = nullptr;
    std::string text;
    if (curl_url_get(u, part, &out, flags) == CURLUE_OK && out) text = out;
    curl_free(out);
    return text;
}

// The parts of an absolute http(s) address, or the reason it cannot be used.
tl::expected<UrlParts, std::string> parse_url(const std::string& url) {
    // Owns the parsed handle, so every early return below frees it.
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u) return tl::unexpected(std::string("out of memory"));
    // No scheme guessing: "example.com/x" is not an absolute address.
    if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        return tl::unexpected("malformed URL: " + std::string(curl_url_strerror(rc)));
    }
    UrlParts parts{url_part(u.get(), CURLUPART_SCHEME, 0), url_part(u.get(), CURLUPART_HOST, 0),
                   url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::transform(parts.host.begin(), parts.host.end(), parts.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Any other scheme libcurl can parse, such as ftp, is refused here, before a handle is
    // configured for it.
    if (parts.scheme != "http" && parts.scheme != "https") {
        return tl::unexpected("unsupported protocol: " + parts.scheme);
    }
    return parts;
}

// Where credentials may go: scheme, host and port.
std::string origin_of(const UrlParts& parts) { return parts.scheme + "://" + parts.host + ":" + parts.port; }

// A header value may not hold control characters (a line break would start a header of its own).
bool valid_header_value(const std::string& value) {
    // Tab is the one control byte let through; "abc\r\nX: y" is refused because '\r' is 0x0d, and
    // DEL (0x7f) is refused too.
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7f;
    });
}

// A libcurl failure by its code alone: its message may name timings and byte counts that differ each time.
std::string curl_key(CURLcode code) { return "libcurl code " + std::to_string(static_cast<int>(code)); }

// Only the usual redirect statuses are followed; 300 and 304 are replies like any other.
bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

ApiClient::Impl::Impl(std::string base, HttpSettings s, std::string upper_proxy)
    : base_url(std::move(base)), settings(s), upper_http_proxy(std::move(upper_proxy)) {}

// Only idle handles are in the pool; a handle a MultiRun still holds goes back through give_back
// when that MultiRun is destroyed.
ApiClient::Impl::~Impl() {
    for (CURLM* m : *idle.lock()) curl_multi_cleanup(m);
    if (share) curl_share_cleanup(share);
}

// The most recently returned handle is reused first. The lock is released before curl_multi_init,
// which may return null; MultiRun checks for that.
CURLM* ApiClient::Impl::take_multi() {
    {
        auto pool = idle.lock();
        if (!pool->empty()) {
            CURLM* m = pool->back();
            pool->pop_back();
            return m;
        }
    }
    return curl_multi_init();
}

void ApiClient::Impl::give_back(CURLM* multi) {
    // A few idle handles are enough: one per thread that talks to the network at the same time.
    constexpr std::size_t kMaxIdle = 8;
    {
        auto pool = idle.lock();
        // Once eight handles sit idle, a returned one is destroyed, outside the lock.
        if (pool->size() < kMaxIdle) {
            pool->push_back(multi);
            return;
        }
    }
    curl_multi_cleanup(multi);
}

// ---- Transfer ----

Transfer::Transfer(ApiClient::Impl& impl, Request request) : impl_(impl), request_(std::move(request)) {}

// attached is set by MultiRun::add and by step, so a Transfer destroyed mid-flight detaches its
// easy handle from the multi first.
Transfer::~Transfer() {
    if (attached) curl_multi_remove_handle(attached, easy_.get());
}

// Replaces the whole reply, discarding any status or body gathered so far.
void Transfer::fail(std::string why, std::string key) {
    reply_ = Reply::failed(std::move(why), std::move(key));
}

// The clock starts once per request, so every redirect hop draws on the same total_timeout budget.
// The authorization value is checked once, because it stays the same across hops.
bool Transfer::begin() {
    started_ = SteadyClock::now();
    easy_.reset(curl_easy_init());
    if (!easy_) {
        fail("out of memory");
        return false;
    }
    if (!valid_header_value(request_.authorization)) {
        fail("invalid header value");
        return false;
    }
    auto parts = parse_url(request_.url);
    if (!parts) {
        fail(parts.error());
        return false;
    }
    first_origin_ = origin_of(*parts);
    return prepare_hop(request_.url);
}

// Runs for the first hop and for each redirect. A failure here leaves reply_ holding the reason,
// and false tells the caller not to start the handle.
bool Transfer::prepare_hop(const std::string& url) {
    auto parts = parse_url(url);
    if (!parts) {
        fail(parts.error());
        return false;
    }
    // Example: with a total_timeout of 30000 ms and 12000 ms spent on the first hop, the
    // redirected hop gets CURLOPT_TIMEOUT_MS 18000.
    const auto left = time_left();
    if (left.count() <= 0) {
        fail("timed out");
        return false;
    }
    // Credentials go only to the origin they were meant for.
    if (origin_of(*parts) != first_origin_) send_authorization_ = false;
    // The reset must come first: it wipes the previous hop's options (POST, mime, headers) before
    // set_options applies this hop's.
    start_hop();
    set_options(url, left, parts->scheme == "http");
    set_headers();
    return set_body();
}

// Can be zero or negative once the budget is spent; prepare_hop treats that as a timeout.
std::chrono::milliseconds Transfer::time_left() const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started_);
    return impl_.settings.total_timeout - elapsed;
}

// Clearing reply_ and error_ keeps a redirect response's body or error text from leaking into the
// next hop's reply.
void Transfer::start_hop() {
    curl_easy_reset(easy_.get());
    head_done_ = false;
    ended_because_.clear();
    ended_key_.clear();
    reply_ = Reply{};
    error_[0] = '\0';
}

// CURLOPT_PRIVATE lets MultiRun::step find this Transfer from the bare easy handle. The header and
// write callbacks receive this object as their last argument.
void Transfer::set_options(const std::string& url, std::chrono::milliseconds left, bool plain_http) {
    CURL* h = easy_.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // libcurl does not follow redirects itself; hop_done does, so it can drop credentials and
    // change the method per hop.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_.settings.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, impl_.share);
    // error_ is a member, so the buffer stays valid for as long as the handle can write to it.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_.data());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_PRIVATE, this);
    if (request_.upload_buffer > 0) curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, request_.upload_buffer);
    // The upper proxy is used only for plain http hops; https hops connect directly.
    if (plain_http && !impl_.upper_http_proxy.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXY, impl_.upper_http_proxy.c_str());
    }
}

// If an append fails, the list built so far is kept and only that line is missing.
void Transfer::set_headers() {
    curl_slist* list = nullptr;
    auto append = [&list](const std::string& line) {
        if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
    };
    // A header with nothing after the colon tells libcurl to send no such header at all.
    append("Expect:");  // no 100-continue round trip before a large body
    if (send_authorization_ && !request_.authorization.empty())
        append("Authorization: " + request_.authorization);
    if (request_.post && request_.json_body) append("Content-Type: application/json");
    // A POST without a body goes without a content type (libcurl would announce a urlencoded form).
    if (request_.post && !request_.json_body && !request_.form) append("Content-Type:");
    // Frees the previous hop's list; start_hop has already cleared the handle's pointer to it.
    headers_.reset(list);
    curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, headers_.get());
}

bool Transfer::set_body() {
    CURL* h = easy_.get();
    if (!request_.post) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request_.form) {
        // The form callback builds its mime parts against this handle, so after a reset it must
        // build them again for each hop.
        mime_.reset(request_.form(h));
        if (!mime_) {
            fail("the form could not be built");
            return false;
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime_.get());
    } else {
        const std::string& body = request_.json_body ? *request_.json_body : std::string();
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // POSTFIELDS is not copied; it points into request_, which lives as long as this Transfer.
        // A POST with no body sends size 0.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_.json_body ? request_.json_body->data() : "");
    }
    return true;
}

// Called once per header line of every response head, interim ones included. Returning anything
// other than len aborts the transfer, which hop_done then reports.
std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t len = size * n;
    const std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        t.head_done_ = false;
    } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t.easy_.get(), CURLINFO_RESPONSE_CODE, &code);
        // A code under 100, such as 0 when no status was read, also counts as a final head.
        if (code >= 200 || code < 100) t.head_done_ = true;  // 1xx heads are interim
        if (!t.head_done_) return len;
        curl_off_t length = -1;
        curl_easy_getinfo(t.easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // This catches only an announced Content-Length over the limit. An unknown length (-1) is
        // left to on_body.
        if (t.request_.keep_body && length > static_cast<curl_off_t>(kMaxReplyBytes)) {
            t.ended_because_ = "reply body of " + std::to_string(length) + " bytes is over the limit";
            t.ended_key_ = "reply body over the limit";
            return 0;  // not a byte of it is read
        }
        // Room for the whole body at once: grown by doubling, it would hold two copies on the way.
        if (t.request_.keep_body && length > 0) t.reply_.body.reserve(static_cast<std::size_t>(length));
        // A body that is announced empty costs no wait: letting it end keeps the connection for reuse.
        const bool body_follows = length != 0 && code != 204 && code != 304;
        // When the caller wants only the head, the body is cut off here. Redirects are still read
        // to the end so their Location can be followed. hop_done then sees a complete head with an
        // incomplete body and reports this reason.
        if (t.request_.head_decides && !is_followed_redirect(code) && body_follows) {
            t.ended_because_ = t.ended_key_ = "ended after the reply head";
            return 0;
        }
    }
    return len;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t n, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t len = size * n;
    if (!t.request_.keep_body) return len;
    // Written as a subtraction so size plus len cannot overflow. The body never grows past
    // kMaxReplyBytes, so the subtraction cannot wrap.
    if (len > kMaxReplyBytes - t.reply_.body.size()) {
        t.ended_because_ = "reply body over " + std::to_string(kMaxReplyBytes) + " bytes";
        t.ended_key_ = "reply body over the limit";
        return 0;  // CURL_WRITEFUNC_ERROR in newer libcurl: the transfer ends here
    }
    t.reply_.body.append(data, len);
    return len;
}

// Returns true only when a redirect hop has been prepared and the handle should be added again. On
// false, reply_ is final.
bool Transfer::hop_done(CURLcode code) {
    CURL* h = easy_.get();
    // With no complete head there is no reply at all, only a failure. Its key holds just the code,
    // so identical failures share a key.
    if (!head_done_) {
        std::string why = curl_easy_strerror(code);
        if (error_[0] != '\0') why += std::string(": ") + error_.data();
        fail(std::move(why), curl_key(code));
        return false;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    reply_.head = true;
    // Clamped to 0..999 so the status fits a uint16_t.
    reply_.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 999L));
    reply_.body_complete = code == CURLE_OK;
    if (!reply_.body_complete) {
        if (!ended_because_.empty()) {
            reply_.failure = ended_because_;
            reply_.failure_key = ended_key_;
        } else {
            reply_.failure = "reply body not complete: " + std::string(curl_easy_strerror(code));
            if (error_[0] != '\0') reply_.failure += std::string(": ") + error_.data();
            reply_.failure_key = "reply body not complete: " + curl_key(code);
        }
    }

    const bool redirect = is_followed_redirect(status);
    char* location = nullptr;
    // A redirect status with no usable Location is returned as the reply itself.
    if (!redirect || curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location)
        return false;
    // The first redirect makes the count 1, so ten are followed and the eleventh fails.
    if (++redirects_ > 10) {
        fail("too many redirects");
        return false;
    }
    const std::string next = location;  // copied: reset() frees curl's text
    // As browsers do: 303 turns any request into GET, 301 and 302 turn POST into GET; 307 and 308 repeat it.
    if (request_.post && (status == 301 || status == 302 || status == 303)) {
        request_.post = false;
        request_.json_body.reset();
        request_.form = nullptr;
        mime_.reset();
    }
    if (!prepare_hop(next)) return false;
    return true;
}

// ---- MultiRun ----

MultiRun::MultiRun(ApiClient::Impl& impl) : impl_(impl), multi_(impl.take_multi()) {}

// Returns the multi handle to the pool for the next MultiRun.
MultiRun::~MultiRun() {
    if (multi_) impl_.give_back(multi_);
}

// A failure here never reaches hop_done, so the reply is set directly. running_ counts the handles
// currently attached.
bool MultiRun::add(Transfer& t) {
    if (!multi_) {
        t.reply() = Reply::failed("out of memory");
        return false;
    }
    if (curl_multi_add_handle(multi_, t.handle()) != CURLM_OK) {
        t.reply() = Reply::failed("the request could not be started");
        return false;
    }
    t.attached = multi_;
    ++running_;
    return true;
}

// Returns the transfers whose reply is final; redirected ones are added again and not returned. If
// the first perform finishes nothing, it waits up to timeout, or until wake(), then performs and
// collects once more.
std::vector<Transfer*> MultiRun::step(std::chrono::milliseconds timeout) {
    std::vector<Transfer*> ended;
    if (!multi_) return ended;
    int still = 0;
    curl_multi_perform(multi_, &still);
    auto collect = [&] {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* h = msg->easy_handle;
            const CURLcode code = msg->data.result;
            Transfer* t = nullptr;
            curl_easy_getinfo(h, CURLINFO_PRIVATE, &t);
            // libcurl restarts an easy handle only after it is removed and added again. It is
            // removed before hop_done resets and reconfigures it.
            curl_multi_remove_handle(multi_, h);
            t->attached = nullptr;
            --running_;
            if (t->hop_done(code)) {
                if (curl_multi_add_handle(multi_, h) == CURLM_OK) {
                    t->attached = multi_;
                    ++running_;
                    continue;
                }
                t->reply() = Reply::failed("the redirected request could not be started");
            }
            ended.push_back(t);
        }
    };
    collect();
    if (!ended.empty()) return ended;
    // No extra file descriptors are passed; curl_multi_wakeup from wake() can end the wait early.
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
    curl_multi_perform(multi_, &still);
    collect();
    return ended;
}

// Lets another thread cut short a step that is waiting in curl_multi_poll.
void MultiRun::wake() {
    if (multi_) curl_multi_wakeup(multi_);
}

Reply perform(ApiClient::Impl& impl, Transfer::Request request) {
    // run is declared before t, so t is destroyed first and detaches its handle before the multi
    // goes back to the pool.
    MultiRun run(impl);
    Transfer t(impl, std::move(request));
    if (!t.begin() || !run.add(t)) return std::move(t.reply());
    // The loop ends only when t's reply is final. The 1000 ms wait only bounds each poll; the
    // request's own deadline comes from CURLOPT_TIMEOUT_MS.
    while (true) {
        for (Transfer* done : run.step(std::chrono::milliseconds(1000))) {
            if (done == &t) return std::move(t.reply());
        }
    }
}

}  // namespace zu
