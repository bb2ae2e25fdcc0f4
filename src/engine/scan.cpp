// One pass of the source scan: records new photos of every source, puts back photos whose file has
// come back, forgets card sources whose card is gone, and keeps the photo counts of inserted cards.
//
// The pass never holds two locks, and never holds one while it walks a folder, tests a directory,
// reads a file or computes a fingerprint. It walks with the source list it read at its start, so
// before every write it checks, under the same hold of the store lock, that the source it walks is
// still there: a source removed or an event disconnected meanwhile gets no further row.
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "engine/engine.h"
#include "engine/files.h"

namespace zu {

namespace {

constexpr const char* kRejectedText = "Larger than 25 MB";
constexpr const char* kCardKind = "card";

}  // namespace

bool is_directory(const std::string& path) {
    // A path with a NUL byte would be cut short by the system call and name another file.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The source list as the pass last read it, and the store's generation at that read.
struct Engine::PassSources {
    std::vector<SourceSummary> sources;
    std::uint64_t generation = 0;
};

void Engine::scan() {
    PassSources listed;
    {
        auto held = store_.lock();
        if (auto read = held->store.source_summaries()) listed.sources = std::move(*read);
        listed.generation = held->sources_generation;
    }
    // Sources added while the pass runs wait for the next one.
    const std::vector<SourceSummary> sources = listed.sources;
    for (const SourceSummary& source : sources) {
        if (is_directory(source.path)) {
            scan_source(source, listed);
        } else if (source.kind == kCardKind) {
            (void)store_.lock()->store.remove_source(source.id);
        }
    }
    scan_cards();
}

bool Engine::still_listed(HeldStore& held, PassSources& listed, const SourceSummary& source) {
    if (held.sources_generation != listed.generation) {
        listed.generation = held.sources_generation;
        auto read = held.store.source_summaries();
        // A list that cannot be read cannot vouch for any source: the pass records nothing more and the
        // next one tries again.
        listed.sources = read ? std::move(*read) : std::vector<SourceSummary>{};
    }
    return std::any_of(listed.sources.begin(), listed.sources.end(), [&source](const SourceSummary& s) {
        return s.id == source.id && s.path == source.path && s.event_code == source.event_code;
    });
}

void Engine::scan_source(const SourceSummary& source, PassSources& listed) {
    const std::string& event = source.event_code;
    // Removed before its turn: not walked at all.
    if (!still_listed(*store_.lock(), listed, source)) return;
    for (const FoundFile& file : scan_folder(source.path)) {
        const auto size = static_cast<std::int64_t>(file.size);
        {
            auto held = store_.lock();
            if (!still_listed(*held, listed, source)) return;
            auto found = held->store.find_file(file.path, size, file.modified, event);
            if (!found) continue;
            if (found->has_value()) {
                // A photo that failed because its file was gone is tried again once the very same
                // file is back. A file with a row is never read again.
                const KnownFile& row = **found;
                if (row.status == "failed" && file_fault_of_text(row.error) == FileFault::Gone) {
                    (void)held->store.set_file_status(row.id, "queued", "");
                }
                continue;
            }
        }
        if (file.size == 0) continue;
        // Still being written, perhaps: leave it for a later pass.
        if (options_.clock() - file.modified < kMinimumAge) continue;
        if (file.size > kSizeLimit) {
            auto held = store_.lock();
            if (!still_listed(*held, listed, source)) return;
            (void)held->store.insert_file(file.path, size, file.modified, "", event, "rejected",
                                          kRejectedText);
            continue;
        }
        auto fingerprint = options_.fingerprint(file.path);
        if (!fingerprint) continue;
        auto held = store_.lock();
        if (!still_listed(*held, listed, source)) return;
        // The duplicate check and the insert in one hold: nothing between them changes the answer.
        const bool duplicate = held->store.fingerprint_known(event, *fingerprint).value_or(false);
        (void)held->store.insert_file(file.path, size, file.modified, *fingerprint, event,
                                      duplicate ? "skipped" : "queued", "");
    }
}

void Engine::scan_cards() {
    std::vector<std::string> detected;
    for (const Card& card : detect_cards(options_.card_mount_roots))
        detected.push_back(path_text(card.path.native()));

    std::vector<std::string> known;
    {
        auto cards = card_photos_.lock();
        known.reserve(cards->size());
        for (const auto& entry : *cards) known.push_back(entry.first);
    }
    // A card is counted once, by the first pass that sees it.
    for (const std::string& text : detected) {
        if (std::find(known.begin(), known.end(), text) != known.end()) continue;
        const std::uint64_t photos = scan_folder(text).size();
        card_photos_.lock()->insert_or_assign(text, photos);
    }
    std::erase_if(*card_photos_.lock(), [&detected](const auto& entry) {
        return std::find(detected.begin(), detected.end(), entry.first) == detected.end();
    });
}

}  // namespace zu
