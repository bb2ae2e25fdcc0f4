// The one trace the program leaves of a failure it works around (a store write, a keyring call, a
// file it cannot read, a service or storage reply it cannot use): one line on standard error, so that
// a user's report can be diagnosed from the journal.
//
// Contract:
// - log_failure(what, detail) writes "<UTC time> zorbets-uploader: <what>: <detail>" as one line.
//   `what` names the failure (a fixed text such as "database write"); `detail` is the system's,
//   SQLite's or libcurl's message and may name a path. Neither may ever hold a token or photo bytes:
//   callers pass fixed texts and error messages, never request headers, link texts or bodies.
// - At most one line per distinct failure (the same `what` with the same `detail`) per minute, so that
//   a pass failing on the same file every few seconds cannot flood the journal; the next line written
//   for it says how many were left out meanwhile. At most kMaxTracked distinct failures are followed
//   within a minute; beyond that lines are counted instead, and the next line written says how many
//   others were left out.
// - Control characters in either text are written as "?", so that a file name cannot forge a line.
// - Any thread may call at any time; it never fails and never throws.
// - Tests install a FailureLog of their own (a clock they move and a sink they read) with
//   ScopedFailureLog; everything else uses the process-wide one that writes to standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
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
            std::string key;
            key.reserve(what.size() + 1 + detail.size());
            key.append(what).append(1, '\0').append(detail);
            unsigned long long left_out = 0;
            if (auto found = seen_.find(key); found != seen_.end()) {
                if (now - found->second.last_written < kQuietPeriod) {
                    ++found->second.left_out;
                    return;
                }
                found->second.last_written = now;
                left_out = std::exchange(found->second.left_out, 0);
            } else {
                if (seen_.size() >= kMaxTracked) forget_quiet(now);
                if (seen_.size() >= kMaxTracked) {
                    ++others_left_out_;
                    return;
                }
                seen_.emplace(std::move(key), Seen{now, 0});
            }
            line = "zorbets-uploader: " + clean(what) + ": " + clean(detail);
            if (left_out > 0) line += " (" + std::to_string(left_out) + " more like it left out)";
            if (others_left_out_ > 0) {
                line +=
                    " (" + std::to_string(std::exchange(others_left_out_, 0)) + " other failures left out)";
            }
        }
        try {
            sink_(line);
        } catch (...) {
            // Nowhere left to tell.
        }
    }

    static constexpr std::size_t kMaxTracked = 256;

  private:
    struct Seen {
        std::chrono::steady_clock::time_point last_written;
        unsigned long long left_out = 0;
    };

    // Forgets the failures whose minute is over; what they left out is told with the next line.
    void forget_quiet(std::chrono::steady_clock::time_point now) {
        for (auto it = seen_.begin(); it != seen_.end();) {
            if (now - it->second.last_written < kQuietPeriod) {
                ++it;
                continue;
            }
            others_left_out_ += it->second.left_out;
            it = seen_.erase(it);
        }
    }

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
    std::map<std::string, Seen> seen_;        // guarded by mutex_; by what and detail
    unsigned long long others_left_out_ = 0;  // guarded by mutex_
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
