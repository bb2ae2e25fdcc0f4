// Benchmark support: the least the upload cycle can do, as a bare client with nothing of ours in it.
// Per cycle it does what the design asks of the upload worker and no more: claim up to 12 due photos of
// one event (the claim's two queries and one update per photo), one target request, the posts with 3
// in flight on one curl multi handle and the barrier (every post of the batch finished before anything
// else), one confirmation, then the booking (one update per photo). libcurl, SQLite and nlohmann JSON
// directly; connections are kept from one request to the next, as any HTTP client keeps them.
//
// Each photo is read whole into memory before its post starts, checked against its recorded size, and
// sent from that one copy, as the program must (Body::whole); one buffer per handle, kept for the run.
// Body::streamed lets libcurl read the file in pieces as it sends instead, which the program may not
// do (the bytes sent could then be those of a file changing under it): what reading whole costs.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zu::bench {

class UploadFloor {
  public:
    static constexpr int kBatch = 12;
    static constexpr int kInFlight = 3;
    // libcurl's upload buffer per post, as the program sets it (its default is 64 KiB): the same
    // buffer does the same number of reads and writes, so the CPU times compare like work.
    static constexpr long kUploadBuffer = 256 * 1024;
    enum class Body { whole, streamed };

    // db_path: a store whose due photos are to be sent; base_url: the connector service; token: its link.
    UploadFloor(const std::string& db_path, std::string base_url, std::string token, Body body = Body::whole)
        : base_url_(std::move(base_url)), auth_("Authorization: Connector " + token), body_(body) {
        sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_busy_timeout(db_, 5000);
        service_ = curl_easy_init();
        multi_ = curl_multi_init();
        for (auto& e : storage_) e = curl_easy_init();
    }
    ~UploadFloor() {
        for (auto* e : storage_) curl_easy_cleanup(e);
        curl_multi_cleanup(multi_);
        curl_easy_cleanup(service_);
        sqlite3_close(db_);
    }
    UploadFloor(const UploadFloor&) = delete;
    UploadFloor& operator=(const UploadFloor&) = delete;

    // Cycles until nothing is due. The number of photos booked as uploaded, or nothing when a step
    // failed (error() says which).
    std::optional<long> run() {
        long uploaded = 0;
        for (;;) {
            auto batch = claim();
            if (!batch) return std::nullopt;
            if (batch->empty()) return uploaded;
            auto n = send(*batch);
            if (!n) return std::nullopt;
            uploaded += *n;
        }
    }

    const std::string& error() const { return error_; }

  private:
    struct Photo {
        std::int64_t id;
        std::string path;
        std::int64_t size;
    };

    static std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

    std::optional<std::vector<Photo>> claim() {
        std::vector<Photo> batch;
        std::string event;
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db_,
                           "SELECT event_code FROM files WHERE status = 'queued' AND next_try <= ?1 AND "
                           "event_code IN (SELECT event_code FROM connections WHERE active = 1) ORDER BY id "
                           "LIMIT 1",
                           -1, &q, nullptr);
        sqlite3_bind_int64(q, 1, now());
        if (sqlite3_step(q) == SQLITE_ROW) event = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
        sqlite3_finalize(q);
        if (event.empty()) return batch;
        sqlite3_prepare_v2(db_,
                           "SELECT id, path, size, event_code, status, error FROM files WHERE status = "
                           "'queued' AND next_try <= ?1 AND event_code = ?2 ORDER BY id LIMIT ?3",
                           -1, &q, nullptr);
        sqlite3_bind_int64(q, 1, now());
        sqlite3_bind_text(q, 2, event.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(q, 3, kBatch);
        while (sqlite3_step(q) == SQLITE_ROW) {
            batch.push_back(Photo{sqlite3_column_int64(q, 0),
                                  reinterpret_cast<const char*>(sqlite3_column_text(q, 1)),
                                  sqlite3_column_int64(q, 2)});
        }
        sqlite3_finalize(q);
        for (const Photo& p : batch) {
            if (!update("UPDATE files SET status = ?2, error = ?3, updated_at = ?4 WHERE id = ?1", p.id,
                        {"uploading", ""}))
                return std::nullopt;
        }
        return batch;
    }

    // One update of one row: ?1 the id, then the texts, then now.
    bool update(const char* sql, std::int64_t id, std::initializer_list<std::string> texts) {
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db_, sql, -1, &q, nullptr);
        int i = 1;
        sqlite3_bind_int64(q, i++, id);
        for (const std::string& t : texts) sqlite3_bind_text(q, i++, t.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(q, i, now());
        const int rc = sqlite3_step(q);
        sqlite3_finalize(q);
        if (rc != SQLITE_DONE) error_ = sqlite3_errmsg(db_);
        return rc == SQLITE_DONE;
    }

    static size_t collect(char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    }

