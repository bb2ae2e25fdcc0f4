// Test support: the failure log's lines, caught while the object lives. Its clock moves a minute at
// every line, so the rate limit leaves none out.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/failure_log.h"

namespace zu::test {

class LogLines {
  public:
    LogLines()
        : log_([this] { return now_ += std::chrono::minutes(1); },
               [this](const std::string& line) {
                   std::lock_guard hold(mutex_);
                   lines_.push_back(line);
               }),
          scope_(log_) {}

    std::vector<std::string> lines() {
        std::lock_guard hold(mutex_);
        return lines_;
    }
    // Whether some line holds every one of the texts.
    bool any(std::initializer_list<std::string> texts) {
        for (const std::string& line : lines()) {
            bool all = true;
            for (const std::string& t : texts) all = all && line.find(t) != std::string::npos;
            if (all) return true;
        }
        return false;
    }

  private:
    std::chrono::steady_clock::time_point now_{};  // only the log's own lock guards it
    std::mutex mutex_;
    std::vector<std::string> lines_;
    FailureLog log_;
    ScopedFailureLog scope_;
};

}  // namespace zu::test
