// The client of the service's connector API and of the storage that photos are posted to.
//
// Contract:
// - One ApiClient for the whole run, built by ApiClient::create and shared (shared_ptr) by every
//   thread. It is read-only after construction; its pool of connections is internally locked, so
//   any thread may call it at any time. No caller may hold a lock of its own while a call is pending:
//   every call blocks the calling thread until the transfer ends.
// - Every failure becomes an ApiError of one of three kinds; user_message turns it into the one text
//   the user sees. Nothing here throws.
// - Only http and https are ever spoken: the service hands us the storage addresses, so a target or a
//   redirect naming any other protocol (file:, ftp:, smtp: ...) ends as ApiError::Offline untouched.
// - Replies are outside input with bounds. A service reply's status decides: a success whose body is over
//   kMaxReplyBytes or did not arrive whole (cut off, reset, timed out after the head) is no reply
//   (ApiError::Offline); a refusal in the same state is still that refusal, with the call's default text as
//   its message. Its JSON is refused past kMaxJsonDepth levels or kMaxJsonValues values
//   (common/bounded_json.h) and then reads as a body that is not JSON, so that no reply builds more than a
//   few MiB; after a large one the memory goes back to the system. A storage reply is decided by its head;
//   its body is neither kept nor waited for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

#include "common/file_trouble.h"
#include "common/photo_size.h"
#include "common/link_info.h"

namespace zu {

// The error of every service and storage call.
struct ApiError {
    // File: the photo file could not be sent (nothing of it reached storage); the service said nothing.
    enum class Kind { LinkTurnedOff, Offline, Http, File };
    Kind kind = Kind::Offline;
    std::string text;          // Offline: the transport's description (never shown); Http, File: the message
    std::uint16_t status = 0;  // Http only
    FileFault file = FileFault::None;  // File only: why

