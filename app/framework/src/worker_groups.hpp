// The process groups of this process's workers. The back end starts its
// long-running helpers (Python, yt-dlp and what they start) as leaders of
// process groups of their own, so they can be stopped as a whole; a child in
// this process's own group (a program opened for the user) is not a worker.
#pragma once

#include <sys/types.h>

#include <vector>

namespace mivo_shell {

// The children of `parent` that lead a process group of their own, read
// from /proc.
std::vector<pid_t> worker_groups_of(pid_t parent);

// Asks every worker group of this process to end (SIGTERM), so no download
// goes on writing after the application has quit. Does not wait.
void end_worker_groups();

}  // namespace mivo_shell
