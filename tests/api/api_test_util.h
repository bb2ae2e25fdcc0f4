// Shared helpers of the API tests: a client aimed at the loopback fake, and ApiError printing.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "api/api.h"
#include "http_fake.h"

namespace zu {

inline void PrintTo(const ApiError& e, std::ostream* os) {
    const char* kind = e.kind == ApiError::Kind::LinkTurnedOff ? "LinkTurnedOff"
                       : e.kind == ApiError::Kind::Offline     ? "Offline"
                                                               : "Http";
    *os << kind << "{\"" << e.text << "\", " << e.status << "}";
}

namespace test {

// Time-outs short enough that a hanging call fails the test quickly.
inline HttpSettings quick_settings(std::chrono::milliseconds total = std::chrono::milliseconds(5000)) {
    HttpSettings s;
    s.connect_timeout = std::chrono::milliseconds(2000);
    s.total_timeout = total;
    return s;
}

inline std::shared_ptr<ApiClient> client_for(const std::string& base,
                                             HttpSettings settings = quick_settings()) {
    auto api = ApiClient::create(base, settings);
    EXPECT_TRUE(api.has_value()) << (api ? "" : api.error());
    return api ? *api : nullptr;
}

}  // namespace test
}  // namespace zu
