// Engine: the running uploader's one shared state object and the work it does in the background.
//
// It owns the Store (the one database connection) and the ApiClient, and holds the little live state
// that the background tasks, the front-end commands and the tray task share: the notice text, the
// paused flag, the number of photos confirmed since start, the photo counts of inserted memory cards
// and the upload-link tokens of the connected events.
//
// Ownership: Engine::create makes one Engine shared by reference counting. The shell's state, the
// two background threads started by Engine::start and the tray task each hold a reference for the
// life of the process; the program has no orderly tear-down (tests end the loops with stop()).
//
// Threads and locks: every field below sits behind its own mutex as a Guarded value, reachable only
// through a held access (the flag and the counter are atomics). The store lock is held for one
// statement or one short group of statements, never across a network call, a sleep, a wait or a file
// system call (a walk, a card probe, a stat), and it is fair: a waiter waits only for those who came
// before it. The status snapshot reads on connections of its own (a reader lock each) and takes the
// store lock only to begin its read. Locks held together are taken in this order: reader, store, then
// any one of cards, notice and links; the failure log's own lock comes last of all (a failure is logged
// under the store lock). No lock is re-entrant. Every operation may be called from any thread.
//
// What the user changes holds against work in flight: a scan pass and an upload batch act on what they
// read earlier, so each re-checks under the store lock before it writes. After remove_source() or
// disconnect() returns, no pass records a photo of the removed source or event, and the rows of its
// photos that a batch has out are already gone, so neither the batch nor a start after a quit or a kill
// at any later instant sends or queues them again; only a booking of what the service had confirmed
// stays (a photo it confirms after the withdrawal keeps no row). A reconnect is never undone by a batch
// that still carries the old token.
//
// Failures: only create() reports one. Everything else works around what fails (the next pass or cycle
// tries again), leaves one line on standard error for it (log_failure), and tells the user through the
// notice and the per-file error texts. The notice has one slot per concern (the data folder, the
// service, the saved links, the folders a scan cannot read); each concern sets and clears only its own,
// and the page sees the most important one that has something to say, in that order (the service's
// speaks only while photos are pending or a link is turned off). A claimed file
// whose booking could not be written stays "uploading" (never claimed or sent again) and is booked as
// soon as the store takes writes again.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tl/expected.hpp>
#include <tuple>
#include <vector>

#include "api/api.h"
#include "common/fair_mutex.h"
#include "common/guarded.h"
#include "engine/files.h"
#include "engine/snapshot.h"
#include "store/clock.h"
#include "store/store.h"

namespace zu {

// What the engine is built from. The periods, the clock and the file reads are seams that tests
// shorten, hold or watch.
struct EngineOptions {
    std::filesystem::path data_dir;
    std::string api_base_url;
    // The folders whose sub-folders stand for removable drives; each sub-folder with a DCIM folder in
    // it is a memory card.
    std::vector<std::filesystem::path> card_mount_roots;
    HttpSettings http;
    // Sleep of the tick loop after each scan (longer after a pass that worked long: tick_rest).
    std::chrono::milliseconds tick_period{4000};
    // The scan's safety net: each pass lists again the folders it listed longest ago, though they seem
    // unchanged, about this many photos' worth (at least one folder), so that what no directory stamp
    // shows (a photo rewritten in place long after it was written) is still found within a bounded
    // number of passes. Every folder of a smaller tree is listed at every pass. 0: none (for tests that
    // watch the directory stamps alone).
    std::uint64_t relist_photos = 10'000;
    // Sleep of the upload worker after a cycle that handled no file.
    std::chrono::milliseconds idle_period{1500};
    // "now" for the store and for the scan's age test.
    Clock clock = system_now;
    // The content fingerprint of a new photo, read by the scan with no lock held, once per new file
    // (file_fingerprint). Tests hold a pass between two files here.
    std::function<tl::expected<std::string, std::error_code>(const std::string& path)> fingerprint =
        file_fingerprint;
    // Runs in each page snapshot (status()) once its read has begun and the store lock is let go, before
    // anything is read. Tests hold a snapshot here; nothing by default.
    std::function<void()> snapshot_reading;
};

// One inserted memory card that is not a source yet.
struct CardStatus {
    std::string path;  // its DCIM folder as text; the key of the card map
    std::string name;  // the card's name as detect_cards gives it
    std::uint64_t photos = 0;

