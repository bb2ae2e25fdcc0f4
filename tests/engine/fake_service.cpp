/*
 * Plays the service's two connector endpoints and the storage on an HttpFake, with one handler per
 * route registered at construction. All knobs and counters live in one State behind a Guarded
 * lock, shared by the server's handler threads and the test's thread. The targets handler records
 * which display name each handed-out uuid stands for. The confirmation handler uses that record,
 * against the names given to set_missing, to decide which uuids to report missing. Hooks are taken
 * from the state and run with the lock released, and storage tracks its peak number of concurrent
 * requests in atomics outside the lock.
 */
#include "fake_service.h"

#include <algorithm>

namespace zu::test {

using nlohmann::json;

FakeService::FakeService() {
    // Parsing without exceptions yields a discarded value for a body that is not JSON; that value
    // is still recorded, and it counts as asking for no files.
    http_.on("POST", "/connect/upload-urls", [this](const ReceivedRequest& req) {
        json body = json::parse(req.body, nullptr, false);
        Reply reply;
        // Runs before the lock is taken, so a hook can call the knobs and change this very reply.
        run_hook(&State::targets_hook);
        {
            auto state = state_.lock();
            ++state->target_requests;
            state->authorizations.push_back(req.header("Authorization"));
            state->target_bodies.push_back(body);
            if (state->targets_reply) {
                reply = *state->targets_reply;
            } else {
                json uploads = json::array();
                const json files = body.is_object() && body.contains("files") ? body["files"] : json::array();
                // The delta changes how many targets are handed out. For 2 files with delta 1 the
                // reply holds z1, z2 and z3, and the min below names z3 after files[1]. With no
                // files at all, every extra target gets the empty name.
                const int count = static_cast<int>(files.size()) + state->targets_delta;
                for (int i = 0; i < count; ++i) {
                    // The counter is never reset, so uuids keep rising across requests: a first
                    // request for 2 photos gets z1 and z2, and the next one starts at z3.
                    const std::string uuid = "z" + std::to_string(state->next_uuid++);
                    const std::size_t at =
                        std::min<std::size_t>(static_cast<std::size_t>(i), files.size() - 1);
                    state->uuid_names[uuid] = files.empty() ? "" : files[at].value("filename", "");
                    uploads.push_back(json{{"zorbet_uuid", uuid},
                                           {"url", base_url() + "/storage/" + uuid},
                                           {"fields", json{{"key", uuid}}}});
                }
                reply.body = json{{"data", json{{"uploads", uploads}}}}.dump();
            }
        }
        return answer(reply);
    });

    // Storage: every other POST whose path begins with /storage/.
    http_.on_any([this](const ReceivedRequest& req) {
        FakeReply reply;
        // Anything not caught by the connector routes and not a POST under /storage/ is answered
        // 404.
        if (req.method != "POST" || req.target.rfind("/storage/", 0) != 0) {
            reply.status = 404;
            return reply;
        }
        // Raises the recorded peak only while this request's count is higher; a failed
        // compare_exchange_weak reloads seen, so the loop ends once the peak is at least now.
        const int now = ++in_flight_;
        int seen = max_in_flight_.load();
        while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
        }
        int status = 204;
        StoredPhoto photo;
        photo.uuid = req.target.substr(std::string("/storage/").size());
        // The last part named "file" wins; a request without one is stored under an empty
        // filename.
        for (const FormPart& part : req.parts) {
            if (part.name != "file") continue;
            photo.filename = part.filename;
            photo.content_type = part.content_type;
            photo.bytes = part.content;
        }
        {
            auto state = state_.lock();
            ++state->storage_requests;
            // The status is chosen by the part's filename, not by the uuid in the path.
            if (const auto found = state->storage_status.find(photo.filename);
                found != state->storage_status.end()) {
                status = found->second;
            }
        }
        // Runs while this request still counts as in flight, so a blocking hook holds the
        // concurrency count up.
        run_hook(&State::storage_hook);
        // Only a 2xx status records the photo as stored.
        if (status >= 200 && status < 300) state_.lock()->stored.push_back(std::move(photo));
        --in_flight_;
        reply.status = status;
        return reply;
    });

