// The upload worker's cycle and its failure handling: claim a batch, get storage targets, send the
// photos at most three at a time, confirm them with the service and book every file.
//
// Each step reads what the user changed since the claim before it goes on: files whose source was
// removed or whose event was disconnected are dropped from the batch (never sent further, never put back
// in the queue); their rows went with the withdrawal, so nothing is booked for them any more.
#include <algorithm>
#include <string_view>
#include <utility>

#include "common/failure_log.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "engine/held_store.h"

namespace zu {

namespace {

constexpr const char* kMissingText = "The photo didn't arrive; trying again.";
constexpr const char* kFallbackName = "photo.jpg";

bool withdrawn(const HeldStore& held, std::int64_t id) {
    return held.in_flight && held.in_flight->is_withdrawn(id);
}

using To = HeldStore::Unbooked::To;

}  // namespace

// One claimed file on its way through the cycle.
struct Engine::Upload {
    FileRow row;
    std::string name;     // display_name of its path
    std::string native;   // the real bytes of its path, found again from the text (find_files)
    UploadTarget target;  // once the service has handed it out
};

// The files of one cycle, all of one event, in the order of the claim (ascending id).
struct Engine::Batch {
    std::string event_code;
    std::vector<Upload> files;
};

bool is_transient(const ApiError& error) {
    switch (error.kind) {
        case ApiError::Kind::Offline:
            return true;
        case ApiError::Kind::Http:
            return error.status == 429 || error.status >= 500;
        case ApiError::Kind::LinkTurnedOff:
        case ApiError::Kind::File:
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

std::size_t Engine::upload_batch() {
    // Paused or not, the keyring's notice is kept up to date and the bookings that could not be written
    // are written first: a confirmed photo must not stay "uploading" a moment longer than the store makes it.
    const std::optional<std::vector<std::string>> claimable = claimable_events();
    std::optional<Batch> batch;
    if (settle() && !paused()) batch = claim(claimable);
    if (!batch) {
        photo_buffers_.release();  // nothing to send: an idle worker holds no photo buffers
        return 0;
    }
    std::size_t handled = batch->files.size();
    find_files(*batch);

    std::optional<std::string> token;
    {
        auto links = links_.lock();
        const auto found = links->tokens.find(batch->event_code);
        if (found != links->tokens.end()) token = found->second;
    }
    if (batch->files.empty()) {
        // Every file failed before anything was asked of the service.
    } else if (!token) {
        handled = token_missing(batch->event_code, rows_of(batch->files));
    } else if (request_targets(*batch, *token)) {
        confirm(*batch, *token, send_to_storage(*batch));
    }
    finish();
    return handled;
}

bool Engine::settle() {
    auto held = store_->lock();
    if (!held->unbooked.empty()) {
        std::vector<HeldStore::Unbooked> waiting;
        waiting.swap(held->unbooked);
        // In order; whatever fails again joins the list again, in the same order.
        for (HeldStore::Unbooked& booking : waiting) held->book(std::move(booking));
    }
    if (!held->unbooked.empty() || !held->settle_broken_claim()) return false;
    if (!held->trouble.empty()) {
        // Nothing else may write while the worker idles, so the notice would outlive the trouble: a write
        // of the paused setting as it stands tells whether the folder takes writes again.
        held->write_ok(held->store.set_setting("paused", paused() ? "1" : "0"), "set_setting");
    }
    return true;
}

std::optional<Engine::Batch> Engine::claim(const std::optional<std::vector<std::string>>& among) {
    auto held = store_->lock();
    // Events waiting for the saved links are left out, so their files keep their place and attempts.
    auto claimed =
        among ? held->store.claim_batch_among(kBatchLimit, *among) : held->store.claim_batch(kBatchLimit);
    if (!held->write_ok(claimed, "claim_batch")) {
        // Some rows may be "uploading" with no batch to book them: they go back before the next claim.
        held->claim_broken = true;
        return std::nullopt;
    }
    if (claimed->empty()) return std::nullopt;

    Batch batch{claimed->front().event_code, {}};
    HeldStore::InFlight in_flight{batch.event_code, {}, {}, {}, false};
    for (FileRow& row : *claimed) {
        in_flight.files.emplace_back(row.id, row.path);
        std::string name = display_name(row.path);
        batch.files.push_back(Upload{std::move(row), std::move(name), {}, {}});
    }
    held->in_flight = std::move(in_flight);
    return batch;
}

void Engine::find_files(Batch& batch) {
    std::vector<Upload> found;
    found.reserve(batch.files.size());
    for (Upload& u : batch.files) {
        // The row keeps the name as text; a name that is not UTF-8 is reached by matching the entries of
        // each folder level, and a text that matches no entry or several is never taken for a file.
        auto native = find_path_text(u.row.path);
        if (native) {
            u.native = std::move(*native);
            found.push_back(std::move(u));
            continue;
        }
        const FileFault fault = file_fault_of_error(native.error());
        log_failure("photo file", u.row.path + ": " + native.error().message());
        fail_batch({u.row}, ApiError::file_problem(fault));
    }
    batch.files = std::move(found);
}

bool Engine::request_targets(Batch& batch, const std::string& token) {
    leave_out_withdrawn(batch.files);
    if (batch.files.empty()) return false;

    std::vector<PhotoFile> photos;
    photos.reserve(batch.files.size());
    for (const Upload& u : batch.files) photos.push_back(PhotoFile{u.row.path, u.row.size, u.name});
    auto targets = upload_urls(*api_, token, photo_entries(photos));
    if (!targets) {
        book_failure(batch, rows_of(batch.files), targets.error(), token);
        return false;
    }
    // upload_urls answers one target per photo or an error.
    for (std::size_t i = 0; i < batch.files.size(); ++i) batch.files[i].target = std::move((*targets)[i]);
    return true;
}

std::vector<Engine::Upload> Engine::send_to_storage(Batch& batch) {
    leave_out_withdrawn(batch.files);
    std::vector<StorageJob> jobs;
    jobs.reserve(batch.files.size());
    for (const Upload& u : batch.files) jobs.push_back(StorageJob{u.native, u.row.size, u.target, u.name});

    // Every upload of the batch finishes before anything is booked; the results in the order they
    // finished.
    std::vector<std::pair<std::size_t, ApiResult<void>>> results;
    results.reserve(jobs.size());
    // A file withdrawn while the batch is sent is not sent, or stops being sent; the store is looked at
    // only when something was withdrawn since the last look.
    std::uint64_t looked = withdrawals_.load(std::memory_order_acquire);
    std::vector<bool> dropped(batch.files.size(), false);
    const auto wanted = [&](std::size_t index) {
        const std::uint64_t now = withdrawals_.load(std::memory_order_acquire);
        if (now != looked) {
            looked = now;
            auto held = store_->lock();
            for (std::size_t i = 0; i < batch.files.size(); ++i)
                dropped[i] = withdrawn(*held, batch.files[i].row.id);
        }
        return !dropped[index];
    };
    upload_all_to_storage(
        *api_, jobs, kStorageUploadsInFlight,
        [&results](std::size_t index, ApiResult<void> outcome) {
            results.emplace_back(index, std::move(outcome));
        },
        wanted, &photo_buffers_);

    std::vector<Upload> stored;
    stored.reserve(results.size());
    for (auto& [index, outcome] : results) {
        if (outcome) {
            stored.push_back(std::move(batch.files[index]));
        } else {
            fail_batch({batch.files[index].row}, outcome.error());
        }
    }
    return stored;
}

void Engine::confirm(Batch& batch, const std::string& token, std::vector<Upload> stored) {
    // A photo the user withdrew while it was on its way is not announced to the service.
    leave_out_withdrawn(stored);
    if (stored.empty()) return;

    std::vector<std::string> uuids;
    uuids.reserve(stored.size());
    for (const Upload& u : stored) uuids.push_back(u.target.zorbet_uuid);
    const auto missing = upload_complete(*api_, token, uuids);
    if (!missing) {
        book_failure(batch, rows_of(stored), missing.error(), token);
        return;
    }

    set_notice("");
    // Every answer booked in one hold: a withdrawal lands before the whole booking or after it, so what
    // the service confirmed is never taken for a file still out.
    auto held = store_->lock();
    for (const Upload& u : stored) {
        const bool is_missing =
            std::find(missing->begin(), missing->end(), u.target.zorbet_uuid) != missing->end();
        const bool gone = withdrawn(*held, u.row.id);
        if (!is_missing) {
            // What the service confirmed is in the event, whatever the user did meanwhile (a file withdrawn
            // while the confirmation was under way has no row left to book, and is counted). Counted in
            // the same hold as the booking, so a snapshot (which reads the counts under this lock) never
            // sees an uploaded row the session count does not include. A booking the store refuses now
            // is written later; the row stays "uploading" meanwhile, so the photo is not sent again.
            held->book({u.row.id, batch.event_code, u.row.path, To::Uploaded, u.target.zorbet_uuid, gone});
            session_uploaded_.fetch_add(1, std::memory_order_relaxed);
        } else {
            held->book({u.row.id, batch.event_code, u.row.path, gone ? To::Dropped : To::Requeued,
                        kMissingText, gone});
        }
    }
}

void Engine::finish() { store_->lock()->in_flight.reset(); }

void Engine::abandon() {
    auto held = store_->lock();
    held->in_flight.reset();
    held->claim_broken = true;
}

void Engine::book_failure(const Batch& batch, const std::vector<FileRow>& files, const ApiError& error,
                          const std::string& token) {
    if (error.kind == ApiError::Kind::LinkTurnedOff) {
        link_turned_off(batch.event_code, files, token);
    } else {
        fail_batch(files, error);
    }
}

void Engine::leave_out_withdrawn(std::vector<Upload>& files) {
    auto held = store_->lock();
    if (!held->in_flight || held->in_flight->withdrawn.empty()) return;
    std::erase_if(files, [&held](const Upload& u) {
        if (!withdrawn(*held, u.row.id)) return false;
        held->book({u.row.id, held->in_flight->event_code, u.row.path, To::Dropped, {}, true});
        return true;
    });
}

void Engine::note_api_error(const ApiError& error) {
    if (error.kind == ApiError::Kind::LinkTurnedOff || is_transient(error)) set_notice(user_message(error));
}

void Engine::fail_batch(const std::vector<FileRow>& files, const ApiError& error) {
    // A failure of files the user has all withdrawn is nothing to tell.
    bool any_kept = false;
    {
        auto held = store_->lock();
        for (const FileRow& file : files) any_kept = any_kept || !withdrawn(*held, file.id);
    }
    if (any_kept) note_api_error(error);
    const bool transient = is_transient(error);
    // A file that changed since it was found is no failure to mend once its new version is recorded.
    const To final_to = error.file == FileFault::Changed ? To::Changed : To::Failed;
    const std::string text = user_message(error);
    for (const FileRow& file : files) {
        auto held = store_->lock();
        const bool gone = withdrawn(*held, file.id);
        const To to = gone ? To::Dropped : transient ? To::Requeued : final_to;
        held->book({file.id, file.event_code, file.path, to, text, gone});
    }
}

void Engine::link_turned_off(const std::string& event_code, const std::vector<FileRow>& files,
                             const std::optional<std::string>& token) {
    // A refusal counts only for the token the event still has: after a disconnect or a reconnect the
    // refused token is no longer the event's, and the connection the user made stays as it is.
    bool current = true;
    if (token) {
        auto links = links_.lock();
        const auto found = links->tokens.find(event_code);
        current = found != links->tokens.end() && found->second == *token;
    }
    bool deactivated = false;
    {
        // The reconnect may land between the token check above and this hold; it marks the batch.
        auto held = store_->lock();
        const bool reconnected =
            held->in_flight && held->in_flight->event_code == event_code && held->in_flight->reconnected;
        if (current && !reconnected) {
            held->write_ok(held->store.deactivate_connection(event_code), "deactivate_connection");
            deactivated = true;
        }
    }
    if (deactivated) set_notice(user_message(ApiError::link_turned_off()));
    for (const FileRow& file : files) {
        auto held = store_->lock();
        // As they were: no attempt counted, due again once the event is connected anew.
        const bool gone = withdrawn(*held, file.id);
        held->book({file.id, event_code, file.path, gone ? To::Dropped : To::Queued, "", gone});
    }
}

std::vector<FileRow> Engine::rows_of(const std::vector<Upload>& files) {
    std::vector<FileRow> rows;
    rows.reserve(files.size());
    for (const Upload& u : files) rows.push_back(u.row);
    return rows;
}

}  // namespace zu