    bool operator==(const CardStatus&) const = default;
};

// Everything the page shows, taken in one call. Owns copies of everything in it.
struct StatusSnapshot {
    std::vector<EventConnection> connections;
    bool paused = false;
    std::string notice;
    Counts counts;
    std::uint64_t session_uploaded = 0;
    std::vector<SourceSummary> sources;
    std::vector<CardStatus> cards;
    std::vector<FileRow> recent;
};

// What the tray shows: how many photos wait, whether uploads are paused, and how many were confirmed
// since start (counts and session_uploaded of one moment, as in StatusSnapshot).
struct TrayStatus {
    Counts counts;
    bool paused = false;
    std::uint64_t session_uploaded = 0;
};

// The reply of the "status" command: the snapshot as compact JSON with its keys in their fixed order.
// Never fails; text that is not valid UTF-8 is written with U+FFFD in place of each bad sequence.
std::string status_json(const StatusSnapshot& snapshot);

// The name under which a photo is announced and sent: the last component of its path, or "photo.jpg"
// for a path that has none (a root, or one ending in "..").
std::string display_name(const std::string& path);

// Whether a failure is worth trying again later: no connection, HTTP 429 or any status from 500 up.
bool is_transient(const ApiError& error);

// A directory, links followed; a path that cannot be examined (missing, unreadable, empty, with a NUL
// byte) is none.
bool is_directory(const std::string& path);

// The engine's store and what rides on its lock (engine/held_store.h): only the engine reaches it.
struct HeldStore;

class Engine {
  public:
    // Limits and texts of the scan and the upload worker.
    static constexpr std::int64_t kBatchLimit = 12;
    static constexpr std::size_t kStorageUploadsInFlight = 3;
    static constexpr std::int64_t kMinimumAge = 3;  // seconds since the last write
    static constexpr std::int64_t kRecentLimit = 60;
    // The tick loop's sleep after a scan pass that used `pass_cpu` of its thread's CPU time: kScanRestPerPass
    // times that, but at least the tick period and at most kScanRestTicks of them. A pass that worked
    // long (its first walk of a large tree, many new photos) leaves the scan a fifth of a core at most;
    // the time a pass spent waiting (for a core on a busy machine, for a database another program
    // holds) is no work and earns no rest, so a photo added after the wait ends is recorded within one
    // pass and a tick. The cap keeps the next pass near whatever the last one cost.
    static constexpr int kScanRestPerPass = 4;
    static constexpr int kScanRestTicks = 2;
    static std::chrono::steady_clock::duration tick_rest(std::chrono::milliseconds tick_period,
                                                         std::chrono::nanoseconds pass_cpu);

    // Opens the store in the data directory, reads the paused setting and builds the API client.
    // The error is the text shown when the program cannot start.
    static tl::expected<std::shared_ptr<Engine>, std::string> create(EngineOptions options);

    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Starts the tick loop and the upload worker, each on a thread of its own holding its own reference.
    // Call after set_links; a second call does nothing. Returns at once.
    static void start(const std::shared_ptr<Engine>& engine);
    // Ends the loops: each finishes the pass or cycle it is in (a cycle's calls end within their
    // time-outs) and is joined. For tests, which must not leave loops running against what they tear
    // down; the program never stops them (Quit ends the process).
    void stop();

    // --- shared state ---
    // The service's notice (what the last call to the service left to tell); empty clears it. The saved
    // links' notice is the upload worker's to keep, each cycle.
    void set_notice(const std::string& text);
    // The flag at once, then the setting; on resume every queued file becomes due. Store errors dropped.
    void set_paused(bool paused);
    bool paused() const { return paused_.load(std::memory_order_relaxed); }
    // Replaces the whole map of event code -> upload-link token.
    void set_links(std::map<std::string, std::string> links);
    // A copy of the map; later changes do not touch it.
    std::map<std::string, std::string> links() const;

    // --- what the user changes ---
    // Records the event of a resolved link as connected and active with this token, and makes every
    // queued file due. The token is in place before the connection becomes active, so no batch starts on
    // the active connection with an older token. On a store error the event's earlier token (or none) is
    // put back.
    // Its store steps go through lock_store.
    StoreResult<void> connect(const LinkInfo& link, const std::string& token);
    // Runs `step` with the store under the store lock, for one short step of the connect command (no
    // network, file system or keyring call inside), and hands back its result. The step reaches the store
    // alone: what rides on the lock (the batch in flight, the bookings waiting, the data folder's trouble)
    // stays the engine's, which judges the result as a write of `operation` (a failure logged and, when it
    // is the folder's, told). Not re-entrant: the step must not call the engine.
    StoreResult<void> lock_store(const char* operation, const std::function<StoreResult<void>(Store&)>& step);
    // Removes the event's token, then its files that a batch has out (but for a confirmed booking still to
    // be written), its queued and failed files, sources and connection. The batch in flight sends nothing
    // more of the event and books nothing for the rows gone.
    void disconnect(const std::string& event_code);
    // Records a folder to watch for an event that is connected (active or not), in one hold: a disconnect
    // cannot land between the check and the write. The path is not looked at here.
    enum class AddSource { Added, NotConnected };
    tl::expected<AddSource, StoreError> add_source(const std::string& path, const std::string& event_code,
                                                   SourceKind kind);
    // Puts every failed file back in the queue; how many.
    StoreResult<std::uint64_t> retry_failed();
    // Removes a source with its files that a batch has out (as disconnect) and its queued and failed files.
    // An id that names no source changes nothing.
    StoreResult<void> remove_source(std::int64_t source_id);

