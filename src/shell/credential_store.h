// The credential store: one entry, named by a service and a user, holding one text. The program reads
// it and writes it whole; it never deletes it. Backends: MemoryCredentialStore (tests) and
// SecretCredentialStore (the freedesktop Secret Service through libsecret, secret_credential_store.h).
//
// A call may wait as long as a person takes to answer the keyring's unlock prompt: no deadline cancels
// it; it ends early only when the keyring itself goes away. So never call from the main thread; the
// saved links' keeper (lib/saved_links.h) is the one caller.
//
// Failures say what kind they are, because the callers' answers differ: a keyring that is locked may
// be unlocked later, one that is not there at all will not be, and an entry that holds something other
// than a text of the allowed size will not read better next time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "common/guarded.h"

namespace zu::shell {

inline constexpr const char* kCredentialService = "com.kestravo.zorbets.uploader";
inline constexpr const char* kCredentialUser = "upload-links";

// The longest stored text, in UTF-16 code units (2,560 bytes, the limit of the platform stores), and
// in UTF-8 bytes the most such a text can take (three bytes for one unit). A stored value longer than
// that is refused before anything looks at its content.
inline constexpr std::size_t kMaxCredentialUtf16Units = 1280;
inline constexpr std::size_t kMaxCredentialBytes = 3 * kMaxCredentialUtf16Units;

struct CredentialError {
    enum class Kind {
        Unavailable,  // no keyring to talk to (no Secret Service on the bus, no bus)
        Locked,       // the entry is behind a lock that was not opened (prompt dismissed or not shown)
        Failed,       // the keyring answered with an error, or the call broke off
        Unusable,     // the entry is there but is not a text within the size limit
        Gone,         // the keyring left in the middle of the call (a restart, a crash): nothing is
                      // known of what it did, and the one that takes its place may answer
    };
    Kind kind = Kind::Failed;
    std::string message;  // for the log; never holds the stored text
};

// Whether a read may ask the person to unlock the keyring (a write always may: it is asked for by
// something the person just did).
enum class Unlock { MayPrompt, NoPrompt };

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // The stored text; nothing when there is no entry.
    virtual tl::expected<std::optional<std::string>, CredentialError> read(Unlock unlock) = 0;
    // Replaces the entry's text whole, creating the entry when needed.
    virtual tl::expected<void, CredentialError> write(const std::string& text) = 0;
};

// An in-memory entry for tests, with switches that make reading or writing fail.
class MemoryCredentialStore final : public CredentialStore {
  public:
    tl::expected<std::optional<std::string>, CredentialError> read(Unlock unlock) override;
    tl::expected<void, CredentialError> write(const std::string& text) override;

    void set(std::optional<std::string> text);
    std::optional<std::string> get() const;
    // Nothing: calls succeed again.
    void fail_reads(std::optional<CredentialError::Kind> kind);
    void fail_writes(std::optional<CredentialError::Kind> kind);
    int reads() const;
    int prompting_reads() const;  // reads that were allowed to prompt
    int writes() const;           // writes that stored their text

  private:
    struct State {
        std::optional<std::string> text;
        std::optional<CredentialError::Kind> fail_reads;
        std::optional<CredentialError::Kind> fail_writes;
        int reads = 0;
        int prompting_reads = 0;  // reads that were allowed to prompt
        int writes = 0;           // writes that stored their text
    };
    Guarded<State> state_;
};

}  // namespace zu::shell
