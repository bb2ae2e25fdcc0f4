#include "lib/tray_status.h"

#include <thread>

namespace zu {

namespace {

std::int64_t pending(const StatusSnapshot& snapshot) {
    return snapshot.counts.queued + snapshot.counts.uploading;
}

}  // namespace

std::string tray_tooltip(const StatusSnapshot& snapshot) {
    const std::int64_t n = pending(snapshot);
    if (n <= 0) return "Zorbets Uploader: up to date";
    if (snapshot.paused) return "Zorbets Uploader: paused, " + std::to_string(n) + " waiting";
    return "Zorbets Uploader: " + std::to_string(n) + " to upload";
}

std::string finished_body(std::uint64_t photos) {
    return std::to_string(photos) + (photos == 1 ? " photo" : " photos") + " uploaded to Zorbets.";
}

std::optional<std::string> UploadRun::pass(const StatusSnapshot& snapshot) {
    const std::int64_t n = pending(snapshot);
    if (n > 0 && !busy_) {
        busy_ = true;
        busy_start_ = snapshot.session_uploaded;
    } else if (n == 0 && busy_) {
        busy_ = false;
        const std::uint64_t uploaded = snapshot.session_uploaded - busy_start_;
        if (uploaded != 0) return finished_body(uploaded);
    }
    return std::nullopt;
}

void tray_status_loop(shell::App& app, std::shared_ptr<Engine> engine, std::chrono::milliseconds period) {
    UploadRun run;
    for (;;) {
        std::this_thread::sleep_for(period);
        const StatusSnapshot snapshot = engine->status();
        if (auto tray = app.tray("main")) (void)tray->set_tooltip(tray_tooltip(snapshot));
        if (auto body = run.pass(snapshot)) app.notify(kNotificationTitle, *body);
    }
}

}  // namespace zu
