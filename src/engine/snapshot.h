// SnapshotReader: what the page's and the tray's snapshots read from the store, on a read-only connection
// of their own (StoreReader), with the results of the last reads kept.
//
// Contract:
// - Each part (counts, source summaries, connections, recent files) is read again only when the database
//   changed since it was last read, and costs what its rows cost, not what the store holds: the counts and
//   the summaries come from the tallies the schema keeps, so a read after a booking at a million photos
//   reads a few hundred rows.
// - A part whose read fails is empty (or zero) in the result, leaves a line in the journal and is read
//   again next time.
// - The counts are the page's: "skipped" holds only the copies skipped as already uploaded, not the older
//   versions of a photo that changed (those were never sent).
// - NOT thread-safe: its owner keeps it behind a lock. Begin a read with begin() where the caller's own
//   state must agree with what the read sees (the engine does it under its store lock), then read through
//   that view with the lock let go.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "store/store.h"

namespace zu {

// What the page shows of the store.
struct StoredState {
    std::vector<SourceSummary> sources;
    std::vector<EventConnection> connections;
    Counts counts;
    std::vector<FileRow> recent;
};

class SnapshotReader {
  public:
    explicit SnapshotReader(StoreReader reader) : store_(std::move(reader)) {}

    StoreResult<StoreReader::View> begin() { return store_.view(); }
    // Everything the page shows, as of `view` (the last view begun); at most `recent_limit` recent files.
    const StoredState& read_page(StoreReader::View& view, std::int64_t recent_limit);
    // Only the counts, as of `view`.
    const Counts& read_counts(StoreReader::View& view);

  private:
    StoreReader store_;
    StoredState kept_;
    // The data version each part was last read at; none when it was never read or its read failed.
    std::optional<std::uint64_t> sources_at_, connections_at_, counts_at_, recent_at_;
};

}  // namespace zu
