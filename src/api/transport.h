// The transport under ApiClient: libcurl easy handles driven by pooled multi handles, with redirects
// followed here (not by libcurl) so that every hop is checked the same way: http or https only, the
// total time-out counted from the first hop, the "Authorization" header kept only on the first origin.
//
// Contract: a Transfer and the MultiRun that drives it belong to one thread at a time. The pool of
// multi handles (each with its own connection cache) and the shared DNS and TLS-session caches in
// ApiClient::Impl are locked internally, so every thread may run its own MultiRun at once.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "common/guarded.h"

namespace zu {

struct CurlEasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlMimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMime = std::unique_ptr<curl_mime, CurlMimeDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct ApiClient::Impl {
    Impl(std::string base, HttpSettings s, std::string upper_proxy);
    ~Impl();

    std::string base_url;
    HttpSettings settings;
    // HTTP_PROXY in capitals, honoured for http:// addresses when http_proxy is unset (libcurl
    // itself reads only the lower-case name for http).
    std::string upper_http_proxy;

    CURLSH* share = nullptr;  // DNS cache and TLS sessions, shared by all threads under share_locks
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

    // Idle multi handles; each keeps its own cache of open connections between runs.
    Guarded<std::vector<CURLM*>> idle;
    CURLM* take_multi();
    void give_back(CURLM* multi);
};

struct ApiClientAccess {
    static ApiClient::Impl& impl(const ApiClient& api) { return *api.impl_; }
};

// What comes back from one request.
struct Reply {
    bool head = false;  // a final reply head (status line and headers) arrived
    std::uint16_t status = 0;
    std::string body;            // at most kMaxReplyBytes, and only when the request keeps it
    bool body_complete = false;  // the body was read to its end in time (never, when the head ended it)
    std::string failure;         // why there is no head, or why the body is not complete
    // What failed and its code, without the particulars that vary between two of the same failure (libcurl's
    // timings, sizes): what a log line of it is counted under (log_failure's key).
    std::string failure_key;

    // No reply head, for `why`; `key` is why's own text when not given.
    static Reply failed(std::string why, std::string key = {}) {
        Reply r;
        r.failure_key = key.empty() ? why : std::move(key);
        r.failure = std::move(why);
        return r;
    }
};

// One request, followed through its redirects.
class Transfer {
  public:
    struct Request {
        bool post = false;
        std::string url;
        std::string authorization;              // the header's value; empty = no such header
        std::optional<std::string> json_body;   // POST with "application/json"
        std::function<curl_mime*(CURL*)> form;  // POST with a multipart form built for the handle
        bool keep_body = true;                  // false: the reply body is read and dropped
        // The final reply head decides: the transfer ends as it arrives, its body neither read nor waited
        // for (the connection is then closed). Redirects are still followed.
        bool head_decides = false;
        long upload_buffer = 0;  // bytes of libcurl's upload buffer; 0 = its default
    };

    Transfer(ApiClient::Impl& impl, Request request);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Prepares the first hop. False when the request cannot be sent at all (reply() then tells why).
    bool begin();
    // Called when the current hop ended with code. True when a redirect was set up and the handle must
    // be added again; false when the transfer is over.
    bool hop_done(CURLcode code);

    CURL* handle() const { return easy_.get(); }
    CURLM* attached = nullptr;  // the multi handle it is in, if any (removed from it on destruction)
    Reply& reply() { return reply_; }

  private:
    // Sets the handle up for one hop to `url`: false when it cannot go (reply() then tells why).
    bool prepare_hop(const std::string& url);
    // The steps of a hop, in order.
    std::chrono::milliseconds time_left() const;  // of the total time-out, counted from begin()
    void start_hop();                             // a clean handle and nothing of the last hop's reply
    void set_options(const std::string& url, std::chrono::milliseconds left, bool plain_http);
    void set_headers();  // "Authorization" only while on the first origin
    bool set_body();     // the method and its body; false when the form cannot be built
    void fail(std::string why, std::string key = {});
    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self);

    ApiClient::Impl& impl_;
    Request request_;
    CurlEasy easy_;
    CurlMime mime_;
    CurlSlist headers_;
    std::string first_origin_;
    bool send_authorization_ = true;
    int redirects_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::array<char, CURL_ERROR_SIZE> error_{};
    bool head_done_ = false;
    std::string ended_because_;  // why a callback ended the hop early (the body too large, or not wanted)
    std::string ended_key_;      // the same, as a failure key
    Reply reply_;
};

// Drives transfers on one pooled multi handle from the calling thread.
class MultiRun {
  public:
    explicit MultiRun(ApiClient::Impl& impl);
    ~MultiRun();
    MultiRun(const MultiRun&) = delete;
    MultiRun& operator=(const MultiRun&) = delete;

    // Starts a transfer; false when it ended at once (it cannot be sent; see its reply).
    bool add(Transfer& t);
    // Runs the transfers, waiting at most timeout for activity; returns those that ended.
    std::vector<Transfer*> step(std::chrono::milliseconds timeout);
    // Makes a waiting step() return early; callable from any thread.
    void wake();
    std::size_t running() const { return running_; }

  private:
    ApiClient::Impl& impl_;
    CURLM* multi_;
    std::size_t running_ = 0;
};

// Runs one transfer to its end on the calling thread.
Reply perform(ApiClient::Impl& impl, Transfer::Request request);

}  // namespace zu
