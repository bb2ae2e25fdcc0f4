// The credential store on the freedesktop Secret Service (libsecret): one item with the attributes
// service and user, the text as its secret, a label naming the program. It is the item that
// `secret-tool lookup service <service> user <user>` finds, and an item stored with `secret-tool store`
// under those attributes is read.
//
// Calls block until the keyring answers, however long an unlock prompt waits for its person: a
// deadline would cancel the call, and cancelling closes the prompt before anyone can answer it. Only
// the keyring leaving the session bus (its daemon ending or being replaced) ends a call early, with
// Gone: its prompt went with it. Call from one thread that may wait (the saved links' keeper), never
// from the main thread nor from inside any running GLib main loop, which the call would hold up.
//
// A locked item is never taken for a missing one: when the unlock prompt is dismissed or cannot be
// shown, libsecret's lookup would answer "no item", so the read looks at the lock itself and says
// Locked; so does a prompt that ends without any answer. Uses GLib/GIO but no toolkit.
#pragma once

#include <string>

#include "shell/credential_store.h"

namespace zu::shell {

class SecretCredentialStore final : public CredentialStore {
  public:
    SecretCredentialStore(std::string service, std::string user, std::string label);

    tl::expected<std::optional<std::string>, CredentialError> read(Unlock unlock) override;
    tl::expected<void, CredentialError> write(const std::string& text) override;

  private:
    std::string service_;
    std::string user_;
    std::string label_;
};

}  // namespace zu::shell
