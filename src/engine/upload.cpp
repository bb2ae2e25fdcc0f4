// The upload worker's cycle and its failure handling: claim a batch, get storage targets, send the
// photos at most three at a time, confirm them with the service and book every file.
#include <string_view>
#include <utility>

#include "engine/engine.h"

namespace zu {

namespace {

constexpr const char* kMissingText = "The photo didn't arrive; trying again.";
constexpr const char* kFallbackName = "photo.jpg";

// One finished storage upload.
struct UploadResult {
    std::size_t index;  // into the batch and its targets
    ApiResult<void> outcome;
};

}  // namespace

bool is_transient(const ApiError& error) {
    switch (error.kind) {
        case ApiError::Kind::Offline:
            return true;
        case ApiError::Kind::Http:
            return error.status == 429 || error.status >= 500;
        case ApiError::Kind::LinkTurnedOff:
            return false;
    }
    return false;
}

std::string display_name(const std::string& path) {
    // The last component as a path library would name it: trailing separators and "." components
    // are not components of their own; "..", a bare root and the empty path have no file name.
    std::string_view rest = path;
    for (;;) {
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "/.") {
            rest.remove_suffix(2);
            continue;
        }
        break;
    }
    if (rest == ".") return kFallbackName;
    const auto slash = rest.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (name.empty() || name == "..") return kFallbackName;
    return std::string(name);
}

void Engine::note_api_error(const ApiError& error) {
    if (error.kind == ApiError::Kind::LinkTurnedOff || is_transient(error)) set_notice(user_message(error));
}

void Engine::fail_batch(const std::vector<FileRow>& files, const ApiError& error) {
    note_api_error(error);
    const bool transient = is_transient(error);
    const std::string text = user_message(error);
    for (const FileRow& file : files) {
        std::lock_guard lock(store_mutex_);
        if (transient) {
            (void)store_.requeue_with_backoff(file.id, text);
        } else {
            (void)store_.set_file_status(file.id, "failed", text);
        }
    }
}

void Engine::link_turned_off(const std::string& event_code, const std::vector<FileRow>& files) {
    {
        std::lock_guard lock(store_mutex_);
        (void)store_.deactivate_connection(event_code);
    }
    set_notice(user_message(ApiError::link_turned_off()));
    for (const FileRow& file : files) {
        std::lock_guard lock(store_mutex_);
        (void)store_.set_file_status(file.id, "queued", "");
    }
}

std::size_t Engine::upload_batch() {
    if (paused_.load(std::memory_order_relaxed)) return 0;

    std::vector<FileRow> batch;
    {
        std::lock_guard lock(store_mutex_);
        auto claimed = store_.claim_batch(kBatchLimit);
        if (!claimed) return 0;
        batch = std::move(*claimed);
    }
    if (batch.empty()) return 0;

    const std::string event_code = batch.front().event_code;
    std::string token;
    {
        const auto links = this->links();
        const auto found = links.find(event_code);
        if (found == links.end()) {
            link_turned_off(event_code, batch);
            return batch.size();
        }
        token = found->second;
    }

    std::vector<std::string> names;
    std::vector<PhotoFile> photos;
    names.reserve(batch.size());
    photos.reserve(batch.size());
    for (const FileRow& row : batch) {
        names.push_back(display_name(row.path));
        photos.push_back(PhotoFile{row.path, row.size, names.back()});
    }

    auto targets = upload_urls(*api_, token, photo_entries(photos));
    if (!targets) {
        if (targets.error().kind == ApiError::Kind::LinkTurnedOff) {
            link_turned_off(event_code, batch);
        } else {
            fail_batch(batch, targets.error());
        }
        return batch.size();
    }

    // Every upload of the batch finishes before anything is booked.
    std::vector<StorageJob> jobs;
    jobs.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        jobs.push_back(StorageJob{batch[i].path, (*targets)[i], std::move(names[i])});
    }
    std::vector<UploadResult> results;
    results.reserve(batch.size());
    upload_all_to_storage(*api_, jobs, kStorageUploadsInFlight,
                          [&results](std::size_t index, ApiResult<void> outcome) {
                              results.push_back(UploadResult{index, std::move(outcome)});
                          });

    struct Stored {
        std::int64_t id;
        std::string zorbet_uuid;
    };
    std::vector<Stored> stored;
    stored.reserve(results.size());
    for (const UploadResult& result : results) {
        const FileRow& row = batch[result.index];
        if (result.outcome) {
            stored.push_back(Stored{row.id, (*targets)[result.index].zorbet_uuid});
        } else {
            fail_batch({row}, result.outcome.error());
        }
    }
    if (stored.empty()) return batch.size();

    std::vector<std::string> uuids;
    uuids.reserve(stored.size());
    for (const Stored& s : stored) uuids.push_back(s.zorbet_uuid);
    const auto missing = upload_complete(*api_, token, uuids);

    if (missing) {
        set_notice("");
        for (const Stored& s : stored) {
            bool is_missing = false;
            for (const std::string& m : *missing) {
                if (m == s.zorbet_uuid) {
                    is_missing = true;
                    break;
                }
            }
            if (is_missing) {
                std::lock_guard lock(store_mutex_);
                (void)store_.requeue_with_backoff(s.id, kMissingText);
            } else {
                // Counted in the same hold as the booking, so a snapshot (which reads the counts
                // under this lock) never sees an uploaded row the session count does not include.
                std::lock_guard lock(store_mutex_);
                (void)store_.mark_uploaded(s.id, s.zorbet_uuid);
                session_uploaded_.fetch_add(1, std::memory_order_relaxed);
            }
        }
        return batch.size();
    }

    const ApiError& error = missing.error();
    note_api_error(error);
    const std::string text = user_message(error);
    for (const Stored& s : stored) {
        if (error.kind == ApiError::Kind::LinkTurnedOff) {
            {
                std::lock_guard lock(store_mutex_);
                (void)store_.deactivate_connection(event_code);
            }
            std::lock_guard lock(store_mutex_);
            (void)store_.set_file_status(s.id, "queued", "");
        } else if (is_transient(error)) {
            std::lock_guard lock(store_mutex_);
            (void)store_.requeue_with_backoff(s.id, text);
        } else {
            std::lock_guard lock(store_mutex_);
            (void)store_.set_file_status(s.id, "failed", text);
        }
    }
    return batch.size();
}

}  // namespace zu
