// Where a partial file keeps the validator of the response it came from.
#include <fstream>

#include "mivo/credential_headers.hpp"
#include "mivo/direct_download.hpp"
#include "mivo/files.hpp"
#include "mivo/platform.hpp"

namespace mivo {

namespace fs = std::filesystem;

fs::path resume_validator_sidecar(const fs::path& file) {
  fs::path sidecar = file;
  sidecar += ".mivo-validator";
  return sidecar;
}

std::optional<std::string> read_resume_validator(const fs::path& file) {
  auto value = get_xattr(file, kResumeValidatorAttribute);
  if (!value || value->empty()) value = read_file(resume_validator_sidecar(file));
  // One that cannot be sent as If-Range (kept by an earlier version) counts
  // as none, so the resume goes on as for a server without validators.
  if (!value || value->empty() || !is_valid_header_value(*value)) return std::nullopt;
  return value;
}

void write_resume_validator(const fs::path& file, std::string_view validator) {
  std::error_code ec;
  if (set_xattr(file, kResumeValidatorAttribute, validator)) {
    fs::remove(resume_validator_sidecar(file), ec);
    return;
  }
  // A file system without extended attributes: a small file beside it.
  std::ofstream out(resume_validator_sidecar(file), std::ios::binary | std::ios::trunc);
  out.write(validator.data(), static_cast<std::streamsize>(validator.size()));
}

void clear_resume_validator(const fs::path& file) {
  (void)remove_xattr(file, kResumeValidatorAttribute);
  std::error_code ec;
  fs::remove(resume_validator_sidecar(file), ec);
}

}  // namespace mivo
