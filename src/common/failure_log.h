// The one trace the program leaves of a failure it works around (a store write, a keyring call, a
// file it cannot read, a service or storage reply it cannot use): one line on standard error, so that
// a user's report can be diagnosed from the journal.
//
// Contract:
// - log_failure(what, detail) writes "<UTC time> zorbets-uploader: <what>: <detail>" as one line.
//   `what` names the failure (a fixed text such as "database write"); `detail` is the system's,
//   SQLite's or libcurl's message and may name a path. Neither may ever hold a token or photo bytes:
//   callers pass fixed texts and error messages, never request headers, link texts or bodies.
// - At most one line per distinct failure per minute, so that a pass failing on the same file every few
//   seconds cannot flood the journal; the next line written for it says how many were left out meanwhile.
//   A failure is the same `what` with the same `key`; without a key, the same `detail`. A caller whose
//   detail carries particulars that vary between two of the same failure (libcurl's "after 1 ms",
//   "timed out after 20010 milliseconds") keys it by what failed and its code instead; the line still
//   shows the detail. At most kMaxTracked distinct failures are followed within a minute; beyond that
//   lines are counted instead, and the next line written says how many others were left out.
// - Control characters in either text (C0, DEL, C1, and the line and paragraph separators U+2028 and
//   U+2029), and bytes that are not UTF-8, are written as "?", so that a file name cannot forge a line.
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
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/guarded.h"
#include "common/utf8.h"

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

    void write(std::string_view what, std::string_view detail, std::optional<std::string_view> key = {}) {
        std::string line;
        {
            auto state = state_.lock();
            const auto now = clock_();
            // A keyed failure and one known by its detail never share an entry, whatever their texts.
            const std::string_view by = key ? *key : detail;
            std::string id;
            id.reserve(what.size() + 2 + by.size());
            id.append(what).append(1, '\0').append(1, key ? 'k' : 'd').append(by);
            unsigned long long left_out = 0;
            if (auto found = state->seen.find(id); found != state->seen.end()) {
                if (now - found->second.last_written < kQuietPeriod) {
                    ++found->second.left_out;
                    return;
                }
                found->second.last_written = now;
                left_out = std::exchange(found->second.left_out, 0);
            } else {
                if (state->seen.size() >= kMaxTracked) state->forget_quiet(now);
                if (state->seen.size() >= kMaxTracked) {
                    ++state->others_left_out;
                    return;
                }
                state->seen.emplace(std::move(id), Seen{now, 0});
            }
            line = "zorbets-uploader: " + clean(what) + ": " + clean(detail);
            if (left_out > 0) line += " (" + std::to_string(left_out) + " more like it left out)";
            if (state->others_left_out > 0) {
                line += " (" + std::to_string(std::exchange(state->others_left_out, 0)) +
                        " other failures left out)";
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
    struct State {
        std::map<std::string, Seen> seen;  // by what and key (or detail)
        unsigned long long others_left_out = 0;

        // Forgets the failures whose minute is over; what they left out is told with the next line.
        void forget_quiet(std::chrono::steady_clock::time_point now) {
            for (auto it = seen.begin(); it != seen.end();) {
                if (now - it->second.last_written < kQuietPeriod) {
                    ++it;
                    continue;
                }
                others_left_out += it->second.left_out;
                it = seen.erase(it);
            }
        }
    };

    // Each UTF-8 sequence that is a control character, and each maximal ill-formed subpart, as one "?".
    static std::string clean(std::string_view text) {
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size();) {
            const long n = utf8_sequence(text, i);
            const std::string_view sequence = text.substr(i, static_cast<std::size_t>(n < 0 ? -n : n));
            i += sequence.size();
            out.append(n < 0 || is_control(sequence) ? std::string_view("?") : sequence);
        }
        return out;
    }

    // `sequence` is one valid UTF-8 sequence.
    static bool is_control(std::string_view sequence) {
        const auto b0 = static_cast<unsigned char>(sequence[0]);
        if (sequence.size() == 1) return b0 < 0x20 || b0 == 0x7F;
        if (sequence.size() == 2) return b0 == 0xC2 && static_cast<unsigned char>(sequence[1]) <= 0x9F;  // C1
        return sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9";  // U+2028, U+2029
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
    Guarded<State> state_;
};

namespace detail {
inline std::atomic<FailureLog*> installed_failure_log{nullptr};
}

// `key`, when given, tells this failure apart from others of the same `what` in place of `detail`.
inline void log_failure(std::string_view what, std::string_view detail,
                        std::optional<std::string_view> key = {}) {
    FailureLog* log = detail::installed_failure_log.load(std::memory_order_acquire);
    (log != nullptr ? *log : FailureLog::standard()).write(what, detail, key);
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
