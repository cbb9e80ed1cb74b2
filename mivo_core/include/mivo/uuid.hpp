// Random identifiers for tasks, requests and diagnostic packs.
#pragma once

#include <string>
#include <string_view>

namespace mivo {

// A random version-4 UUID, 36 characters: lower-case hexadecimal digits in
// groups of 8-4-4-4-12 joined by hyphens. Drawn from OpenSSL's CSPRNG.
std::string uuid_v4();

// True when `text` has the form uuid_v4() produces: 36 characters, hyphens
// at offsets 8, 13, 18 and 23, lower-case hexadecimal digits elsewhere.
// Version and variant digits are not checked.
bool is_uuid(std::string_view text);

}  // namespace mivo
