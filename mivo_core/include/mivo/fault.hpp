// The process-wide road for unexpected faults (the C++ side of a panic):
// an exception that escapes a thread body, or a condition a module cannot
// recover from, is written to standard error and handed to one hook that
// the command layer installs to tell the interface. The faulting body ends;
// the process goes on.
#pragma once

#include <functional>
#include <source_location>
#include <string>

namespace mivo {

struct FaultReport {
  std::string message;  // the fault's text, "Unknown panic" when it has none
  std::string where;    // source location, "file:line:column"
};

using FaultHook = std::function<void(const FaultReport&)>;

// Installs the hook, replacing any earlier one; an empty function removes
// it. Thread-safe; a report already running keeps the hook it started with.
void set_fault_hook(FaultHook hook);

// "file:line:column" of `loc` (the caller's location by default).
std::string fault_site(std::source_location loc = std::source_location::current());

// Writes "[mivo] PANIC: {message} at {where}\n" to standard error in one
// write, then calls the hook, if any. An empty message becomes
// "Unknown panic". An exception thrown by the hook is swallowed.
void report_unexpected_fault(std::string message, std::string where);

// Runs `fn`; an exception escaping it is reported with report_unexpected_fault
// (std::exception: its what(), anything else: "Unknown panic") at `where`.
// Returns true when `fn` returned normally.
bool run_guarded(std::string where, const std::function<void()>& fn);
bool run_guarded(const std::function<void()>& fn, std::source_location loc = std::source_location::current());

// Starts `fn` on a new detached std::thread, guarded by run_guarded, so an
// exception ends that body only. A thread that cannot be started is itself
// reported as a fault.
void spawn_detached(std::string where, std::function<void()> fn);
void spawn_detached(std::function<void()> fn, std::source_location loc = std::source_location::current());

}  // namespace mivo
