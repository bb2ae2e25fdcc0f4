// One pass of the source scan: records new photos of every source, puts back photos whose file has
// come back, forgets card sources whose card is gone, and keeps the photo counts of inserted cards.
//
// A pass lists only the directories that changed since the last pass (FolderMemory): at a million
// photos a full walk with its lookups costs many seconds, while a new photo must be recorded within a
// few. What no directory stamp shows is covered too: a directory holding a photo written lately (still
// being written, too young, or rewritten since) or one the pass could not take is listed again at the
// next pass, and every pass lists again the directories listed longest ago, a bounded share of the
// photos, so that every file is looked at again within a bounded number of passes.
//
// The pass never holds two locks, and never holds one while it walks a folder, tests a directory,
// reads a file or computes a fingerprint. It walks with the source list it read at its start, so
// before every write it checks, under the same hold of the store lock, that the source it walks is
// still there: a source removed or an event disconnected meanwhile gets no further row.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "common/failure_log.h"
#include "common/photo_size.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "engine/held_store.h"

namespace zu {

namespace {

constexpr const char* kRejectedText = "Larger than 25 MB";
// How many found files one hold of the store lock looks up: about a millisecond's work.
constexpr std::size_t kLookupChunk = 256;
// A photo written this recently may still change where its directory shows nothing (its bytes written
// after it was found, or rewritten in place): its directory is listed at every pass until it is older.
constexpr std::int64_t kRecentWriteSeconds = 60;

// What the page says of the folders the last pass could not read: the first by name, the rest counted.
// Empty when there is none.
std::string folders_notice(const std::vector<WalkProblem>& told) {
    if (told.empty()) return {};
    std::string text = "Can't read " + told.front().path + " (" + told.front().error.message() + ")";
    if (told.size() > 1) text += " and " + std::to_string(told.size() - 1) + " more";
    return text + ": photos there aren't uploaded.";
}

// A new version of a photo has just been recorded: an older one that failed only because its file changed
// after it was found now exists as this one, which goes on its own, so it is no failure left to mend.
void older_versions_settled(HeldStore& held, const std::string& path, const std::string& event) {
    held.write_ok(held.store.skip_changed_versions(path, event), "skip_changed_versions");
}

// The safety net: the directories listed longest ago are listed again, about `budget` photos' worth and
// at least one directory, whatever their stamps say; none for a budget of 0.
void relist_longest_unlisted(
    std::map<std::tuple<std::int64_t, std::string, std::string>, FolderMemory>& trees, std::uint64_t budget) {
    if (budget == 0) return;
    std::vector<KnownFolder*> folders;
    for (auto& tree : trees) {
        for (auto& entry : tree.second.folders) {
            if (!entry.second.relist) folders.push_back(&entry.second);
        }
    }
    std::sort(folders.begin(), folders.end(),
              [](const KnownFolder* a, const KnownFolder* b) { return a->listed_at < b->listed_at; });
    std::uint64_t photos = 0;
    for (KnownFolder* folder : folders) {
        if (photos >= budget) break;
        folder->relist = true;
        photos += std::max<std::uint64_t>(folder->photos, 1);
    }
}

// Lists the directory of walk.files[i] again at the next pass.
void look_again(FolderMemory& memory, const FolderWalk& walk, std::size_t i) {
    const auto known = memory.folders.find(walk.listed[walk.listed_in[i]]);
    if (known != memory.folders.end()) known->second.relist = true;
}

}  // namespace

bool is_directory(const std::string& path) {
    // A path with a NUL byte would be cut short by the system call and name another file.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The source list as the pass last read it, and the store's generation at that read.
struct Engine::PassSources {
    std::vector<Source> sources;
    std::uint64_t generation = 0;
};

void Engine::scan() {
    // Taken out whole for the pass: no lock is held while it walks. A pass that ends abnormally puts
    // nothing back, and the next one walks every directory.
    std::unique_ptr<ScanMemory> memory = std::move(*scan_memory_.lock());
    if (!memory) memory = std::make_unique<ScanMemory>();
    const std::uint64_t pass = ++memory->passes;
    PassSources listed;
    {
        auto held = store_->lock();
        auto read = held->store.list_sources();
        if (held->read_ok(read, "list_sources")) listed.sources = std::move(*read);
        listed.generation = held->sources_generation;
    }
    // Sources added while the pass runs wait for the next one.
    const std::vector<Source> sources = listed.sources;
    // A source re-added for another event is a new one to the memory.
    std::erase_if(memory->trees, [&sources](const auto& tree) {
        return std::none_of(sources.begin(), sources.end(), [&tree](const Source& s) {
            return tree.first == std::tuple(s.id, s.path, s.event_code);
        });
    });
    relist_longest_unlisted(memory->trees, options_.relist_photos);
    std::vector<WalkProblem> problems;
    for (const Source& source : sources) {
        const auto key = std::tuple(source.id, source.path, source.event_code);
        // The source keeps its path as text too: a folder whose name is not UTF-8 is found by its bytes.
        auto bytes = find_path_text(source.path);
        if (bytes && is_directory(*bytes)) {
            scan_source(source, *bytes, listed, problems, memory->trees[key], pass);
            continue;
        }
        // What comes back in its place (a drive plugged in again) is walked whole.
        memory->trees.erase(key);
        if (source.kind == SourceKind::Card) {
            auto held = store_->lock();
            held->write_ok(held->store.remove_source(source.id), "remove_source");
        } else if (!bytes && file_fault_of_error(bytes.error()) != FileFault::Gone) {
            problems.push_back(WalkProblem{source.path, source.path, bytes.error()});
        }
    }
    // Each problem once in the journal (rate-limited there), and what will not pass by itself on the page.
    // A folder that vanished while it was walked is no news: the walk of a pulled card ends so.
    std::vector<WalkProblem> told;
    for (WalkProblem& problem : problems) {
        log_failure("folder", problem.path + ": " + problem.error.message());
        if (problem.error != std::errc::no_such_file_or_directory &&
            problem.error != std::errc::not_a_directory)
            told.push_back(std::move(problem));
    }
    tell(Concern::Folders, folders_notice(told));
    *scan_memory_.lock() = std::move(memory);
    scan_cards();
}

bool Engine::still_listed(HeldStore& held, PassSources& listed, const Source& source) {
    if (held.sources_generation != listed.generation) {
        listed.generation = held.sources_generation;
        auto read = held.store.list_sources();
        // A list that cannot be read cannot vouch for any source: the pass records nothing more and the
        // next one tries again.
        listed.sources = held.read_ok(read, "list_sources") ? std::move(*read) : std::vector<Source>{};
    }
    return std::any_of(listed.sources.begin(), listed.sources.end(), [&source](const Source& s) {
        return s.id == source.id && s.path == source.path && s.event_code == source.event_code;
    });
}

void Engine::scan_source(const Source& source, const std::string& bytes, PassSources& listed,
                         std::vector<WalkProblem>& problems, FolderMemory& memory, std::uint64_t pass) {
    const std::string& event = source.event_code;
    // Whatever this walk does not finish is walked whole by the next pass.
    const auto forget = [&memory] { memory.folders.clear(); };
    // Removed before its turn: not walked at all.
    if (!still_listed(*store_->lock(), listed, source)) return forget();
    const std::int64_t now = options_.clock();
    FolderWalk walk = walk_folder(bytes, memory, now, pass);
    for (WalkProblem& problem : walk.problems) problems.push_back(std::move(problem));
    for (std::size_t i = 0; i < walk.files.size(); ++i) {
        if (now - walk.files[i].modified < kRecentWriteSeconds) look_again(memory, walk, i);
    }
    // The files are looked up a chunk at a time, in one short hold of the store lock each; the files
    // found new are then recorded one by one as before.
    std::vector<std::size_t> fresh;
    for (std::size_t first = 0; first < walk.files.size(); first += kLookupChunk) {
        const std::size_t end = std::min(walk.files.size(), first + kLookupChunk);
        std::vector<FileVersion> versions;
        versions.reserve(end - first);
        for (std::size_t i = first; i < end; ++i) {
            const FoundFile& f = walk.files[i];
            versions.push_back(FileVersion{f.path, static_cast<std::int64_t>(f.size), f.modified});
        }
        fresh.clear();
        {
            auto held = store_->lock();
            if (!still_listed(*held, listed, source)) return forget();
            auto found = held->store.find_files(versions, event);
            if (!held->read_ok(found, "find_files")) {
                for (std::size_t i = first; i < end; ++i) look_again(memory, walk, i);
                continue;
            }
            for (std::size_t i = first; i < end; ++i) {
                const std::optional<KnownFile>& known = (*found)[i - first];
                if (!known) {
                    fresh.push_back(i);
                    continue;
                }
                // A photo that failed because its file was gone is tried again once the very same file
                // is back. A file with a row is never read again.
                if (known->status == FileStatus::Failed && known->fault == FileFault::Gone &&
                    !held->write_ok(held->store.set_file_status(known->id, FileStatus::Queued, ""),
                                 "set_file_status"))
                    look_again(memory, walk, i);
            }
        }
        for (const std::size_t i : fresh) {
            const Taken taken = record_new(source, listed, walk.files[i]);
            if (taken == Taken::SourceGone) return forget();
            if (taken == Taken::Later) look_again(memory, walk, i);
        }
    }
}

Engine::Taken Engine::record_new(const Source& source, PassSources& listed, const FoundFile& file) {
    const std::string& event = source.event_code;
    const auto size = static_cast<std::int64_t>(file.size);
    // Never recorded, unless it is written (which the rule for recent writes catches).
    if (file.size == 0) return Taken::Yes;
    // Still being written, perhaps: leave it for a later pass.
    if (options_.clock() - file.modified < kMinimumAge) return Taken::Later;
    if (file.size > static_cast<std::uint64_t>(kMaxPhotoBytes)) {
        auto held = store_->lock();
        if (!still_listed(*held, listed, source)) return Taken::SourceGone;
        if (!held->write_ok(held->store.insert_file(file.path, size, file.modified, "", event,
                                                 FileStatus::Rejected, kRejectedText),
                         "insert_file"))
            return Taken::Later;
        older_versions_settled(*held, file.path, event);
        return Taken::Yes;
    }
    auto fingerprint = options_.fingerprint(file.native);
    if (!fingerprint) return unreadable_photo(source, listed, file, fingerprint.error());
    auto held = store_->lock();
    if (!still_listed(*held, listed, source)) return Taken::SourceGone;
    // The duplicate check and the insert in one hold: nothing between them changes the answer. A
    // check that fails counts as no duplicate: a photo sent twice beats one never sent.
    auto known = held->store.fingerprint_known(event, *fingerprint);
    const bool duplicate = held->read_ok(known, "fingerprint_known") && *known;
    if (!held->write_ok(held->store.insert_file(file.path, size, file.modified, *fingerprint, event,
                                             duplicate ? FileStatus::Skipped : FileStatus::Queued, ""),
                     "insert_file"))
        return Taken::Later;
    older_versions_settled(*held, file.path, event);
    return Taken::Yes;
}

Engine::Taken Engine::unreadable_photo(const Source& source, PassSources& listed, const FoundFile& file,
                                       std::error_code error) {
    log_failure("photo file", file.path + ": " + error.message());
    // Busy or briefly absent: the next pass reads it again.
    if (file_fault_of_error(error) == FileFault::Gone) return Taken::Later;
    auto held = store_->lock();
    if (!still_listed(*held, listed, source)) return Taken::SourceGone;
    // Without a fingerprint, as a rejected photo has none; "Retry" queues it, and the upload worker
    // reads it again then.
    const std::string text(file_fault_text(file_fault_of_error(error)));
    if (!held->write_ok(held->store.insert_file(file.path, static_cast<std::int64_t>(file.size), file.modified,
                                             "", source.event_code, FileStatus::Failed, text),
                     "insert_file"))
        return Taken::Later;
    older_versions_settled(*held, file.path, source.event_code);
    return Taken::Yes;
}

void Engine::scan_cards() {
    std::vector<std::string> detected;
    std::vector<std::string> natives;
    for (const Card& card : detect_cards(options_.card_mount_roots)) {
        detected.push_back(path_text(card.path.native()));
        natives.push_back(card.path.native());
    }

    std::vector<std::string> known;
    {
        auto cards = card_photos_.lock();
        known.reserve(cards->size());
        for (const auto& entry : *cards) known.push_back(entry.first);
    }
    // A card is counted once, by the first pass that sees it.
    for (std::size_t i = 0; i < detected.size(); ++i) {
        const std::string& text = detected[i];
        if (std::find(known.begin(), known.end(), text) != known.end()) continue;
        // Walked by its real bytes: a card whose name is not UTF-8 has photos too.
        const std::uint64_t photos = scan_folder(natives[i]).size();
        card_photos_.lock()->insert_or_assign(text, photos);
    }
    std::erase_if(*card_photos_.lock(), [&detected](const auto& entry) {
        return std::find(detected.begin(), detected.end(), entry.first) == detected.end();
    });
}

}  // namespace zu
