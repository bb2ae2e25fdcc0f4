#include "fake_service.h"

#include <algorithm>
#include <stdexcept>

namespace zu::test {

using nlohmann::json;

FakeService::FakeService() {
    // Idle keep-alive connections hold a server thread; keep that short so the fake stops quickly.
    server_.set_keep_alive_timeout(1);

    server_.Post("/connect/upload-urls", [this](const httplib::Request& req, httplib::Response& res) {
        json body = json::parse(req.body, nullptr, false);
        Reply reply;
        {
            std::lock_guard lock(mutex_);
            ++target_requests_;
            authorizations_.push_back(req.get_header_value("Authorization"));
            target_bodies_.push_back(body);
            if (targets_reply_) {
                reply = *targets_reply_;
            } else {
                json uploads = json::array();
                const json files = body.is_object() && body.contains("files") ? body["files"] : json::array();
                const int count = static_cast<int>(files.size()) + targets_delta_;
                for (int i = 0; i < count; ++i) {
                    const std::string uuid = "z" + std::to_string(next_uuid_++);
                    const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(i), files.size() - 1);
                    uuid_names_[uuid] = files.empty() ? "" : files[at].value("filename", "");
                    uploads.push_back(json{{"zorbet_uuid", uuid},
                                           {"url", base_url() + "/storage/" + uuid},
                                           {"fields", json{{"key", uuid}}}});
                }
                reply.body = json{{"data", json{{"uploads", uploads}}}}.dump();
            }
        }
        answer(reply, res);
    });

    server_.Post(R"(/storage/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        const int now = ++in_flight_;
        int seen = max_in_flight_.load();
        while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
        }
        std::function<void()> hook;
        std::chrono::milliseconds delay{0};
        int status = 204;
        StoredPhoto photo;
        photo.uuid = req.matches[1];
        if (req.has_file("file")) {
            const auto file = req.get_file_value("file");
            photo.filename = file.filename;
            photo.content_type = file.content_type;
            photo.bytes = file.content;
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
        res.status = status;
    });

    server_.Post("/connect/upload-complete", [this](const httplib::Request& req, httplib::Response& res) {
        json body = json::parse(req.body, nullptr, false);
        Reply reply;
        {
            std::lock_guard lock(mutex_);
            ++complete_requests_;
            authorizations_.push_back(req.get_header_value("Authorization"));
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
        answer(reply, res);
    });

    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake service: cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
}

FakeService::~FakeService() {
    server_.stop();
    thread_.join();
}

void FakeService::answer(const Reply& reply, httplib::Response& res) {
    if (reply.status == 0) {
        std::chrono::milliseconds hold;
        {
            std::lock_guard lock(mutex_);
            hold = hold_;
        }
        std::this_thread::sleep_for(hold);
        res.status = 504;
        return;
    }
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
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
