// The credential store on a real Secret Service. run-secret-tests starts each mode in a private D-Bus
// session: "unlocked" with gnome-keyring unlocked; "locked" with our item in a keyring locked again
// after it was stored; "on_demand" with a keyring started by the bus that would wait for a prompt
// forever; "missing" with no reachable bus.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "shell/secret_credential_store.h"

namespace {

using zu::shell::SecretCredentialStore;

std::string mode() {
    const char* m = std::getenv("ZU_SECRET_MODE");
    return m ? m : "";
}

std::string run(const std::string& command, const std::string& input = "") {
    FILE* pipe =
        popen(input.empty() ? command.c_str() : ("printf '%s' '" + input + "' | " + command).c_str(), "r");
    if (pipe == nullptr) return "(popen failed)";
    std::string out;
    std::array<char, 256> buffer{};
    size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    pclose(pipe);
    return out;
}

SecretCredentialStore store(std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    return SecretCredentialStore(zu::shell::kCredentialService, zu::shell::kCredentialUser,
                                 "Zorbets Uploader upload links", timeout);
}

TEST(SecretStoreUnlocked, RoundTripSeenByTheStandardTool) {
    if (mode() != "unlocked") GTEST_SKIP() << "run through run-secret-tests";
    auto s = store();
    const auto empty = s.read();
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_FALSE(empty->has_value());

    const std::string links = R"({"EVT-1":"tok\"en/1","ÉVT-2":"t2"})";
    ASSERT_TRUE(s.write(links));
    EXPECT_EQ(s.read().value(), links);
    EXPECT_EQ(run("secret-tool lookup service com.kestravo.zorbets.uploader user upload-links"), links);

    // Written whole: a shorter text replaces a longer one completely, and there stays one item.
    ASSERT_TRUE(s.write("{}"));
    EXPECT_EQ(s.read().value(), "{}");
    EXPECT_EQ(run("secret-tool search --all service com.kestravo.zorbets.uploader user upload-links 2>&1 | "
                  "grep -c '^\\[/'"),
              "1\n");

    // An entry stored by the standard tool under the two attributes is the one we read, and ours
    // replaces it.
    run("secret-tool store --label=x service com.kestravo.zorbets.uploader user upload-links",
        R"({"A":"b"})");
    EXPECT_EQ(s.read().value(), R"({"A":"b"})");
    ASSERT_TRUE(s.write(R"({"C":"d"})"));
    EXPECT_EQ(run("secret-tool lookup service com.kestravo.zorbets.uploader user upload-links"),
              R"({"C":"d"})");
}

// A keyring that cannot answer must not hold the caller (the main thread, after "disconnect") for
// more than the time-out.
TEST(SecretStoreUnavailable, FailsWithinTheTimeOut) {
    const std::string m = mode();
    if (m != "locked" && m != "on_demand" && m != "missing") GTEST_SKIP() << "run through run-secret-tests";
    auto s = store(std::chrono::milliseconds(500));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "write" : "read");
        const auto started = std::chrono::steady_clock::now();
        bool ok = false;
        if (i == 0) {
            ok = static_cast<bool>(s.write("{}"));
        } else {
            // A prompt that cannot be shown is dismissed, and libsecret then reports no item: the
            // stored text must not come back either way.
            const auto read = s.read();
            ok = read && read->has_value();
        }
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(ok);
        EXPECT_LT(took, std::chrono::milliseconds(2500));
    }
}

}  // namespace
