// Store: the uploader's one connection to its SQLite database "uploader.db", and every statement the
// program runs on its four tables (sources, files, connections, settings), each as a named operation
// with its SQL text beside it in store.cpp.
//
// Contract:
// - NOT thread-safe, by design. The connection is opened without a mutex of its own; every caller
//   takes the engine's store lock around one operation or a short group of them. Never use a Store
//   from two threads at once.
// - Each statement is prepared on its first use and kept for the life of the connection: an operation
//   binds ?1, ?2, ... in order, runs it, and leaves it reset with its bindings cleared. A year of photos
//   means a scan pass looks up hundreds of thousands of files, and preparing the look-up afresh for each
//   would cost more than running it.
// - The reads that grow with the number of recorded photos (the status snapshot's) have a connection of
//   their own, StoreReader, so that they never keep the writer waiting.
// - No explicit transactions for writes: an operation of several statements stops at the first failure
//   and leaves the earlier statements done. Only find_files groups its reads in one read transaction.
// - Reads are strict: a column of another storage class (NULL, real, blob) or a text that is not
//   valid UTF-8 fails the read; list operations stop at the first such row.
// - Every time the store writes or compares ("now") comes from the Clock given to open(), read
//   afresh just before each statement that needs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "common/file_trouble.h"
#include "common/link_info.h"
#include "store/clock.h"

namespace zu {

namespace detail {
// One open SQLite connection with the statements it has prepared (store.cpp).
struct StoreDb;
struct StoreDbClose {
    void operator()(StoreDb* db) const;
};
}  // namespace detail

// A failing store operation: SQLite's extended result code and its message. text() is the message,
// which callers show to the user unchanged.
struct StoreError {
    int code = 0;
    std::string message;

    const std::string& text() const { return message; }
    // Whether the failure is the data folder's rather than the statement's: the disk is full, the file
    // system went read-only, or reading or writing the file failed (by SQLite's extended code, whose low
    // byte is the primary code). Such a failure passes once the folder can be written again.
    bool is_data_folder_fault() const;
    // Whether another connection holds the database (SQLITE_BUSY or SQLITE_LOCKED once the busy timeout
    // ran out): another program has it open for writing. Such a failure passes once it lets go.
    bool is_held_elsewhere() const;
};

template <typename T>
using StoreResult = tl::expected<T, StoreError>;

// A file's upload state. The files table keeps it as its text (file_status_text), the only place the
// text counts: the program decides by this code.
enum class FileStatus { Queued, Uploading, Uploaded, Failed, Skipped, Rejected };
std::string_view file_status_text(FileStatus status);

// What a source watches: a folder the user chose, or the DCIM folder of a memory card (which the scan
// forgets once the card is gone). The sources table keeps it as its text (source_kind_text).
enum class SourceKind { Folder, Card };
std::string_view source_kind_text(SourceKind kind);

// One file as the queue and the recent list see it; `status` is the stored text, shown as it stands.
struct FileRow {
    std::int64_t id = 0;
    std::string path;
    std::int64_t size = 0;
    std::string event_code;
    std::string status;
    std::string error;

    bool operator==(const FileRow&) const = default;
};

// The number of files in each status.
struct Counts {
    std::int64_t queued = 0;
    std::int64_t uploading = 0;
    std::int64_t uploaded = 0;
    std::int64_t failed = 0;
    std::int64_t skipped = 0;
    std::int64_t rejected = 0;

    bool operator==(const Counts&) const = default;
};

// One version of a file as the scan finds it: the key of its row with the event.
struct FileVersion {
    std::string path;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
};

// What the scan's lookup of a known file version returns.
struct KnownFile {
    std::int64_t id = 0;
    std::optional<FileStatus> status;   // none for a text this program never writes
    FileFault fault = FileFault::None;  // the file fault its error text tells, for a failed row

    bool operator==(const KnownFile&) const = default;
};

// One connected event.
struct EventConnection {
    std::string event_code;
    std::string event_name;
    std::string studio;
    std::string link_name;
    bool active = false;

    bool operator==(const EventConnection&) const = default;
};

// One watched folder as the sources table holds it. Only the exact text "card" makes a card: any other
// kind is a folder, which the scan never forgets.
struct Source {
    std::int64_t id = 0;
    std::string path;
    std::string event_code;
    std::string event_name;
    SourceKind kind = SourceKind::Folder;