    // --- the saved links ---
    // Until the saved links have been read once, an event without a token may well have one in the
    // keyring: its files wait in the queue, untouched (never claimed, connection left active), instead
    // of the link being taken for turned off, while the events that have a token upload; the notice
    // names the events that wait and says why.
    enum class LinksState {
        Read,        // read once (or nothing to read): a missing token means the link is gone
        Reading,     // the first read has not answered yet
        Unreadable,  // a read failed: the keyring is locked, or refused
        NoKeyring,   // there is no keyring to read from
    };
    // Told by the keeper of the saved links whenever a read has not succeeded (not Read).
    void links_unread(LinksState why);
    // The saved links have been read. Each saved token joins the map unless the event was connected
    // since (its token is newer) or disconnected since; a notice about the keyring is cleared.
    void merge_saved_links(const std::map<std::string, std::string>& saved);

    const ApiClient& api() const { return *api_; }

    // --- the work (the loops run these; tests drive them one at a time) ---
    // One blocking pass over every source and every memory card. Never fails; reports nothing.
    void scan();
    // One cycle of the upload worker. Returns the number of files it handled: 0 when paused, when
    // nothing was due or when the claim failed; else the size of the batch it claimed.
    std::size_t upload_batch();
    // The snapshot of everything the page shows. Never fails. Its store reads run on a connection of
    // their own and hold the store lock only to begin: a snapshot of a large database never keeps the
    // scan, the upload worker or a command waiting.
    StatusSnapshot status();
    // What the tray shows, read as status() reads it but only the counts. Never fails.
    TrayStatus tray_status();

  private:
    struct Batch;
    struct Upload;
    struct PassSources;
    // The tokens and what the worker knows of the saved links, under one lock.
    struct Links {
        std::map<std::string, std::string> tokens;
        LinksState state = LinksState::Read;
        std::int64_t reading_since = 0;   // clock seconds: when the first read began
        std::set<std::string> forgotten;  // disconnected while unread: a saved token must not return
    };
    // The notice: one text per concern, empty when it has nothing to say. The data folder's trouble
    // rides on the store lock instead (HeldStore::trouble) and comes before all of these.
    enum class Concern : std::size_t { Service, Links, Folders, Count };
    struct Notice {
        std::array<std::string, static_cast<std::size_t>(Concern::Count)> texts;
    };

    Engine(EngineOptions options, Store store, StoreReader page_reader, StoreReader tray_reader,
           std::shared_ptr<ApiClient> api, bool paused);
    // Tests reach the store through their probe of it (tests/support/engine_probe.h); the program never.
    friend struct EngineProbe;

    static void tick_loop(std::shared_ptr<Engine> engine);
    static void upload_loop(std::shared_ptr<Engine> engine);
    // A loop's sleep; false (at once) when the loops are to stop.
    bool rest(std::chrono::steady_clock::duration length);

    // The status snapshot: begins a read on `reader` under the store lock, where the session count (and
    // the data folder's trouble, when asked for) is read too. None when the read cannot begin (logged).
    std::optional<StoreReader::View> begin_read(SnapshotReader& reader, std::uint64_t& session_uploaded,
                                                std::string* trouble);

    // The scan. What it remembers of each source's folders between passes: a pass takes it out whole and
    // puts it back at its end, so no lock is held while it walks; a pass that ends abnormally leaves
    // none, and the next one lists every folder.
    struct ScanMemory {
        // By source id, path and event: a source added again, or for another event, is walked whole.
        std::map<std::tuple<std::int64_t, std::string, std::string>, FolderMemory> trees;
        std::uint64_t passes = 0;
    };
    bool still_listed(HeldStore& held, PassSources& listed, const Source& source);
    void scan_source(const Source& source, const std::string& bytes, PassSources& listed,
                     std::vector<WalkProblem>& problems, FolderMemory& memory, std::uint64_t pass);
    // What became of a file the lookup did not know: recorded (or never to be, as it stands), to be
    // looked at again by a later pass (too young, or a statement or read that failed), or its source is
    // gone, which ends the walk of it.
    enum class Taken { Yes, Later, SourceGone };
    // Records one file the lookup did not know: rejected by size, or fingerprinted and queued (or skipped
    // as a duplicate).
    Taken record_new(const Source& source, PassSources& listed, const FoundFile& file);
    void scan_cards();
    // A new photo the scan cannot read: recorded "failed" with the reason when it will not pass by itself
    // (no permission, a name that cannot be used), so the page shows it; else left for the next pass.
    Taken unreadable_photo(const Source& source, PassSources& listed, const FoundFile& file,
                           std::error_code error);

