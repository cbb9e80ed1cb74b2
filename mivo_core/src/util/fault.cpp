#include "mivo/fault.hpp"

#include <unistd.h>

#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "mivo/files.hpp"

namespace mivo {
namespace {

constexpr const char* kUnknownPanic = "Unknown panic";

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const FaultHook>& hook_slot() {
  static std::shared_ptr<const FaultHook> slot;
  return slot;
}

}  // namespace

void set_fault_hook(FaultHook hook) {
  std::shared_ptr<const FaultHook> next;
  if (hook) next = std::make_shared<const FaultHook>(std::move(hook));
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(next);
}

std::string fault_site(std::source_location loc) {
  return fmt::format("{}:{}:{}", loc.file_name(), loc.line(), loc.column());
}

void report_unexpected_fault(std::string message, std::string where) {
  if (message.empty()) message = kUnknownPanic;
  // Tests capture std::cerr/stderr through the FILE stream; flush it first
  // so this line lands after anything already buffered there.
  std::fflush(stderr);
  // One write for the whole line, so lines of faults on several threads do
  // not interleave.
  (void)write_fully(STDERR_FILENO, fmt::format("[mivo] PANIC: {} at {}\n", message, where));
  std::shared_ptr<const FaultHook> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (!hook) return;
  try {
    (*hook)(FaultReport{std::move(message), std::move(where)});
  } catch (...) {
    // The hook is the last stop; a fault inside it has nowhere to go.
  }
}

bool run_guarded(std::string where, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    report_unexpected_fault(e.what(), std::move(where));
  } catch (...) {
    report_unexpected_fault(kUnknownPanic, std::move(where));
  }
  return false;
}

bool run_guarded(const std::function<void()>& fn, std::source_location loc) { return run_guarded(fault_site(loc), fn); }

void spawn_detached(std::string where, std::function<void()> fn) {
  try {
    std::thread([where, fn = std::move(fn)]() mutable { run_guarded(std::move(where), fn); }).detach();
  } catch (const std::system_error& e) {
    report_unexpected_fault(fmt::format("spawn thread: {}", e.what()), where);
  }
}

void spawn_detached(std::function<void()> fn, std::source_location loc) {
  spawn_detached(fault_site(loc), std::move(fn));
}

}  // namespace mivo
