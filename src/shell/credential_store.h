// The credential store: one entry, named by a service and a user, holding one text. The program reads
// it and writes it whole; it never deletes it. Backends: MemoryCredentialStore (tests) and
// SecretCredentialStore (the freedesktop Secret Service through libsecret, secret_credential_store.h).
//
// Threads: any thread may call; a backend serialises what it must.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace zu::shell {

inline constexpr const char* kCredentialService = "com.kestravo.zorbets.uploader";
inline constexpr const char* kCredentialUser = "upload-links";

struct CredentialError {
    std::string message;
};

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // The stored text; nothing when there is no entry.
    virtual tl::expected<std::optional<std::string>, CredentialError> read() = 0;
    // Replaces the entry's text whole, creating the entry when needed.
    virtual tl::expected<void, CredentialError> write(const std::string& text) = 0;
};

// An in-memory entry for tests, with switches that make reading or writing fail.
class MemoryCredentialStore final : public CredentialStore {
  public:
    tl::expected<std::optional<std::string>, CredentialError> read() override;
    tl::expected<void, CredentialError> write(const std::string& text) override;

    void set(std::optional<std::string> text);
    std::optional<std::string> get() const;
    void fail_reads(bool fail);
    void fail_writes(bool fail);
    int writes() const;

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;  // guarded by mutex_
    bool fail_reads_ = false;          // guarded by mutex_
    bool fail_writes_ = false;         // guarded by mutex_
    int writes_ = 0;                   // guarded by mutex_
};

}  // namespace zu::shell
