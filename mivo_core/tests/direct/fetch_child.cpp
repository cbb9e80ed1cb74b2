// fetch_child URL OUTFILE BYTES_PER_SECOND
//
// One download through download_to_file_cancellable at a job limit of
// BYTES_PER_SECOND, as a process of its own, so that a test can kill it in
// the middle of the transfer. Exits 0 when the download is done, 1 otherwise.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <variant>

#include "mivo/direct_download.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  mivo::DirectDownload request;
  request.url = argv[1];
  request.output = argv[2];
  request.task_id = "child";
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  request.job_limiter = mivo::make_rate_limiter(std::strtoull(argv[3], nullptr, 10));
  const auto outcome = mivo::download_to_file_cancellable(request);
  return std::holds_alternative<mivo::download::Done>(outcome) ? 0 : 1;
}
