// The service client's whole road against the local peers, before the program exists: resolve a
// link, ask for targets, post the photos (3 at a time) and confirm them, through the same calls the
// upload worker makes. Prints what happened as one JSON object; e2e_api_road_test.py checks it
// against what the peers recorded and what the bucket holds.
//
//   api_road BASE_URL TOKEN [--total-timeout-ms N] FILE...
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api.h"
#include "common/photo_mime.h"

namespace {

// Looks up the kind's name by the enum's integer value, so this array's order must follow the
// numeric order of the ApiError kinds.
nlohmann::json error_json(const zu::ApiError& e) {
    const char* kinds[] = {"link_turned_off", "offline", "http"};
    return {{"kind", kinds[static_cast<int>(e.kind)]}, {"status", e.status}, {"message", zu::user_message(e)}};
}

}  // namespace

int main(int argc, char** argv) {
    // Only the URL and token are required; a run with no FILE arguments still goes through every
    // step with empty lists.
    if (argc < 3) {
        std::cerr << "usage: api_road BASE_URL TOKEN [--total-timeout-ms N] FILE...\n";
        return 2;
    }
    zu::HttpSettings settings;
    std::vector<std::string> files;
    // Arguments after the token are files, except "--total-timeout-ms" followed by a value; atoll
    // turns a non-number into 0. A trailing "--total-timeout-ms" with no value is taken as a file
    // name.
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--total-timeout-ms" && i + 1 < argc) {
            settings.total_timeout = std::chrono::milliseconds(std::atoll(argv[++i]));
        } else {
            files.push_back(arg);
        }
    }
    // Only a client that cannot be built exits with 1; failed calls further on exit 0 with their
    // error in the JSON, so the checking script can read them.
    auto api = zu::ApiClient::create(argv[1], settings);
    if (!api) {
        std::cerr << api.error() << "\n";
        return 1;
    }
    const std::string token = argv[2];
    nlohmann::ordered_json out;

    // A failed resolve ends the run, and the output holds only the "resolve" key.
    const auto link = zu::resolve_link(**api, token);
    if (!link) {
        out["resolve"] = error_json(link.error());
        std::cout << out.dump() << "\n";
        return 0;
    }
    out["resolve"] = {{"event_code", link->event_code}, {"event_name", link->event_name},
                      {"studio", link->studio}, {"link_name", link->link_name}};

    // Each entry sends the base name only, and falls back to "image/jpeg" when photo_mime finds no
    // type.
    std::vector<zu::PhotoEntry> entries;
    for (const auto& f : files) {
        const auto name = std::filesystem::path(f).filename().string();
        entries.push_back({name, zu::photo_mime(f).value_or("image/jpeg"),
                           static_cast<std::int64_t>(std::filesystem::file_size(f))});
    }
    const auto targets = zu::upload_urls(**api, token, entries);
    if (!targets) {
        out["targets"] = error_json(targets.error());
        std::cout << out.dump() << "\n";
        return 0;
    }
    std::vector<zu::StorageJob> jobs;
    // Pairs the i-th file with the i-th target, in the order the photos were asked for.
    for (std::size_t i = 0; i < files.size(); ++i) jobs.push_back({files[i], entries[i].size, (*targets)[i], entries[i].name});

    std::vector<std::string> stored;
    nlohmann::ordered_json uploads = nlohmann::ordered_json::array();
    // Filled with nulls first so the callback can write each result at its job's index whatever
    // order uploads finish in; a slot with no callback stays null.
    for (std::size_t i = 0; i < jobs.size(); ++i) uploads.push_back(nullptr);
    // At most 3 uploads run at once; the callback reports each job by its index.
    zu::upload_all_to_storage(**api, jobs, 3, [&](std::size_t index, zu::ApiResult<void> outcome) {
        if (outcome) {
            uploads[index] = {{"zorbet_uuid", jobs[index].target.zorbet_uuid}, {"stored", true}};
            stored.push_back(jobs[index].target.zorbet_uuid);
        } else {
            uploads[index] = {{"zorbet_uuid", jobs[index].target.zorbet_uuid}, {"stored", false},
                              {"error", error_json(outcome.error())}};
        }
    });
    out["uploads"] = uploads;

    // Only uuids whose storage upload succeeded are confirmed; the reply lists the confirmed uuids
    // the service reports missing.
    const auto missing = zu::upload_complete(**api, token, stored);
    if (missing) {
        out["missing"] = *missing;
    } else {
        out["complete"] = error_json(missing.error());
    }
    std::cout << out.dump() << "\n";
    return 0;
}
