// Engine: the running uploader's one shared state object and the work it does in the background.
//
// It owns the Store (the one database connection) and the ApiClient, and holds the little live state
// that the background tasks, the front-end commands and the tray task share: the notice text, the
// paused flag, the number of photos confirmed since start, the photo counts of inserted memory cards
// and the upload-link tokens of the connected events.
//
// Ownership: Engine::create makes one Engine shared by reference counting. The shell's state, the
// two background threads started by Engine::start and the tray task each hold a reference for the
// life of the process; there is no orderly tear-down.
//
// Threads and locks: every field below has its own mutex (the flag and the counter are atomics).
// A lock is held for one statement or one short group of statements, never across a network call,
// a sleep, a wait or a directory walk. Only status() holds more than one at a time, in the order
// store, cards, notice; anyone else who ever needs two must keep that order. The store mutex is not
// re-entrant. Every operation may be called from any thread.
//
// Failures: only create() reports one. Everything else drops store errors (the next pass or cycle
// tries again) and reports through the notice text and the per-file error texts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "api/api.h"
#include "store/clock.h"
#include "store/store.h"

namespace zu {

// What the engine is built from. The periods and the clock are seams that tests shorten or hold.
struct EngineOptions {
    std::filesystem::path data_dir;
    std::string api_base_url;
    // The folders whose sub-folders stand for removable drives; each sub-folder with a DCIM folder in
    // it is a memory card.
    std::vector<std::filesystem::path> card_mount_roots;
    HttpSettings http;
    // Sleep of the tick loop after each scan.
    std::chrono::milliseconds tick_period{4000};
    // Sleep of the upload worker after a cycle that handled no file.
    std::chrono::milliseconds idle_period{1500};
    // "now" for the store and for the scan's age test.
    Clock clock = system_now;
};

// One inserted memory card that is not a source yet.
struct CardStatus {
    std::string path;  // its DCIM folder as text; the key of the card map
    std::string name;  // the card's name as detect_cards gives it
    std::uint64_t photos = 0;

    bool operator==(const CardStatus&) const = default;
};

// Everything the page and the tray show, taken in one call. Owns copies of everything in it.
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

// The reply of the "status" command: the snapshot as compact JSON with its keys in their fixed order.
// Never fails; text that is not valid UTF-8 is written with U+FFFD in place of each bad sequence.
std::string status_json(const StatusSnapshot& snapshot);

// The name under which a photo is announced and sent: the last component of its path, or "photo.jpg"
// for a path that has none (a root, or one ending in "..").
std::string display_name(const std::string& path);

// Whether a failure is worth trying again later: no connection, HTTP 429 or any status from 500 up.
bool is_transient(const ApiError& error);

class Engine {
public:
    // Limits and texts of the scan and the upload worker.
    static constexpr std::int64_t kBatchLimit = 12;
    static constexpr std::size_t kStorageUploadsInFlight = 3;
    static constexpr std::int64_t kMinimumAge = 3;  // seconds since the last write
    static constexpr std::uint64_t kSizeLimit = 26'214'400;
    static constexpr std::int64_t kRecentLimit = 60;

    // Opens the store in the data directory, reads the paused setting and builds the API client.
    // The error is the text shown when the program cannot start.
    static tl::expected<std::shared_ptr<Engine>, std::string> create(EngineOptions options);

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Starts the tick loop and the upload worker, each on a detached thread holding its own reference.
    // Call once, after set_links. Returns at once.
    static void start(const std::shared_ptr<Engine>& engine);

    // Scans, then sleeps tick_period, forever. A scan that throws is ignored.
    static void tick_loop(std::shared_ptr<Engine> engine);
    // Runs upload_batch; sleeps idle_period after a cycle that handled nothing. Forever.
    static void upload_loop(std::shared_ptr<Engine> engine);