    bool operator==(const Source&) const = default;
};

// One source with the counts of its files.
struct SourceSummary {
    std::int64_t id = 0;
    std::string path;
    std::string event_code;
    std::string event_name;
    std::string kind;
    std::int64_t found = 0;
    std::int64_t uploaded = 0;
    std::int64_t waiting = 0;
    std::int64_t failed = 0;

    bool operator==(const SourceSummary&) const = default;
};

class Store {
  public:
    // Creates data_dir (and its parents; failure ignored), opens or creates "uploader.db" in it and
    // applies the schema, which also puts uploads cut short at the last exit back in the queue.
    static StoreResult<Store> open(const std::filesystem::path& data_dir, Clock clock = system_now);

    Store(Store&&) noexcept = default;
    Store& operator=(Store&&) noexcept = default;

    // --- files ---
    // Claims up to limit due files of one event (the event of the oldest due file among active
    // connections) and marks them "uploading". Returns the rows as they were before the claim.
    StoreResult<std::vector<FileRow>> claim_batch(std::int64_t limit);
    // As claim_batch, with only the events named in `events` to choose from: the others' files keep their
    // place in the queue. No event named claims nothing.
    StoreResult<std::vector<FileRow>> claim_batch_among(std::int64_t limit,
                                                        const std::vector<std::string>& events);
    StoreResult<std::optional<KnownFile>> find_file(const std::string& path, std::int64_t size,
                                                    std::int64_t mtime, const std::string& event_code);
    // find_file for each version, in order, all in one read transaction: a pass over a year of photos
    // looks up hundreds of thousands, and a transaction of its own for each costs more than the lookup.
    // The first failure fails the whole.
    StoreResult<std::vector<std::optional<KnownFile>>> find_files(const std::vector<FileVersion>& versions,
                                                                  const std::string& event_code);
    StoreResult<bool> fingerprint_known(const std::string& event_code, const std::string& fingerprint);
    // Whether any file of the event waits to be uploaded ("queued" or "uploading").
    StoreResult<bool> has_pending(const std::string& event_code);
    // Inserts one file row; an existing row with the same path, size, mtime and event is left alone.
    StoreResult<void> insert_file(const std::string& path, std::int64_t size, std::int64_t mtime,
                                  const std::string& fingerprint, const std::string& event_code,
                                  FileStatus status, const std::string& error);
    StoreResult<void> set_file_status(std::int64_t id, FileStatus status, const std::string& error);
    // Books a file that failed because its file changed after it was found, with that fault's text:
    // "failed", or "skipped" when a newer version of the same path and event is recorded already (the file
    // now exists only as that version, which goes on its own).
    StoreResult<void> fail_changed_file(std::int64_t id);
    // A newer version of `path` has been recorded for the event: its older versions that failed because
    // their file changed after it was found become "skipped".
    StoreResult<void> skip_changed_versions(const std::string& path, const std::string& event_code);
    StoreResult<void> requeue_with_backoff(std::int64_t id, const std::string& error);
    StoreResult<void> mark_uploaded(std::int64_t id, const std::string& zorbet_uuid);
    // Deletes a claimed ("uploading") file whose source or event the user removed while it was out;
    // a row in any other status stays.
    StoreResult<void> drop_claimed(std::int64_t id);
    // Delete the claimed files of an event, or of a source (the rows the source owns, as remove_source
    // reckons them), but for the ids in `keep`: a withdrawal takes what is out in a batch with it, so no
    // start puts it back in the queue. Run before the event's or the source's own rows go.
    StoreResult<void> drop_claimed_of_event(const std::string& event_code,
                                            const std::vector<std::int64_t>& keep);
    StoreResult<void> drop_claimed_of_source(std::int64_t source_id, const std::vector<std::int64_t>& keep);
    // Puts every "uploading" file back in the queue as it was (error, attempts and next_try kept): the
    // statement the schema runs at every start. For rows left "uploading" by a claim that failed
    // part-way; the caller makes sure no batch is out. Returns the number of rows changed.
    StoreResult<std::uint64_t> requeue_interrupted();
    StoreResult<std::uint64_t> retry_failed();
    StoreResult<std::uint64_t> make_queued_due();
    StoreResult<Counts> counts();
    StoreResult<std::vector<FileRow>> recent_files(std::int64_t limit);

