// The in-memory credential store for tests.
#include "shell/credential_store.h"

namespace zu::shell {

tl::expected<std::optional<std::string>, CredentialError> MemoryCredentialStore::read(Unlock unlock) {
    auto state = state_.lock();
    // Every read is counted, failed ones included, before the failure switch is looked at.
    ++state->reads;
    if (unlock == Unlock::MayPrompt) ++state->prompting_reads;
    // Once a failure kind is set, every read returns it until fail_reads is given nothing.
    if (state->fail_reads)
        return tl::unexpected(CredentialError{*state->fail_reads, "reading the credential failed"});
    return state->text;
}

tl::expected<void, CredentialError> MemoryCredentialStore::write(const std::string& text) {
    auto state = state_.lock();
    // A failing write leaves the stored text and the write count as they were.
    if (state->fail_writes)
        return tl::unexpected(CredentialError{*state->fail_writes, "writing the credential failed"});
    state->text = text;
    ++state->writes;
    return {};
}

// Sets the text directly, without counting a write or checking the failure switch.
void MemoryCredentialStore::set(std::optional<std::string> text) { state_.lock()->text = std::move(text); }

std::optional<std::string> MemoryCredentialStore::get() const { return state_.lock()->text; }

void MemoryCredentialStore::fail_reads(std::optional<CredentialError::Kind> kind) {
    state_.lock()->fail_reads = kind;
}

void MemoryCredentialStore::fail_writes(std::optional<CredentialError::Kind> kind) {
    state_.lock()->fail_writes = kind;
}

// Each counter is read under the same lock the calls update it under.
int MemoryCredentialStore::reads() const { return state_.lock()->reads; }

int MemoryCredentialStore::prompting_reads() const { return state_.lock()->prompting_reads; }

int MemoryCredentialStore::writes() const { return state_.lock()->writes; }

}  // namespace zu::shell
