#include "fake_service.h"

#include <algorithm>
#include <stdexcept>

namespace zu::test {

using nlohmann::json;

FakeService::FakeService() {
    http_.on("POST", "/connect/upload-urls", [this](const ReceivedRequest& req) {
        json body = json::parse(req.body, nullptr, false);
        Reply reply;
        run_hook(targets_hook_);
        {
            std::lock_guard lock(mutex_);
            ++target_requests_;
            authorizations_.push_back(req.header("Authorization"));
            target_bodies_.push_back(body);
            if (targets_reply_) {
                reply = *targets_reply_;
            } else {
                json uploads = json::array();
                const json files = body.is_object() && body.contains("files") ? body["files"] : json::array();
                const int count = static_cast<int>(files.size()) + targets_delta_;
                for (int i = 0; i < count; ++i) {
                    const std::string uuid = "z" + std::to_string(next_uuid_++);
                    const std::size_t at =
                        std::min<std::size_t>(static_cast<std::size_t>(i), files.size() - 1);
                    uuid_names_[uuid] = files.empty() ? "" : files[at].value("filename", "");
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
        if (req.method != "POST" || req.target.rfind("/storage/", 0) != 0) {
            reply.status = 404;
            return reply;
        }
        const int now = ++in_flight_;
        int seen = max_in_flight_.load();
        while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
        }
        std::function<void()> hook;
        std::chrono::milliseconds delay{0};
        int status = 204;
        StoredPhoto photo;
        photo.uuid = req.target.substr(std::string("/storage/").size());
        for (const FormPart& part : req.parts) {
            if (part.name != "file") continue;
            photo.filename = part.filename;
            photo.content_type = part.content_type;
            photo.bytes = part.content;
        }
        {
            std::lock_guard lock(mutex_);
            ++storage_requests_;
            hook = storage_hook_;
            delay = storage_delay_;
            if (const auto found = storage_status_.find(photo.filename); found != storage_status_.end()) {
                status = found->second;
            }
        }
        if (hook) hook();
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        if (status >= 200 && status < 300) {
            std::lock_guard lock(mutex_);
            stored_.push_back(std::move(photo));
        }
        --in_flight_;
        reply.status = status;
        return reply;
    });

    http_.on("POST", "/connect/upload-complete", [this](const ReceivedRequest& req) {
        json body = json::parse(req.body, nullptr, false);
        Reply reply;
        run_hook(complete_hook_);
        {
            std::lock_guard lock(mutex_);
            ++complete_requests_;
            authorizations_.push_back(req.header("Authorization"));
            complete_bodies_.push_back(body);
            if (complete_reply_) {
                reply = *complete_reply_;
            } else {
                json missing = json::array();
                if (body.is_object() && body.contains("zorbet_uuids") && body["zorbet_uuids"].is_array()) {
                    for (const json& id : body["zorbet_uuids"]) {
                        if (!id.is_string()) continue;
                        const auto name = uuid_names_.find(id.get<std::string>());
                        if (name != uuid_names_.end() &&
                            std::find(missing_.begin(), missing_.end(), name->second) != missing_.end()) {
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
        std::lock_guard lock(mutex_);
        out.status = 504;
        out.delay = hold_;
        return out;
    }
    out.status = reply.status;
    out.body = reply.body;
    return out;
}

void FakeService::set_targets_reply(std::optional<Reply> reply) {
    std::lock_guard lock(mutex_);
    targets_reply_ = std::move(reply);
}
void FakeService::set_targets_delta(int delta) {
    std::lock_guard lock(mutex_);
    targets_delta_ = delta;
}
void FakeService::set_storage_status(const std::string& filename, int status) {
    std::lock_guard lock(mutex_);
    storage_status_[filename] = status;
}
void FakeService::run_hook(const std::function<void()>& hook) const {
    std::function<void()> copy;
    {
        std::lock_guard lock(mutex_);
        copy = hook;
    }
    if (copy) copy();
}
void FakeService::set_targets_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    targets_hook_ = std::move(hook);
}
void FakeService::set_complete_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    complete_hook_ = std::move(hook);
}
void FakeService::set_storage_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    storage_hook_ = std::move(hook);
}
void FakeService::set_storage_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    storage_delay_ = delay;
}
void FakeService::set_complete_reply(std::optional<Reply> reply) {
    std::lock_guard lock(mutex_);
    complete_reply_ = std::move(reply);
}
void FakeService::set_missing(std::vector<std::string> filenames) {
    std::lock_guard lock(mutex_);
    missing_ = std::move(filenames);
}
void FakeService::set_hold(std::chrono::milliseconds hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
}

int FakeService::target_requests() const {
    std::lock_guard lock(mutex_);
    return target_requests_;
}
int FakeService::complete_requests() const {
    std::lock_guard lock(mutex_);
    return complete_requests_;
}
int FakeService::storage_requests() const {
    std::lock_guard lock(mutex_);
    return storage_requests_;
}
std::vector<std::string> FakeService::authorizations() const {
    std::lock_guard lock(mutex_);
    return authorizations_;
}
std::vector<json> FakeService::target_bodies() const {
    std::lock_guard lock(mutex_);
    return target_bodies_;
}
std::vector<json> FakeService::complete_bodies() const {
    std::lock_guard lock(mutex_);
    return complete_bodies_;
}
std::vector<FakeService::StoredPhoto> FakeService::stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
}

}  // namespace zu::test
