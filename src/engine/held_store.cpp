// The engine's store with what rides on its lock: how a statement's outcome is judged, and the
// bookings and withdrawals that keep the batch in flight in step with the rows.
#include "engine/held_store.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/failure_log.h"

namespace zu {

bool HeldStore::InFlight::is_withdrawn(std::int64_t id) const {
    return std::find(withdrawn.begin(), withdrawn.end(), id) != withdrawn.end();
}

bool HeldStore::InFlight::is_deleted(std::int64_t id) const {
    return std::find(deleted.begin(), deleted.end(), id) != deleted.end();
}

bool HeldStore::judge(const StoreError* error, const char* operation, bool write) {
    const std::uint64_t changes = store.total_changes();
    const bool changed = changes != changes_seen;
    changes_seen = changes;
    if (error == nullptr) {
        // Only a write that wrote shows the folder takes writes again: a statement that changes nothing
        // (an empty claim, say) succeeds on a full disk or past another program's lock just the same.
        if (write && changed) trouble.clear();
        return true;
    }
    log_failure(std::string("database ") + (write ? "write, " : "read, ") + operation,
                error->message + " (SQLite code " + std::to_string(error->code) + ")");
    if (error->is_data_folder_fault()) {
        trouble = "Can't save to the data folder " + data_folder + ": " + error->message +
                  ". Photos wait until it can be written again.";
    } else if (error->is_held_elsewhere()) {
        trouble = "Another program is holding the uploader's database in the data folder " + data_folder +
                  ". New photos wait until it lets go; then everything goes on by itself.";
    }
    return false;
}

bool HeldStore::book(Unbooked booking) {
    using To = Unbooked::To;
    // Its row went with the withdrawal; the id may be a new photo's by now.
    if (in_flight && in_flight->is_deleted(booking.id)) return true;
    // What the service confirmed stays confirmed; anything else of a withdrawn file goes.
    if (booking.withdrawn && booking.to != To::Uploaded) booking.to = To::Dropped;
    StoreResult<void> done;
    const char* operation = "";
    switch (booking.to) {
        case To::Uploaded:
            done = store.mark_uploaded(booking.id, booking.text);
            operation = "mark_uploaded";
            break;
        case To::Requeued:
            done = store.requeue_with_backoff(booking.id, booking.text);
            operation = "requeue_with_backoff";
            break;
        case To::Failed:
            done = store.set_file_status(booking.id, FileStatus::Failed, booking.text);
            operation = "set_file_status";
            break;
        case To::Changed:
            done = store.fail_changed_file(booking.id);
            operation = "fail_changed_file";
            break;
        case To::Queued:
            done = store.set_file_status(booking.id, FileStatus::Queued, booking.text);
            operation = "set_file_status";
            break;
        case To::Dropped:
            done = store.drop_claimed(booking.id);
            operation = "drop_claimed";
            break;
    }
    if (write_ok(done, operation)) return true;
    unbooked.push_back(std::move(booking));
    return false;
}

bool HeldStore::delete_withdrawn_claims(
    const Covers& covers, const std::function<StoreResult<void>(const std::vector<std::int64_t>& keep)>& drop,
    const char* operation) {
    using To = Unbooked::To;
    // What the service confirmed stays confirmed: such a booking keeps its row and is written later.
    std::vector<std::int64_t> keep;
    for (const Unbooked& b : unbooked) {
        if (b.to == To::Uploaded && covers(b.event_code, b.path)) keep.push_back(b.id);
    }
    if (!write_ok(drop(keep), operation)) return false;
    std::erase_if(unbooked, [&covers](const Unbooked& b) {
        return b.to != To::Uploaded && covers(b.event_code, b.path);
    });
    if (in_flight) {
        for (const auto& [id, path] : in_flight->files) {
            if (!covers(in_flight->event_code, path) || std::find(keep.begin(), keep.end(), id) != keep.end())
                continue;
            if (!in_flight->is_withdrawn(id)) in_flight->withdrawn.push_back(id);
            if (!in_flight->is_deleted(id)) in_flight->deleted.push_back(id);
        }
    }
    return true;
}

bool HeldStore::mark_withdrawn(const Covers& covers) {
    for (Unbooked& b : unbooked) {
        if (covers(b.event_code, b.path)) b.withdrawn = true;
    }
    if (!in_flight) return false;
    bool any = false;
    for (const auto& [id, path] : in_flight->files) {
        if (!covers(in_flight->event_code, path)) continue;
        any = true;
        if (!in_flight->is_withdrawn(id)) in_flight->withdrawn.push_back(id);
    }
    return any;
}

bool HeldStore::settle_broken_claim() {
    // Only while nothing else is "uploading" for a reason: no batch out, no confirmed file unbooked.
    if (!claim_broken || in_flight || !unbooked.empty()) return !claim_broken;
    if (write_ok(store.requeue_interrupted(), "requeue_interrupted")) claim_broken = false;
    return !claim_broken;
}

std::optional<std::set<std::string>> HeldStore::pending_events(
    const std::vector<EventConnection>& connections) {
    std::vector<std::string> connected;
    for (const EventConnection& c : connections) {
        if (c.active) connected.push_back(c.event_code);
    }
    const std::uint64_t changes = store.total_changes();
    if (pending_look && pending_look->changes == changes && pending_look->connected == connected)
        return pending_look->events;
    PendingLook look{changes, connected, {}};
    for (const std::string& event_code : connected) {
        auto any = store.has_pending(event_code);
        if (!read_ok(any, "has_pending")) return std::nullopt;
        if (*any) look.events.insert(event_code);
    }
    pending_look = std::move(look);
    return pending_look->events;
}

}  // namespace zu
