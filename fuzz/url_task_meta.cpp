// The task meta and headers readers on stored task texts (written by the
// interface, the browser bridge or an earlier version). Whatever is read
// is written and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "mivo/url_runner.hpp"
#include "mivo/url_task_meta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const mivo::UrlTaskMeta meta = mivo::read_url_task_meta(text);
  FUZZ_CHECK(mivo::read_url_task_meta(mivo::write_url_task_meta(meta)) == meta);
  const mivo::HttpHeaders headers = mivo::task_headers_from_json(text);
  FUZZ_CHECK(mivo::task_headers_from_json(mivo::task_headers_json(headers)) == headers);
  return 0;
}
