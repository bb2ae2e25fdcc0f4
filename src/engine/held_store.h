// HeldStore: the engine's store with what rides on its lock. Internal to the engine (and to the tests'
// probe of it); nothing outside src/engine includes this header.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/store.h"

namespace zu {

// The engine's store and what rides on its lock: the changes that work in flight must see before it
// writes, and the bookings and the trouble its writes left behind. Only the engine reaches it: the
// program's commands go through the engine's own operations, which keep these in step with the store.
struct HeldStore {
    HeldStore(Store s, std::string folder) : store(std::move(s)), data_folder(std::move(folder)) {
        changes_seen = store.total_changes();
    }

    Store store;
    const std::string data_folder;  // path text, for the notice

    // The data folder's trouble as the notice tells it: set by a statement that failed for the folder's
    // sake (full, read-only, I/O) or because another program holds the database, cleared by the next
    // write that changes a row. Empty when there is none.
    std::string trouble;
    // The store's total_changes() when a statement was last judged: what tells a write that wrote.
    std::uint64_t changes_seen = 0;
    // Judge the outcome of one statement of `operation` and say whether it succeeded: a failure leaves a
    // log line and, when it is the data folder's, the trouble above; a write that succeeds and changed a
    // row clears the trouble.
    template <typename T>
    bool write_ok(const StoreResult<T>& result, const char* operation) {
        return judge(result ? nullptr : &result.error(), operation, true);
    }
    template <typename T>
    bool read_ok(const StoreResult<T>& result, const char* operation) {
        return judge(result ? nullptr : &result.error(), operation, false);
    }
    bool judge(const StoreError* error, const char* operation, bool write);
    // Moves on whenever a source or event was removed (or a test arranged the store); a scan pass
    // re-reads its source list when it has moved since the pass read it.
    std::uint64_t sources_generation = 0;

    // The batch the upload worker has claimed and not yet booked: its files as claimed, which of them
    // the user withdrew since (their source removed or their event disconnected), which of those had their
    // rows deleted by the withdrawal itself, and whether the event was connected anew since.
    struct InFlight {
        std::string event_code;
        std::vector<std::pair<std::int64_t, std::string>> files;  // id, path
        std::vector<std::int64_t> withdrawn;
        // Nothing is booked for these any more: their rows are gone, and a new photo may have their id.
        std::vector<std::int64_t> deleted;
        bool reconnected = false;

        bool is_withdrawn(std::int64_t id) const;
        bool is_deleted(std::int64_t id) const;
    };
    std::optional<InFlight> in_flight;

    // A booking of a claimed file whose statement failed. Its row stays "uploading", so nothing claims or
    // sends it again; the upload worker writes it at the start of each cycle until it holds. A file the
    // user withdraws meanwhile goes with the withdrawal, unless the service had confirmed it.
    struct Unbooked {
        // Changed: failed because its file changed after it was found (skipped once a newer version of it
        // is recorded).
        enum class To { Uploaded, Requeued, Failed, Changed, Queued, Dropped };
        std::int64_t id = 0;
        std::string event_code;
        std::string path;
        To to = To::Queued;
        std::string text;  // the zorbet_uuid for Uploaded, else the error text
        bool withdrawn = false;
    };
    std::vector<Unbooked> unbooked;
    // Writes one booking; when it fails it joins `unbooked` (in order). Whether it was written. A file
    // whose row a withdrawal deleted is not written at all.
    bool book(Unbooked booking);
    // A withdrawal (a source removed, an event disconnected) and the work in flight, in the same hold as
    // the withdrawal's own statements. `covers` tells the withdrawn files by event code and path text.
    using Covers = std::function<bool(const std::string& event_code, const std::string& path)>;
    // Before the withdrawal's statements: deletes the claimed rows of the withdrawn files with `drop` (the
    // store's statement for them, given the ids to keep), all but a booking of a confirmed photo still
    // waiting to be written. When it held, the batch's withdrawn files count as deleted and the bookings
    // of deleted rows are forgotten. Whether it held.
    bool delete_withdrawn_claims(
        const Covers& covers,
        const std::function<StoreResult<void>(const std::vector<std::int64_t>& keep)>& drop,
        const char* operation);
    // Marks what the withdrawal covers as withdrawn: the batch sends nothing more of it, and drops at its
    // booking whatever is not gone already. Whether it covered files of the batch in flight.
    bool mark_withdrawn(const Covers& covers);
    // A claim failed part-way: rows it marked "uploading" have no batch to book them. They go back to the
    // queue (requeue_interrupted) before the next claim, once no booking waits.
    bool claim_broken = false;
    bool settle_broken_claim();

    // The active events among `connections` that have photos waiting, for the keyring's notice, which is
    // kept up to date every upload cycle while the saved links are unread: looked at again only once a
    // row changed since the last look. None when it could not be read (logged).
    std::optional<std::set<std::string>> pending_events(const std::vector<EventConnection>& connections);
    struct PendingLook {
        std::uint64_t changes = 0;           // the store's total_changes() at the look
        std::vector<std::string> connected;  // the active events looked at
        std::set<std::string> events;
    };
    std::optional<PendingLook> pending_look;
};

}  // namespace zu
