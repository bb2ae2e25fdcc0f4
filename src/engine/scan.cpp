// One pass of the source scan: records new photos of every source, puts back photos whose file has
// come back, forgets card sources whose card is gone, and keeps the photo counts of inserted cards.
//
// The pass never holds two locks, and never holds one while it walks a folder, tests a directory,
// reads a file or computes a fingerprint.
#include <algorithm>
#include <system_error>
#include <utility>

#include "engine/engine.h"
#include "engine/files.h"

namespace zu {

namespace {

constexpr const char* kRejectedText = "Larger than 25 MB";
constexpr const char* kCardKind = "card";

// A directory, following links; a path that cannot be examined is none.
bool is_directory(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::path(path), ec);
}

}  // namespace

void Engine::scan() {
    std::vector<SourceSummary> sources;
    {
        std::lock_guard lock(store_mutex_);
        if (auto read = store_.source_summaries()) sources = std::move(*read);
    }
    for (const SourceSummary& source : sources) {
        if (is_directory(source.path)) {
            scan_source(source);
        } else if (source.kind == kCardKind) {
            std::lock_guard lock(store_mutex_);
            (void)store_.remove_source(source.id);
        }
    }
    scan_cards();
}

void Engine::scan_source(const SourceSummary& source) {
    const std::string& event = source.event_code;
    for (const FoundFile& file : scan_folder(source.path)) {
        const auto size = static_cast<std::int64_t>(file.size);
        {
            std::lock_guard lock(store_mutex_);
            auto found = store_.find_file(file.path, size, file.modified, event);
            if (!found) continue;
            if (found->has_value()) {
                // A photo that failed because its file was gone is tried again once the very same
                // file is back. A file with a row is never read again.
                const KnownFile& row = **found;
                if (row.status == "failed" && file_fault_of_text(row.error) == FileFault::Gone) {
                    (void)store_.set_file_status(row.id, "queued", "");
                }
                continue;
            }
        }
        if (file.size == 0) continue;
        // Still being written, perhaps: leave it for a later pass.
        if (options_.clock() - file.modified < kMinimumAge) continue;
        if (file.size > kSizeLimit) {
            std::lock_guard lock(store_mutex_);
            (void)store_.insert_file(file.path, size, file.modified, "", event, "rejected", kRejectedText);
            continue;
        }
        auto fingerprint = file_fingerprint(file.path);
        if (!fingerprint) continue;
        bool duplicate = false;
        {
            std::lock_guard lock(store_mutex_);
            duplicate = store_.fingerprint_known(event, *fingerprint).value_or(false);
        }
        std::lock_guard lock(store_mutex_);
        (void)store_.insert_file(file.path, size, file.modified, *fingerprint, event,
                                 duplicate ? "skipped" : "queued", "");
    }
}

void Engine::scan_cards() {
    std::vector<std::string> detected;
    for (const Card& card : detect_cards(options_.card_mount_roots)) detected.push_back(path_text(card.path.native()));

    std::vector<std::string> known;
    {
        std::lock_guard lock(cards_mutex_);
        known.reserve(card_photos_.size());
        for (const auto& entry : card_photos_) known.push_back(entry.first);
    }
    // A card is counted once, by the first pass that sees it.
    for (const std::string& text : detected) {
        if (std::find(known.begin(), known.end(), text) != known.end()) continue;
        const std::uint64_t photos = scan_folder(text).size();
        std::lock_guard lock(cards_mutex_);
        card_photos_.insert_or_assign(text, photos);
    }
    std::lock_guard lock(cards_mutex_);
    std::erase_if(card_photos_, [&detected](const auto& entry) {
        return std::find(detected.begin(), detected.end(), entry.first) == detected.end();
    });
}

}  // namespace zu
