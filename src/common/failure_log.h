// The one trace the program leaves of a failure it works around (a store write, a keyring call, a
// file it cannot read, a service or storage reply it cannot use): one line on standard error, so that
// a user's report can be diagnosed from the journal.
//
// Contract:
// - log_failure(what, detail) writes "<UTC time> zorbets-uploader: <what>: <detail>" as one line.
//   `what` names the failure (a fixed text such as "database write"); `detail` is the system's,
//   SQLite's or libcurl's message and may name a path. Neither may ever hold a token or photo bytes:
//   callers pass fixed texts and error messages, never request headers, link texts or bodies.
// - At most one line per `what` per minute, so that a pass failing on every file cannot flood the
//   journal; the next line that is written says how many were left out meanwhile.
// - Control characters in either text are written as "?", so that a file name cannot forge a line.
// - Any thread may call at any time; it never fails and never throws.
// - Tests install a FailureLog of their own (a clock they move and a sink they read) with
//   ScopedFailureLog; everything else uses the process-wide one that writes to standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace zu {

class FailureLog {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sink = std::function<void(const std::string& line)>;  // the line without its newline
    static constexpr std::chrono::seconds kQuietPeriod{60};

    FailureLog(Clock clock, Sink sink) : clock_(std::move(clock)), sink_(std::move(sink)) {}

    // The process-wide log: steady time, lines on standard error with the wall-clock time in front.
    static FailureLog& standard() {
        static FailureLog log(std::chrono::steady_clock::now, [](const std::string& line) {
            std::string out = utc_now() + " " + line + "\n";
            std::fwrite(out.data(), 1, out.size(), stderr);
            std::fflush(stderr);
        });
        return log;
    }

    void write(std::string_view what, std::string_view detail) {
        std::string line;
        {
            std::lock_guard hold(mutex_);
            const auto now = clock_();
            auto [entry, first] = kinds_.try_emplace(std::string(what), Kind{now, 0});
            if (!first) {
                if (now - entry->second.last_written < kQuietPeriod) {
                    ++entry->second.left_out;
                    return;
                }
                entry->second.last_written = now;
            }
            line = "zorbets-uploader: " + clean(what) + ": " + clean(detail);
            if (entry->second.left_out > 0) {
                line += " (" + std::to_string(entry->second.left_out) + " more like it left out)";
                entry->second.left_out = 0;
            }
        }
        try {
            sink_(line);
        } catch (...) {
            // Nowhere left to tell.
        }
    }

  private:
    struct Kind {
        std::chrono::steady_clock::time_point last_written;
        unsigned long long left_out = 0;
    };

    static std::string clean(std::string_view text) {
        std::string out(text);
        for (char& c : out) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        }
        return out;
    }

    static std::string utc_now() {
        const std::time_t t = std::time(nullptr);
        std::tm parts{};
        char text[32] = "";
        if (gmtime_r(&t, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
        return text;
    }

    const Clock clock_;
    const Sink sink_;
    std::mutex mutex_;
    std::map<std::string, Kind, std::less<>> kinds_;  // guarded by mutex_
};

namespace detail {
inline std::atomic<FailureLog*> installed_failure_log{nullptr};
}

inline void log_failure(std::string_view what, std::string_view detail) {
    FailureLog* log = detail::installed_failure_log.load(std::memory_order_acquire);
    (log != nullptr ? *log : FailureLog::standard()).write(what, detail);
}

// Routes log_failure to `log` while it lives (tests only; one at a time).
class ScopedFailureLog {
  public:
    explicit ScopedFailureLog(FailureLog& log) { detail::installed_failure_log.store(&log); }
    ~ScopedFailureLog() { detail::installed_failure_log.store(nullptr); }
    ScopedFailureLog(const ScopedFailureLog&) = delete;
    ScopedFailureLog& operator=(const ScopedFailureLog&) = delete;
};

}  // namespace zu
