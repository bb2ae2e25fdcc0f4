// The program's entry: builds the application context on a thread with an 8 MiB stack, then runs the
// desktop shell with the program's services and handlers until the tray's "Quit".
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "config/app_config.h"
#include "embed/asset_table.h"
#include "lib/program.h"
#include "shell/credential_store.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/secret_credential_store.h"

namespace {

constexpr int kStartFailure = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<zu::shell::Context> context;
};

void* build_context(void* arg) {
    static_cast<ContextJob*>(arg)->context = zu::config::make_context(zu::assets::get);
    return nullptr;
}

// Builds the context on its own thread with an 8 MiB stack and waits for it.
std::optional<zu::shell::Context> context_on_big_stack() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    if (!job.context) std::fprintf(stderr, "the generated application context failed during creation\n");
    return job.context;
}

}  // namespace

int main(int argc, char** argv) {
    zu::SetupOptions options;
    options.links_store = std::make_shared<zu::shell::SecretCredentialStore>(
        zu::shell::kCredentialService, zu::shell::kCredentialUser, "Zorbets Uploader upload links");

    auto context = context_on_big_stack();
    if (!context) return kStartFailure;

    auto status = zu::shell::gtk::run(zu::make_builder(std::move(options)), std::move(*context), argc, argv);
    if (!status) {
        std::fprintf(stderr, "Zorbets Uploader could not start: %s\n", status.error().message.c_str());
        return kStartFailure;
    }
    // Background tasks are never joined; end the process without running their destructors.
    std::fflush(nullptr);
    std::_Exit(*status);
}
