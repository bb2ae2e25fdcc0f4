// The readers of the service's replies, fed arbitrary bodies through a real HTTP exchange on
// loopback: resolve_link's payload, upload_urls' targets and upload_complete's missing list.
// Never a crash, and every result keeps the promises the upload worker relies on.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/api.h"
#include "loopback.h"

namespace {

const zu::ApiClient& api() {
    static std::shared_ptr<zu::ApiClient> client = [] {
        zu::HttpSettings settings;
        settings.connect_timeout = std::chrono::milliseconds(5'000);
        settings.total_timeout = std::chrono::milliseconds(10'000);
        auto made = zu::ApiClient::create(zu::fuzz::loopback().url(), settings);
        if (!made) std::abort();
        return *made;
    }();
    return *client;
}

void check(bool ok) {
    if (!ok) std::abort();
}

// An error must be one of the kinds a reply can give; an unreachable loopback would be the harness's fault.
void check_error(const zu::ApiError& e, int status) {
    if (status == 401) return check(e.kind == zu::ApiError::Kind::LinkTurnedOff);
    check(e.kind == zu::ApiError::Kind::Http && !e.text.empty());
    check(e.status == (status >= 200 && status <= 299 ? 500 : status));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static const int kStatuses[] = {200, 200, 200, 200, 201, 299, 401, 403, 404, 429, 500, 503};
    const int call = in.ConsumeIntegralInRange(0, 2);
    const int status = in.PickValueInArray(kStatuses);
    const std::size_t entries = in.ConsumeIntegralInRange<std::size_t>(0, 12);
    zu::fuzz::loopback().set_reply(status, in.ConsumeRemainingBytesAsString());
    const std::string token = "zu_fuzzfuzzfuzzfuzzfuzz";

    if (call == 0) {
        const auto info = zu::resolve_link(api(), token);
        if (info) {
            check(status >= 200 && status <= 299 && !info->event_code.empty());
        } else {
            check_error(info.error(), status);
        }
    } else if (call == 1) {
        const std::vector<zu::PhotoEntry> photos(entries, zu::PhotoEntry{"a.jpg", "image/jpeg", 1});
        const auto targets = zu::upload_urls(api(), token, photos);
        if (targets) {
            check(status >= 200 && status <= 299 && targets->size() == entries);
            for (const auto& t : *targets) check(t.fields.is_object());
        } else {
            check_error(targets.error(), status);
        }
    } else {
        const std::vector<std::string> sent = {"a", "b"};
        const auto missing = zu::upload_complete(api(), token, sent);
        if (missing) {
            check(status >= 200 && status <= 299);
        } else {
            // A success fails only when its JSON is past a bound, and then as a server error (check_error):
            // no photo may be read as received from a reply that could not be read.
            check_error(missing.error(), status);
        }
    }
    return 0;
}
