/*
 * Polls the engine's tray status on a fixed period, turning it into the tooltip text and, through
 * UploadRun, a notification when photos stop waiting. A run's upload count is the rise in
 * session_uploaded between the pass that starts it and the pass that ends it.
 */
#include "lib/tray_status.h"

#include <thread>

namespace zu {

namespace {

std::int64_t pending(const TrayStatus& status) { return status.counts.queued + status.counts.uploading; }

}  // namespace

std::string tray_tooltip(const TrayStatus& status) {
    const std::int64_t n = pending(status);
    // Zero pending reads as up to date even while paused.
    if (n <= 0) return "Zorbets Uploader: up to date";
    if (status.paused) return "Zorbets Uploader: paused, " + std::to_string(n) + " waiting";
    return "Zorbets Uploader: " + std::to_string(n) + " to upload";
}

std::string finished_body(std::uint64_t photos) {
    return std::to_string(photos) + (photos == 1 ? " photo" : " photos") + " uploaded to Zorbets.";
}

std::optional<std::string> UploadRun::pass(const TrayStatus& status) {
    const std::int64_t n = pending(status);
    if (n > 0 && !busy_) {
        busy_ = true;
        busy_start_ = status.session_uploaded;
    } else if (n == 0 && busy_) {
        busy_ = false;
        // A run that starts at 10 and ends at 14 gives "4 photos uploaded to Zorbets."
        const std::uint64_t uploaded = status.session_uploaded - busy_start_;
        if (uploaded != 0) return finished_body(uploaded);
    }
    return std::nullopt;
}

void tray_status_loop(shell::App& app, std::shared_ptr<Engine> engine, std::chrono::milliseconds period) {
    UploadRun run;
    for (;;) {
        // Sleeping first means the first tooltip appears one period after start.
        std::this_thread::sleep_for(period);
        const TrayStatus status = engine->tray_status();
        if (auto tray = app.tray("main")) (void)tray->set_tooltip(tray_tooltip(status));
        if (auto body = run.pass(status)) app.notify(kNotificationTitle, *body);
    }
}

}  // namespace zu