    http_.on("POST", "/connect/upload-complete", [this](const ReceivedRequest& req) {
        json body = json::parse(req.body, nullptr, false);
        Reply reply;
        run_hook(&State::complete_hook);
        {
            auto state = state_.lock();
            ++state->complete_requests;
            state->authorizations.push_back(req.header("Authorization"));
            state->complete_bodies.push_back(body);
            if (state->complete_reply) {
                reply = *state->complete_reply;
            } else {
                json missing = json::array();
                // Only string ids are looked at, and a uuid this fake never handed out is never
                // reported missing.
                if (body.is_object() && body.contains("zorbet_uuids") && body["zorbet_uuids"].is_array()) {
                    for (const json& id : body["zorbet_uuids"]) {
                        if (!id.is_string()) continue;
                        const auto name = state->uuid_names.find(id.get<std::string>());
                        if (name != state->uuid_names.end() &&
                            std::find(state->missing.begin(), state->missing.end(), name->second) !=
                                state->missing.end()) {
                            missing.push_back(id);
                        }
                    }
                }
                reply.body = json{{"data", json{{"missing", missing}}}}.dump();
            }
        }
        return answer(reply);
    });
}

FakeService::~FakeService() = default;

FakeReply FakeService::answer(const Reply& reply) const {
    FakeReply out;
    if (reply.status == 0) {
        // No reply in time: held past the client's total time-out.
        out.status = 504;
        out.delay = state_.lock()->hold;
        return out;
    }
    out.status = reply.status;
    out.body = reply.body;
    return out;
}

// Copies the hook under the lock and calls the copy after the lock is let go. A knob that replaces
// the hook meanwhile then cannot destroy the function while it runs.
void FakeService::run_hook(std::function<void()> State::*hook) const {
    const std::function<void()> copy = (*state_.lock()).*hook;
    if (copy) copy();
}

void FakeService::set_targets_reply(std::optional<Reply> reply) {
    state_.lock()->targets_reply = std::move(reply);
}
void FakeService::set_targets_delta(int delta) { state_.lock()->targets_delta = delta; }
void FakeService::set_storage_status(const std::string& filename, int status) {
    state_.lock()->storage_status[filename] = status;
}
void FakeService::set_targets_hook(std::function<void()> hook) {
    state_.lock()->targets_hook = std::move(hook);
}
void FakeService::set_complete_hook(std::function<void()> hook) {
    state_.lock()->complete_hook = std::move(hook);
}
void FakeService::set_storage_hook(std::function<void()> hook) {
    state_.lock()->storage_hook = std::move(hook);
}
void FakeService::set_complete_reply(std::optional<Reply> reply) {
    state_.lock()->complete_reply = std::move(reply);
}
// Names are matched against the display names recorded when the targets were handed out, so this
// list must be set before the confirmation arrives.
void FakeService::set_missing(std::vector<std::string> filenames) {
    state_.lock()->missing = std::move(filenames);
}
void FakeService::set_hold(std::chrono::milliseconds hold) { state_.lock()->hold = hold; }

// Each reader takes the lock and returns a copy of the count or list as it stood then.
int FakeService::target_requests() const { return state_.lock()->target_requests; }
int FakeService::complete_requests() const { return state_.lock()->complete_requests; }
int FakeService::storage_requests() const { return state_.lock()->storage_requests; }
std::vector<std::string> FakeService::authorizations() const { return state_.lock()->authorizations; }
std::vector<json> FakeService::target_bodies() const { return state_.lock()->target_bodies; }
std::vector<json> FakeService::complete_bodies() const { return state_.lock()->complete_bodies; }
std::vector<FakeService::StoredPhoto> FakeService::stored() const { return state_.lock()->stored; }

}  // namespace zu::test