    // The steps of one upload cycle, in order. Each drops first what the user withdrew since the claim.
    // Claims up to kBatchLimit due files of one event (of `among` only, when given) and records them as
    // the batch in flight.
    std::optional<Batch> claim(const std::optional<std::vector<std::string>>& among);
    // Writes the bookings that failed before, and puts back what a broken claim left "uploading". False
    // while something is still not written: the cycle then claims nothing new.
    bool settle();
    // Finds each file's real bytes from its stored path text; a file that cannot be found again fails
    // with the reason and is left out of the batch.
    void find_files(Batch& batch);
    // Asks the service for one storage target per file; false when the batch ends here (booked).
    bool request_targets(Batch& batch, const std::string& token);
    // Sends the files at most kStorageUploadsInFlight at a time and books those storage refused; the
    // files storage kept, in the order they finished.
    std::vector<Upload> send_to_storage(Batch& batch);
    // Announces the stored files to the service and books each by its answer.
    void confirm(Batch& batch, const std::string& token, std::vector<Upload> stored);
    // The batch is booked: nothing is in flight any more.
    void finish();
    // A cycle that ended abnormally: nothing is in flight, and its files go back to the queue.
    void abandon();

    // Failure handling of the cycle.
    // A refused call: the link turned off, or any other error by its kind.
    void book_failure(const Batch& batch, const std::vector<FileRow>& files, const ApiError& error,
                      const std::string& token);
    // Sets the notice to the error's text when it is worth telling: a link turned off, no connection,
    // HTTP 429 or 500 and up. Any other error leaves the notice as it is.
    void note_api_error(const ApiError& error);
    // Books files after an error: back in the queue with back-off when transient, else "failed".
    void fail_batch(const std::vector<FileRow>& files, const ApiError& error);
    // The event's link no longer works (or no token is held): the connection goes inactive and the
    // files go back to the queue as they were, waiting for a new connect. `token` is the one that was
    // refused (none when there was no token); a refusal of a token the event no longer has, or one that
    // meets a reconnect made since the claim, deactivates nothing and tells nothing.
    void link_turned_off(const std::string& event_code, const std::vector<FileRow>& files,
                         const std::optional<std::string>& token = std::nullopt);
    // The upload worker's side of the saved links. token_missing books a claimed batch whose event has
    // no token and returns what the cycle handled (0 when the files only went back to wait).
    // claimable_events runs every cycle, paused or not: while the links are unread it brings the
    // keyring's notice up to date with the active connections that have no token, and gives the events
    // that have one, the only ones the claim may take; once they are read, nothing (any event).
    std::size_t token_missing(const std::string& event_code, const std::vector<FileRow>& files);
    std::optional<std::vector<std::string>> claimable_events();
    void tell(Concern concern, std::string text);

    // Drops, from the batch and from the store, the files the user withdrew since the claim.
    void leave_out_withdrawn(std::vector<Upload>& files);
    static std::vector<FileRow> rows_of(const std::vector<Upload>& files);

    const EngineOptions options_;
    const std::shared_ptr<const ApiClient> api_;

    // Fair: the scan takes the lock once per file it looks at, and a command must still get its turn.
    const std::unique_ptr<Guarded<HeldStore, FairMutex>> store_;
    // The status snapshot's connections (one for the page, one for the tray, so neither waits behind
    // the other). Taken before the store lock when both are.
    Guarded<SnapshotReader> page_reader_;
    Guarded<SnapshotReader> tray_reader_;
    // Moves on (under the store lock) whenever files of the batch in flight are withdrawn, so the send
    // step can look for withdrawn files often without taking the store lock each time.
    std::atomic<std::uint64_t> withdrawals_{0};
    // The upload worker's photo buffers: kept from batch to batch, let go by a cycle with nothing to send.
    StorageBuffers photo_buffers_;
    Guarded<Notice> notice_;
    std::atomic<std::uint64_t> session_uploaded_{0};
    Guarded<std::map<std::string, std::uint64_t>> card_photos_;
    Guarded<std::unique_ptr<ScanMemory>> scan_memory_;
    Guarded<Links> links_;
    std::atomic<bool> paused_;
    // The loops' threads, and whether they are to stop.
    struct Loops {
        bool started = false;
        bool stopping = false;
        std::vector<std::thread> threads;
    };
    Guarded<Loops> loops_;
};

}  // namespace zu
