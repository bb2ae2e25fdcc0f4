// The credential store on the freedesktop Secret Service (libsecret): one item with the attributes
// service and user, the text as its secret, a label naming the program. It is the item that
// `secret-tool lookup service <service> user <user>` finds, and an item stored with `secret-tool store`
// under those attributes is read.
//
// Every call gives up after the time-out: a keyring that is started on demand but locked would make
// libsecret wait forever for a prompt that never comes. The call runs on a thread of its own, so the
// caller (the main thread, after "disconnect") is released at the time-out even when libsecret does
// not honour the cancellation. Uses GLib/GIO but no toolkit.
#pragma once

#include <chrono>
#include <string>

#include "shell/credential_store.h"

namespace zu::shell {

class SecretCredentialStore final : public CredentialStore {
  public:
    SecretCredentialStore(std::string service, std::string user, std::string label,
                          std::chrono::milliseconds timeout = std::chrono::seconds(2));

    tl::expected<std::optional<std::string>, CredentialError> read() override;
    tl::expected<void, CredentialError> write(const std::string& text) override;

  private:
    std::string service_;
    std::string user_;
    std::string label_;
    std::chrono::milliseconds timeout_;
};

}  // namespace zu::shell