    static ApiError link_turned_off();
    static ApiError offline(std::string description);
    static ApiError http(std::string message, std::uint16_t status);
    // A photo file that could not be sent, with the fault's text.
    static ApiError file_problem(FileFault fault);
    bool operator==(const ApiError&) const = default;
};
template <typename T>
using ApiResult = tl::expected<T, ApiError>;

// The text the user sees for an error: fixed for LinkTurnedOff and Offline, the message for Http.
std::string user_message(const ApiError& e);
// A transport failure (no reply at all) as ApiError::Offline.
ApiError offline_error(const std::string& transport_description);

// The client's settings that callers may change; tests shorten the time-outs.
struct HttpSettings {
    std::chrono::milliseconds connect_timeout{15'000};
    // From the start of connecting until the reply body has been read completely, redirects included.
    std::chrono::milliseconds total_timeout{180'000};
};

// The most of a service reply's body that is read; the largest real reply (12 targets with their fields) is a
// few KB.
inline constexpr std::size_t kMaxReplyBytes = 4u << 20;

inline constexpr std::string_view kUserAgent = "ZorbetsUploader/0.1.0";
// The service's fixed token prefix: two lower-case ASCII letters and "_".
inline constexpr std::string_view kLinkTokenPrefix = "zu_";

// One storage target from the service.
struct UploadTarget {
    std::string zorbet_uuid;
    std::string url;
    nlohmann::json fields = nlohmann::json::object();  // an object; nlohmann keeps keys in byte order
    bool operator==(const UploadTarget&) const = default;
};

// One photo of a target request.
struct PhotoEntry {
    std::string name;
    std::string content_type;
    std::int64_t size = 0;
    bool operator==(const PhotoEntry&) const = default;
};

class ApiClient {
  public:
    // Builds the client. base_url loses every trailing "/"; nothing else about it is checked (a
    // base that cannot form an absolute http(s) address makes every call end as Offline). Fails with
    // "HTTP client" followed by the reason when libcurl cannot be set up.
    static tl::expected<std::shared_ptr<ApiClient>, std::string> create(std::string base_url,
                                                                        HttpSettings settings = {});
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    const std::string& base_url() const;
    const HttpSettings& settings() const;

    enum class Method { Get, Post };
    // One connector call: base_url + path, "Authorization: Connector <token>", the body (if any) as
    // compact JSON. The result is the reply's member "data" (JSON null when absent or unreadable).
    ApiResult<nlohmann::json> send(Method method, const std::string& path, const std::string& token,
                                   const std::optional<nlohmann::json>& body,
                                   const std::string& default_error) const;
    // The same, with the payload handed to `read` (on the calling thread, once, on success only) instead of
    // returned: once `read` is done, what a large reply took is given back to the system, not only to the
    // allocator. The connector calls read their replies this way.
    ApiResult<void> send(Method method, const std::string& path, const std::string& token,
                         const std::optional<nlohmann::json>& body, const std::string& default_error,
                         const std::function<void(nlohmann::json& payload)>& read) const;

    struct Impl;

  private:
    friend struct ApiClientAccess;  // the transport code in src/api
    explicit ApiClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The token in a pasted upload link, or none.
std::optional<std::string> parse_link_token(const std::string& pasted);
// GET "/connect": which event the token's link belongs to.
ApiResult<LinkInfo> resolve_link(const ApiClient& api, const std::string& token);
// One photo of a batch as the target request announces it: where it is, how large it was found, and
// the name it is sent under.
struct PhotoFile {
    std::string path;
    std::int64_t size = 0;
    std::string name;
};
// One entry per photo, in order: its name, its type by the path's extension ("image/jpeg" when the
// extension says nothing) and its size.
std::vector<PhotoEntry> photo_entries(const std::vector<PhotoFile>& photos);
// The "files" array of the target request, one object per entry in order.
nlohmann::json upload_files_json(const std::vector<PhotoEntry>& entries);
// POST "/connect/upload-urls": one target per entry, in the entries' order, no two with the same zorbet_uuid.
ApiResult<std::vector<UploadTarget>> upload_urls(const ApiClient& api, const std::string& token,
                                                 const std::vector<PhotoEntry>& entries);
// POST "/connect/upload-complete": the ids the service says it did not receive.
ApiResult<std::vector<std::string>> upload_complete(const ApiClient& api, const std::string& token,
                                                    const std::vector<std::string>& uuids);

// Posts one photo file to its storage target as a multipart form (blocking). `path` is the file's real bytes
// (what the system opens, and whose extension gives the content type); `name` is the name it is sent by.
// `size` is the file's size as recorded, the one announced to the service: a file that no longer has exactly
// that size, or that is over kMaxPhotoBytes, is not read and fails with FileFault::Changed; one that cannot
// be read, with the fault of the system's error (file_fault_of_error). The storage's reply head decides the
// outcome: the transfer ends there.
ApiResult<void> upload_to_storage(const ApiClient& api, const std::string& path, std::int64_t size,
                                  const UploadTarget& target, const std::string& name);

// Spare photo buffers and the photo reader, kept from one run of storage uploads to the next by whoever
// runs them (the upload worker keeps one for its life). A fresh buffer of photo size costs a page fault
// and a zeroing per page, several milliseconds a batch; a kept one costs nothing. A run takes buffers
// from here and gives them back as its jobs finish, so at most as many exist as uploads were ever in
// flight at once. The reader's thread starts with the first run and serves every run after it. release()
// hands the spare buffers back to the system and ends the reader's thread (once a run still using it is
// over), which the owner does when it has nothing to send. Any thread may call; a run that shares these
// with another run at the same time is safe, only wasteful.
class StorageBuffers {
  public:
    StorageBuffers();
    ~StorageBuffers();
    StorageBuffers(const StorageBuffers&) = delete;
    StorageBuffers& operator=(const StorageBuffers&) = delete;

    // The spare buffers go back to the system; those of a run in progress join the spares as it ends.
    void release();
    // The room of the spare buffers, in bytes.
    std::size_t held_bytes() const;

    struct Impl;

  private:
    friend struct StorageBuffersAccess;
    std::unique_ptr<Impl> impl_;
};

// Several storage uploads at once on the calling thread: at most max_in_flight (at least 1) at a time,
// the sends started in the order given. A reader thread (that of `buffers`, else one of the run's own)
// reads each file whole ahead of its send while the other sends go on (on the calling thread, between
// sends, when no thread can be had);
// each file is read only once a place is free, so at most max_in_flight photos are held. Each outcome
// is that of upload_to_storage. on_done(index, outcome) runs on the calling thread once per job, in the
// order the jobs finish (a file that cannot be read finishes at once); it must not throw. A job's buffer
// is free for the next job before on_done hears of it.
// `wanted(index)`, when given, runs on the calling thread before a job's file is read, again before its
// send starts and between steps while it is sent: a job no longer wanted is not sent, or its transfer is
// ended where it stands, and it finishes with kNotWanted (the caller's own choice, never a storage failure
// to show).
// `buffers`, when given, lends the run its spare buffers and keeps the run's buffers afterwards; without
// it the run's buffers go back to the system before it returns.
struct StorageJob {
    std::string path;       // the real bytes to open; a log line names the file by `name`
    std::int64_t size = 0;  // as recorded and announced; the file is sent only while it has exactly this size
    UploadTarget target;
    std::string name;
};
inline constexpr std::string_view kNotWanted = "not sent: no longer wanted";
void upload_all_to_storage(const ApiClient& api, const std::vector<StorageJob>& jobs,
                           std::size_t max_in_flight,
                           const std::function<void(std::size_t index, ApiResult<void> outcome)>& on_done,
                           const std::function<bool(std::size_t index)>& wanted = {},
                           StorageBuffers* buffers = nullptr);

}  // namespace zu
