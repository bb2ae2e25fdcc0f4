// The tray status task: every few seconds, the tray tooltip says how many photos wait, and a desktop
// notification tells when a run of uploads has finished.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "shell/shell.h"

namespace zu {

inline constexpr const char* kNotificationTitle = "Upload finished";

// The tooltip for a tray status: "Zorbets Uploader: up to date", "...: paused, N waiting" or "...: N to upload".
std::string tray_tooltip(const TrayStatus& status);

// "N photo(s) uploaded to Zorbets."
std::string finished_body(std::uint64_t photos);

// The notification edge. A run begins at the first pass that sees photos waiting and ends at the first
// pass that sees none; when photos were confirmed in between, the run's end is notified.
class UploadRun {
  public:
    // Takes one pass's tray status; returns the notification body when a run has just finished.
    std::optional<std::string> pass(const TrayStatus& status);

  private:
    bool busy_ = false;
    std::uint64_t busy_start_ = 0;
};

inline constexpr std::chrono::milliseconds kTrayPeriod{3000};

// Forever: sleep, read the tray status (Engine::tray_status: the counts only, never the page's whole
// snapshot), set the tooltip of tray "main", run the notification edge.
void tray_status_loop(shell::App& app, std::shared_ptr<Engine> engine,
                      std::chrono::milliseconds period = kTrayPeriod);

}  // namespace zu
