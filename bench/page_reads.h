// The statements the page's snapshot must run after a write, as bare SQL for a benchmark's own connection:
// the floor of a status after a write. The counts and the source summaries come from the tallies the
// store's schema keeps; the connections and the recent list are read as the store reads them.
#pragma once

namespace zu::bench {

inline constexpr const char* kTalliedPageReads[] = {
    "SELECT status, n FROM tally_counts",
    "SELECT COALESCE(SUM(unsent), 0) FROM tally_counts",
    "SELECT s.id, s.path, s.event_code, s.event_name, s.kind, t.found, t.uploaded, t.waiting, t.failed FROM "
    "sources s LEFT JOIN tally_sources t ON t.source_id = s.id ORDER BY s.id",
    "SELECT event_code, event_name, studio, link_name, active FROM connections ORDER BY rowid",
    "SELECT id, path, size, event_code, status, error FROM files WHERE status != 'skipped' ORDER BY "
    "(status = 'uploading') DESC, updated_at DESC, id DESC LIMIT 60",
};

}  // namespace zu::bench
