/*
 * Assembles the application context from the embedded assets, the fixed permissions plus extra
 * grants, the configuration and the icon. The threaded variant passes a job to a helper thread,
 * joins it and moves the result out, ending the process if no context came back.
 */
#include "context.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "config.hpp"
#include "permissions.hpp"

// Written by mivo_embed_assets at build time.
extern const mivo_shell::EmbeddedAssets mivo_ui_assets;
extern const unsigned char* const mivo_tray_icon_png;
extern const std::size_t mivo_tray_icon_png_size;

namespace mivo_app {
namespace {

// Lives on the caller's stack and is shared with the thread without a lock; the join keeps it
// alive and orders the accesses.
struct ContextJob {
  const std::vector<std::string>* extra_grants;
  std::optional<mivo_shell::Context> context;
  bool faulted = false;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = generated_context(*job->extra_grants);
  } catch (...) {
    // An exception leaving a thread's start function would terminate the process, so it is turned
    // into a flag that the caller reads after the join.
    job->faulted = true;
  }
  return nullptr;
}

}  // namespace

mivo_shell::Context generated_context(const std::vector<std::string>& extra_grants) {
  auto assets = mivo_shell::AssetTable::from(mivo_ui_assets);
  if (!assets) throw std::runtime_error(assets.error());
  mivo_shell::PermissionSet permissions = permission_set();
  for (const auto& command : extra_grants) permissions.grant(command, "main");
  return mivo_shell::Context{
      .config = application_config(),
      .assets = std::move(*assets),
      .permissions = std::move(permissions),
      .window_icon_png = std::string(reinterpret_cast<const char*>(mivo_tray_icon_png), mivo_tray_icon_png_size),
  };
}

mivo_shell::Context build_context_on_thread(const std::vector<std::string>& extra_grants) {
  ContextJob job{&extra_grants, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, &build_context, &job);
  pthread_attr_destroy(&attr);
  // pthread_create() returns its error number rather than setting errno.
  if (err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n", std::strerror(err), err);
    std::fflush(stderr);
    // _exit() skips the normal exit handlers and does not flush stdio, hence the explicit flush
    // before it.
    _exit(101);
  }
  // Thread names are limited to 15 characters.
  pthread_setname_np(thread, "generated desk");
  pthread_join(thread, nullptr);
  if (job.faulted || !job.context) {
    std::fputs("the generated desktop `Context` panicked during creation\n", stderr);
    std::fflush(stderr);
    _exit(101);
  }
  return std::move(*job.context);
}

}  // namespace mivo_app
