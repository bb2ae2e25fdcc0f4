// The credential store on a real Secret Service. run-secret-tests starts each mode in a private D-Bus
// session (see there): an unlocked keyring; a locked one whose prompt cannot be shown; a locked one on a
// display whose prompt a person answers; the same, with its daemon ended or replaced in the middle of a
// call; a service of the test's own whose prompt ends without an answer; one started on demand; a bus
// without any; no bus at all.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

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
        case Kind::Gone:
            return "gone";
    }
    return "?";
}

// What a read gives: the stored text, "<none>" when there is no entry, or the failure's kind.
std::string text_or_kind(const tl::expected<std::optional<std::string>, CredentialError>& read) {
    if (!read) return kind_of(read);
    return read->value_or("<none>");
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

// Waits up to a minute for the keyring's unlock prompt on the display. Asked again and again rather
// than waited on by xdotool itself, which fails when a window vanishes while it looks.
bool prompt_shown() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (run("xdotool search --onlyvisible --class gcr-prompter 2>/dev/null").empty()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// The daemon that owns the Secret Service's name on the session bus.
std::string keyring_pid() {
    const std::string reply =
        run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
            "org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null");
    const auto digits = reply.find_last_of("0123456789");
    if (digits == std::string::npos) return "";
    const auto start = reply.find_last_not_of("0123456789", digits);
    return reply.substr(start + 1, digits - start);
}

// A new daemon, unlocked with the session's password; with `replace`, it takes the name over from the
// running one, which then ends.
void start_keyring(bool replace) {
    run(std::string("printf pw | gnome-keyring-daemon ") + (replace ? "--replace " : "") +
        "--unlock --components=secrets >/dev/null 2>&1");
}

enum class Restart { Kill, Replace };

// As after a crash (the daemon killed, a new one started) or a session that starts a new keyring over
// the old one.
void restart_keyring(Restart how) {
    if (how == Restart::Replace) return start_keyring(true);
    const std::string pid = keyring_pid();
    ASSERT_FALSE(pid.empty()) << "no keyring daemon on the bus";
    ASSERT_EQ(std::system(("kill -9 " + pid).c_str()), 0);
}

// Runs a call on a thread of its own, as the keeper does, so that the test can act while it waits.
template <typename Call>
auto in_background(Call call) {
    using Result = decltype(call());
    auto done = std::make_shared<std::promise<Result>>();
    auto result = done->get_future();
    // Detached: a call that never ends must fail the test, not hang it.
    std::thread([done, call] { done->set_value(call()); }).detach();
    return result;
}

// A keyring that leaves the bus in the middle of a call ends the call (the prompt went with it), and the
// next call reaches the keyring that took its place: nothing of the old one is kept between calls.
TEST(SecretStoreRestart, ACallEndsWhenItsKeyringLeavesAndTheNextReachesTheNewOne) {
    if (mode() != "restart") GTEST_SKIP() << "run through run-secret-tests";
    struct Case {
        const char* name;
        bool prompt_up;  // the call waits on the unlock prompt when the daemon goes
        Restart how;
        bool write;
    };
    const Case cases[] = {
        {"killed while its prompt is up, during a read", true, Restart::Kill, false},
        {"replaced while its prompt is up, during a write", true, Restart::Replace, true},
        {"killed and started again between two reads", false, Restart::Kill, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_keyring(true);
        run(kStore, R"({"A":"b"})");
        if (c.prompt_up) {
            lock_keyring();
            auto call = c.write ? in_background([] { return kind_of(store().write(R"({"C":"d"})")); })
                                : in_background([] { return kind_of(store().read(Unlock::MayPrompt)); });
            ASSERT_TRUE(prompt_shown()) << "no unlock prompt";
            restart_keyring(c.how);
            ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << "the call outlived its keyring";
            EXPECT_EQ(call.get(), "gone");
        } else {
            EXPECT_EQ(text_or_kind(store().read(Unlock::NoPrompt)), R"({"A":"b"})");
            restart_keyring(c.how);
        }
        if (c.how == Restart::Kill) start_keyring(false);

        auto s = store();
        EXPECT_EQ(text_or_kind(s.read(Unlock::NoPrompt)), R"({"A":"b"})");
        ASSERT_EQ(kind_of(s.write(R"({"E":"f"})")), "none");
        EXPECT_EQ(run(kLookup), R"({"E":"f"})");
    }
}

// libsecret's own prompt handler takes a prompt that ended without an answer (dismissed on some
// services, or its daemon gone) for a failure without an error, which GLib refuses, and the call never
// ends. Here it ends, and the item behind the lock reads as locked.
TEST(SecretStoreNoAnswer, APromptThatEndsWithoutAnAnswerLeavesTheEntryLocked) {
    if (mode() != "no_answer") GTEST_SKIP() << "run through run-secret-tests";
    auto read = in_background([] { return kind_of(store().read(Unlock::MayPrompt)); });
    ASSERT_EQ(read.wait_for(60s), std::future_status::ready) << "the call outlived its prompt";
    EXPECT_EQ(read.get(), "locked");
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