    // --- shared state ---
    void set_notice(const std::string& text);
    // The flag at once, then the setting; on resume every queued file becomes due. Store errors dropped.
    void set_paused(bool paused);
    bool paused() const { return paused_.load(std::memory_order_relaxed); }
    // Replaces the whole map of event code -> upload-link token.
    void set_links(std::map<std::string, std::string> links);
    // Adds or replaces the token of one event.
    void set_link(const std::string& event_code, const std::string& token);
    // A copy of the map; later changes do not touch it.
    std::map<std::string, std::string> links() const;
    // Removes the event's token, then its queued and failed files, sources and connection.
    void disconnect(const std::string& event_code);

    // --- the saved links ---
    // Until the saved links have been read once, an event without a token may well have one in the
    // keyring: its files wait in the queue (no attempt counted, connection left active) instead of the
    // link being taken for turned off, and the notice says why they wait.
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

    // Exclusive use of the store while the returned object lives.
    class StoreAccess {
    public:
        Store& operator*() const { return *store_; }
        Store* operator->() const { return store_; }

    private:
        friend class Engine;
        StoreAccess(std::mutex& mutex, Store& store) : lock_(mutex), store_(&store) {}
        std::unique_lock<std::mutex> lock_;
        Store* store_;
    };
    StoreAccess lock_store();

    const ApiClient& api() const { return *api_; }

    // --- the work ---
    // One blocking pass over every source and every memory card. Never fails; reports nothing.
    void scan();
    // One cycle of the upload worker. Returns the number of files it handled: 0 when paused, when
    // nothing was due or when the claim failed; else the size of the batch it claimed.
    std::size_t upload_batch();
    // The snapshot of everything the page and the tray show. Never fails.
    StatusSnapshot status();

    // --- failure handling of the upload worker ---
    // Sets the notice to the error's text when it is worth telling: a link turned off, no connection,
    // HTTP 429 or 500 and up. Any other error leaves the notice as it is.
    void note_api_error(const ApiError& error);
    // Books files after an error: back in the queue with back-off when transient, else "failed".
    void fail_batch(const std::vector<FileRow>& files, const ApiError& error);
    // The event's link no longer works (or no token is held): the connection goes inactive and the
    // files go back to the queue as they were, waiting for a new connect.
    void link_turned_off(const std::string& event_code, const std::vector<FileRow>& files);

private:
    Engine(EngineOptions options, Store store, std::shared_ptr<ApiClient> api, bool paused);

    // The upload worker's side of the saved links. token_missing books a claimed batch whose event has
    // no token and returns what the cycle handled (0 when the files only went back to wait);
    // waiting_for_links tells the worker not to claim again while the event that came first is still
    // waiting and nothing has changed.
    std::size_t token_missing(const std::string& event_code, const std::vector<FileRow>& files);
    bool waiting_for_links();
    void set_notice(const std::string& text, bool about_links);

    void scan_source(const SourceSummary& source);
    void scan_cards();

    const EngineOptions options_;
    const std::shared_ptr<const ApiClient> api_;

    std::mutex store_mutex_;
    Store store_;  // guarded by store_mutex_

    std::mutex notice_mutex_;
    std::string notice_;               // guarded by notice_mutex_
    bool notice_about_links_ = false;  // guarded by notice_mutex_: cleared once the links are read

    std::atomic<std::uint64_t> session_uploaded_{0};

    std::mutex cards_mutex_;
    std::map<std::string, std::uint64_t> card_photos_;  // guarded by cards_mutex_

    mutable std::mutex links_mutex_;
    std::map<std::string, std::string> links_;  // guarded by links_mutex_
    // The saved links' state and what waits on it, all guarded by links_mutex_.
    LinksState links_state_ = LinksState::Read;
    std::int64_t links_reading_since_ = 0;   // clock seconds: when the first read began
    std::set<std::string> links_forgotten_;  // disconnected while unread: a saved token must not return
    std::uint64_t links_changes_ = 0;        // grows with every new token or state
    std::uint64_t links_hold_changes_ = 0;   // the worker claims nothing while links_changes_ equals this
    std::int64_t links_hold_until_ = 0;      // ... and the clock is before this

    std::atomic<bool> paused_;
};

}  // namespace zu