    // One JSON call of the connector; its "data" member.
    std::optional<nlohmann::json> call(const char* path, const nlohmann::json& body) {
        const std::string url = base_url_ + path;
        const std::string text = body.dump();
        std::string reply;
        curl_slist* headers = curl_slist_append(nullptr, auth_.c_str());
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(service_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(service_, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(service_, CURLOPT_POSTFIELDS, text.c_str());
        curl_easy_setopt(service_, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
        curl_easy_setopt(service_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(service_, CURLOPT_WRITEDATA, &reply);
        const CURLcode rc = curl_easy_perform(service_);
        curl_slist_free_all(headers);
        long status = 0;
        curl_easy_getinfo(service_, CURLINFO_RESPONSE_CODE, &status);
        auto json = nlohmann::json::parse(reply, nullptr, false);
        if (rc != CURLE_OK || status != 200 || json.is_discarded() || !json.contains("data")) {
            error_ = std::string(path) + ": " + curl_easy_strerror(rc) + ", HTTP " + std::to_string(status);
            return std::nullopt;
        }
        return json["data"];
    }

    static std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

    // A photo read whole, and libcurl's reads of it.
    struct Whole {
        std::unique_ptr<char[]> data;
        std::size_t capacity = 0, size = 0, pos = 0;

        // The file at path, exactly `size` bytes as recorded.
        bool read(const std::string& path, std::int64_t expected) {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return false;
            struct stat st {};
            bool ok = fstat(fd, &st) == 0 && st.st_size == expected;
            const auto want = static_cast<std::size_t>(expected);
            if (ok && want > capacity) {
                data.reset(new char[want]);
                capacity = want;
            }
            size = pos = 0;
            while (ok && size < want) {
                const ssize_t n = ::read(fd, data.get() + size, want - size);
                ok = n > 0;
                if (ok) size += static_cast<std::size_t>(n);
            }
            char more = 0;
            ok = ok && ::read(fd, &more, 1) == 0;
            close(fd);
            return ok;
        }
        static size_t give(char* out, size_t size, size_t n, void* self) {
            auto& w = *static_cast<Whole*>(self);
            const std::size_t take = std::min(size * n, w.size - w.pos);
            std::memcpy(out, w.data.get() + w.pos, take);
            w.pos += take;
            return take;
        }
    };

    std::optional<long> send(const std::vector<Photo>& batch) {
        nlohmann::json files = nlohmann::json::array();
        for (const Photo& p : batch) {
            files.push_back(
                {{"filename", name_of(p.path)}, {"content_type", "image/jpeg"}, {"size", p.size}});
        }
        auto targets = call("/connect/upload-urls", {{"files", files}});
        if (!targets) return std::nullopt;
        const nlohmann::json& uploads = (*targets)["uploads"];
        if (!uploads.is_array() || uploads.size() != batch.size()) {
            error_ = "targets";
            return std::nullopt;
        }

        // The posts, 3 in flight; each of the 3 handles takes the next photo when it is done.
        std::vector<curl_mime*> forms(batch.size(), nullptr);
        std::size_t next = 0, done = 0, failed = 0;
        auto start = [&](CURL* e, Whole& whole) {
            const std::size_t i = next++;
            const nlohmann::json& t = uploads[i];
            curl_mime* form = curl_mime_init(e);
            for (const auto& [key, value] : t["fields"].items()) {
                curl_mimepart* part = curl_mime_addpart(form);
                curl_mime_name(part, key.c_str());
                const std::string v = value.get<std::string>();
                curl_mime_data(part, v.c_str(), v.size());
            }
            curl_mimepart* file = curl_mime_addpart(form);
            curl_mime_name(file, "file");
            if (body_ == Body::streamed) {
                curl_mime_filedata(file, batch[i].path.c_str());
            } else {
                if (!whole.read(batch[i].path, batch[i].size)) ++failed;
                curl_mime_data_cb(file, static_cast<curl_off_t>(whole.size), &Whole::give, nullptr, nullptr,
                                  &whole);
            }
            curl_mime_filename(file, name_of(batch[i].path).c_str());
            curl_mime_type(file, "image/jpeg");
            forms[i] = form;
            const std::string url = t["url"].get<std::string>();
            curl_easy_setopt(e, CURLOPT_URL, url.c_str());
            curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
            curl_easy_setopt(e, CURLOPT_MIMEPOST, form);
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink_);
            curl_easy_setopt(e, CURLOPT_PRIVATE, &whole);
            curl_multi_add_handle(multi_, e);
        };
        for (std::size_t k = 0; k < kInFlight && next < batch.size(); ++k) start(storage_[k], whole_[k]);
        while (done < batch.size()) {
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
                if (m->msg != CURLMSG_DONE) continue;
                CURL* e = m->easy_handle;
                long status = 0;
                curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
                if (m->data.result != CURLE_OK || status < 200 || status > 299) ++failed;
                curl_multi_remove_handle(multi_, e);
                ++done;
                Whole* whole = nullptr;
                curl_easy_getinfo(e, CURLINFO_PRIVATE, &whole);
                if (next < batch.size()) start(e, *whole);
            }
            if (done < batch.size()) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        for (curl_mime* f : forms) curl_mime_free(f);
        sink_.clear();
        if (failed != 0) {
            error_ = std::to_string(failed) + " posts failed";
            return std::nullopt;
        }

        nlohmann::json uuids = nlohmann::json::array();
        for (const auto& t : uploads) uuids.push_back(t["zorbet_uuid"]);
        auto confirmed = call("/connect/upload-complete", {{"zorbet_uuids", uuids}});
        if (!confirmed) return std::nullopt;
        if (!(*confirmed)["missing"].empty()) {
            error_ = "missing photos";
            return std::nullopt;
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!update("UPDATE files SET status = 'uploaded', error = '', zorbet_uuid = ?2, updated_at = ?3 "
                        "WHERE id = ?1",
                        batch[i].id, {uploads[i]["zorbet_uuid"].get<std::string>()}))
                return std::nullopt;
        }
        return static_cast<long>(batch.size());
    }

    std::string base_url_;
    std::string auth_;
    Body body_;
    Whole whole_[kInFlight];
    std::string error_;
    std::string sink_;  // storage replies, not read
    sqlite3* db_ = nullptr;
    CURL* service_ = nullptr;
    CURLM* multi_ = nullptr;
    CURL* storage_[kInFlight] = {};
};

}  // namespace zu::bench