    // --- sources, connections, settings ---
    StoreResult<std::vector<EventConnection>> list_connections();
    StoreResult<void> save_connection(const LinkInfo& link);
    StoreResult<void> deactivate_connection(const std::string& event_code);
    StoreResult<void> upsert_source(const std::string& path, const std::string& event_code,
                                    const std::string& event_name, SourceKind kind);
    StoreResult<void> remove_source(std::int64_t source_id);
    StoreResult<void> delete_event(const std::string& event_code);
    // Never fails: any failure reads as no value.
    std::optional<std::string> get_setting(const std::string& key);
    StoreResult<void> set_setting(const std::string& key, const std::string& value);
    StoreResult<std::vector<SourceSummary>> source_summaries();
    // Every source without its counts, in ascending id: what the scan walks, at the cost of the sources
    // alone (source_summaries visits every file row of each source's event).
    StoreResult<std::vector<Source>> list_sources();

    // Rows inserted, changed or deleted through this connection since it was opened. A write whose
    // statement succeeded but left this as it was changed nothing, and so proves nothing about the disk.
    std::uint64_t total_changes() const;

  private:
    Store(std::unique_ptr<detail::StoreDb, detail::StoreDbClose> db, Clock clock)
        : db_(std::move(db)), clock_(std::move(clock)) {}

    // The second half of a claim: up to `limit` of the event's claimable files, oldest first, marked
    // "uploading".
    StoreResult<std::vector<FileRow>> claim_of_event(const std::string& event_code, std::int64_t limit);

    std::unique_ptr<detail::StoreDb, detail::StoreDbClose> db_;
    Clock clock_;
};

// StoreReader: a second, read-only connection to the same "uploader.db", for the status snapshot. Under
// WAL a reader sees one committed state of the database for as long as its read transaction lasts and
// never waits for the writer, nor the writer for it; so the snapshot's reads, which grow with the number
// of recorded photos, need not hold the store lock.
//
// Contract:
// - Open it after Store::open has applied the schema. Like Store, NOT thread-safe: one thread at a time
//   (its owner keeps it behind a lock of its own).
// - Reads happen only through a View: one read transaction, begun by view(), ended when the View goes.
//   Every read through one View sees the same state: the state at the moment view() returned.
// - A View's version changes whenever the writer has committed anything since the last View began and
//   stays the same otherwise, so the results of an earlier View may be reused while it stays the same.
class StoreReader {
  public:
    static StoreResult<StoreReader> open(const std::filesystem::path& data_dir);

    StoreReader(StoreReader&&) noexcept = default;
    StoreReader& operator=(StoreReader&&) noexcept = default;

    class View {
      public:
        View(View&& other) noexcept
            : reader_(std::exchange(other.reader_, nullptr)), version_(other.version_) {}
        View& operator=(View&&) = delete;
        View(const View&) = delete;
        ~View();

        std::uint64_t version() const { return version_; }
        // counts() and source_summaries() give what Store's do, read from the tallies the schema's
        // triggers keep: a few rows, whatever the number of files.
        StoreResult<Counts> counts();
        // Of the skipped files, those that carry a reason: older versions of a photo whose newer version
        // went instead. They were never sent, so they are no copies skipped as already uploaded.
        StoreResult<std::int64_t> skipped_unsent();
        StoreResult<std::vector<FileRow>> recent_files(std::int64_t limit);
        StoreResult<std::vector<EventConnection>> list_connections();
        StoreResult<std::vector<SourceSummary>> source_summaries();

      private:
        friend class StoreReader;
        View(StoreReader& reader, std::uint64_t version) : reader_(&reader), version_(version) {}
        StoreReader* reader_;
        std::uint64_t version_;
    };
    // Begins a read transaction and reads the database's data version in it.
    StoreResult<View> view();

  private:
    explicit StoreReader(std::unique_ptr<detail::StoreDb, detail::StoreDbClose> db) : db_(std::move(db)) {}
    std::unique_ptr<detail::StoreDb, detail::StoreDbClose> db_;
};

}  // namespace zu
