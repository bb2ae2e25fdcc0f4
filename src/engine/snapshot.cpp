// The snapshot's reads: each part read again only when the database changed since its last read.
#include "engine/snapshot.h"

#include <string>
#include <utility>

#include "common/failure_log.h"

namespace zu {

namespace {

template <typename T, typename Read>
void refresh(std::optional<std::uint64_t>& read_at, T& kept, std::uint64_t version, const char* operation,
             Read read) {
    if (read_at == version) return;
    auto fresh = read();
    if (!fresh) {
        log_failure(std::string("database read, ") + operation,
                    fresh.error().message + " (SQLite code " + std::to_string(fresh.error().code) + ")");
        kept = T{};
        read_at.reset();
        return;
    }
    kept = std::move(*fresh);
    read_at = version;
}

// The counts as the page tells them: the older versions of a photo that changed are skipped, but not as
// copies already uploaded, which is what the page's skipped count says.
StoreResult<Counts> page_counts(StoreReader::View& view) {
    auto counts = view.counts();
    if (!counts) return counts;
    auto unsent = view.skipped_unsent();
    if (!unsent) return tl::unexpected(unsent.error());
    counts->skipped -= *unsent;
    return counts;
}

}  // namespace

const StoredState& SnapshotReader::read_page(StoreReader::View& view, std::int64_t recent_limit) {
    const std::uint64_t version = view.version();
    refresh(sources_at_, kept_.sources, version, "source_summaries", [&] { return view.source_summaries(); });
    refresh(connections_at_, kept_.connections, version, "list_connections",
            [&] { return view.list_connections(); });
    refresh(counts_at_, kept_.counts, version, "counts", [&] { return page_counts(view); });
    refresh(recent_at_, kept_.recent, version, "recent_files",
            [&] { return view.recent_files(recent_limit); });
    return kept_;
}

const Counts& SnapshotReader::read_counts(StoreReader::View& view) {
    refresh(counts_at_, kept_.counts, view.version(), "counts", [&] { return page_counts(view); });
    return kept_.counts;
}

}  // namespace zu
