// The credential store on a real Secret Service. run-secret-tests starts each mode in a private D-Bus
// session (see there): an unlocked keyring; a locked one whose prompt cannot be shown; a locked one on a
// display whose prompt a person answers; one started on demand; a bus without any; no bus at all.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/secret_credential_store.h"

namespace {

using zu::shell::CredentialError;
using zu::shell::SecretCredentialStore;
using zu::shell::Unlock;
using Kind = CredentialError::Kind;
using namespace std::chrono_literals;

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

const std::string kLookup = "secret-tool lookup service com.kestravo.zorbets.uploader user upload-links";
const std::string kStore =
    "secret-tool store --label=x service com.kestravo.zorbets.uploader user upload-links";

SecretCredentialStore store() {
    return SecretCredentialStore(zu::shell::kCredentialService, zu::shell::kCredentialUser,
                                 "Zorbets Uploader upload links");
}

// The kind of a failed call, or "none" when it succeeded: what the messages of a failed check show.
template <typename T>
std::string kind_of(const tl::expected<T, CredentialError>& result) {
    if (result) return "none";
    switch (result.error().kind) {
        case Kind::Unavailable:
            return "unavailable";
        case Kind::Locked:
            return "locked";
        case Kind::Failed:
            return "failed: " + result.error().message;
        case Kind::Unusable:
            return "unusable";
    }
    return "?";
}

void lock_keyring() {
    run("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets --method "
        "org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" >/dev/null");
}

// The person at the display answers the prompt that is about to show, after the given pause.
void answer_prompt_after(std::chrono::seconds pause, const std::string& answer) {
    const std::string helper = std::getenv("ZU_ANSWER_PROMPT");
    ASSERT_EQ(std::system((helper + " " + std::to_string(pause.count()) + " " + answer + " &").c_str()), 0);
}

TEST(SecretStoreUnlocked, RoundTripSeenByTheStandardTool) {
    if (mode() != "unlocked") GTEST_SKIP() << "run through run-secret-tests";
    auto s = store();
    const auto empty = s.read(Unlock::MayPrompt);
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_FALSE(empty->has_value());

    const std::string links = R"({"EVT-1":"tok\"en/1","ÉVT-2":"t2"})";
    ASSERT_TRUE(s.write(links));
    EXPECT_EQ(s.read(Unlock::NoPrompt).value(), links);
    EXPECT_EQ(run(kLookup), links);

    // Written whole: a shorter text replaces a longer one completely, and there stays one item.
    ASSERT_TRUE(s.write("{}"));
    EXPECT_EQ(s.read(Unlock::MayPrompt).value(), "{}");
    EXPECT_EQ(run("secret-tool search --all service com.kestravo.zorbets.uploader user upload-links 2>&1 | "
                  "grep -c '^\\[/'"),
              "1\n");

    // An entry stored by the standard tool under the two attributes is the one we read, and ours
    // replaces it.
    run(kStore, R"({"A":"b"})");
    EXPECT_EQ(s.read(Unlock::MayPrompt).value(), R"({"A":"b"})");
    ASSERT_TRUE(s.write(R"({"C":"d"})"));
    EXPECT_EQ(run(kLookup), R"({"C":"d"})");
}

// What the keyring hands back is outside input: only text, and only as much as the entry may hold.
TEST(SecretStoreUnlocked, RefusesAnEntryOverTheLimitOrNotText) {
    if (mode() != "unlocked") GTEST_SKIP() << "run through run-secret-tests";
    auto s = store();
    struct Case {
        const char* name;
        std::string printf_format;  // what printf writes into the entry
        std::string kind;
    };
    const Case cases[] = {
        {"at the limit", std::string(zu::shell::kMaxCredentialBytes, 'a'), "none"},
        {"one byte over", std::string(zu::shell::kMaxCredentialBytes + 1, 'a'), "unusable"},
        {"not UTF-8", "{\\377}", "unusable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run("printf '" + c.printf_format + "' | " + kStore);
        const auto read = s.read(Unlock::NoPrompt);
        EXPECT_EQ(kind_of(read), c.kind);
        if (read) {
            EXPECT_EQ(read->value_or(""), c.printf_format);
        }
    }
}

// A lock is never taken for a missing entry: a prompt that cannot be shown is dismissed, after which
// libsecret's lookup answers "no item".
TEST(SecretStoreLocked, ALockedEntryReadsAsLockedNeverAsMissing) {
    if (mode() != "locked") GTEST_SKIP() << "run through run-secret-tests";
    auto s = store();
    EXPECT_EQ(kind_of(s.read(Unlock::MayPrompt)), "locked");
    EXPECT_EQ(kind_of(s.read(Unlock::NoPrompt)), "locked");
    EXPECT_EQ(kind_of(s.write("{}")), "locked");
}

// A person who answers the unlock prompt is waited for, however long they take (more than the two
// seconds after which the call used to be cancelled, which closed the prompt); one who dismisses it
// leaves the entry locked, not missing.
TEST(SecretStorePrompt, APromptIsWaitedForAndADismissedOneMeansLocked) {
    if (mode() != "prompt") GTEST_SKIP() << "run through run-secret-tests";
    auto s = store();

    answer_prompt_after(3s, "pw");
    auto started = std::chrono::steady_clock::now();
    const auto read = s.read(Unlock::MayPrompt);
    EXPECT_GT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->value_or(""), R"({"A":"b"})");

    lock_keyring();
    answer_prompt_after(3s, "pw");
    started = std::chrono::steady_clock::now();
    const auto written = s.write(R"({"C":"d"})");
    EXPECT_GT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(run(kLookup), R"({"C":"d"})");

    lock_keyring();
    EXPECT_EQ(kind_of(s.read(Unlock::NoPrompt)), "locked");
    answer_prompt_after(1s, "--dismiss");
    EXPECT_EQ(kind_of(s.read(Unlock::MayPrompt)), "locked");
    answer_prompt_after(1s, "--dismiss");
    EXPECT_EQ(kind_of(s.write("{}")), "locked");
}

TEST(SecretStoreOnDemand, AKeyringWithoutAnyCollectionHasNoEntry) {
    if (mode() != "on_demand") GTEST_SKIP() << "run through run-secret-tests";
    auto s = store();
    EXPECT_EQ(kind_of(s.read(Unlock::MayPrompt)), "none");
    EXPECT_FALSE(s.write("{}"));
}

TEST(SecretStoreUnavailable, NoServiceIsNoKeyring) {
    const std::string m = mode();
    if (m != "no_service" && m != "missing") GTEST_SKIP() << "run through run-secret-tests";
    auto s = store();
    EXPECT_EQ(kind_of(s.read(Unlock::MayPrompt)), "unavailable");
    EXPECT_EQ(kind_of(s.write("{}")), "unavailable");
}

}  // namespace
