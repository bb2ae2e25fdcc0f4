// Test support: the service's connector calls and the storage as the upload worker meets them, played
// by the loopback HTTP fake of the test support (HttpFake). Each test sets how the fake answers and
// reads back what it received.
//
// Targets: POST /connect/upload-urls answers one target per photo (uuid "z1", "z2", ... in the order
// handed out, url <base>/storage/<uuid>, fields {"key": <uuid>}). Storage: POST /storage/<uuid>
// answers 204. Confirmation: POST /connect/upload-complete answers {"data":{"missing":[]}}.
// Every knob below changes one of these answers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "http_fake.h"

namespace zu::test {

class FakeService {
  public:
    // A canned reply: status and body. A status of 0 means no reply in time: the fake holds the
    // request for hold_ms, which tests make longer than the client's total time-out.
    struct Reply {
        int status = 200;
        std::string body;
    };

    // What storage received for one photo.
    struct StoredPhoto {
        std::string uuid;
        std::string filename;
        std::string content_type;
        std::string bytes;
    };

    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::string base_url() const { return http_.url(); }

    // --- knobs (set before the calls they change) ---
    // Replaces the target reply; nullopt restores the default.
    void set_targets_reply(std::optional<Reply> reply);
    // The default target reply hands out this many targets more (or fewer) than photos asked for.
    void set_targets_delta(int delta);
    // Storage status per display name of the photo (file name of the part "file"); others 204.
    void set_storage_status(const std::string& filename, int status);
    // Run inside each request of their kind before it is answered (on the server's thread): the
    // moment a test changes something while the upload worker waits on that call.
    void set_targets_hook(std::function<void()> hook);
    void set_storage_hook(std::function<void()> hook);
    void set_complete_hook(std::function<void()> hook);
    // Replaces the confirmation reply; nullopt restores the default.
    void set_complete_reply(std::optional<Reply> reply);
    // Display names whose uuid the default confirmation lists as missing.
    void set_missing(std::vector<std::string> filenames);
    // How long a reply of status 0 holds the request.
    void set_hold(std::chrono::milliseconds hold);

    // --- what arrived ---
    int target_requests() const;
    int complete_requests() const;
    int storage_requests() const;
    std::vector<std::string> authorizations() const;  // of the connector calls, in order
    std::vector<nlohmann::json> target_bodies() const;
    std::vector<nlohmann::json> complete_bodies() const;
    std::vector<StoredPhoto> stored() const;
    int max_storage_in_flight() const { return max_in_flight_.load(); }

  private:
    struct State {
        std::optional<Reply> targets_reply;
        int targets_delta = 0;
        std::map<std::string, int> storage_status;
        std::function<void()> targets_hook;
        std::function<void()> storage_hook;
        std::function<void()> complete_hook;
        std::optional<Reply> complete_reply;
        std::vector<std::string> missing;
        std::chrono::milliseconds hold{1000};
        int next_uuid = 1;
        std::map<std::string, std::string> uuid_names;  // handed-out uuid -> display name
        int target_requests = 0;
        int complete_requests = 0;
        int storage_requests = 0;
        std::vector<std::string> authorizations;
        std::vector<nlohmann::json> target_bodies;
        std::vector<nlohmann::json> complete_bodies;
        std::vector<StoredPhoto> stored;
    };

    FakeReply answer(const Reply& reply) const;
    // Runs one of the hooks, taken from the state, with the state let go: a hook may call the knobs.
    void run_hook(std::function<void()> State::*hook) const;

    Guarded<State> state_;

    std::atomic<int> in_flight_{0};
    std::atomic<int> max_in_flight_{0};

    // Last, so that it stops (and no handler runs any more) before the state above goes.
    HttpFake http_;
};

}  // namespace zu::test
