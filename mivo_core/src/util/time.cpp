/*
 * Reads the system clock as Unix seconds or milliseconds and formats time points as RFC 3339 text
 * in UTC.
 */
#include "mivo/time.hpp"

#include <fmt/format.h>

namespace mivo {

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(when.time_since_epoch());
  // floor, unlike duration_cast, rounds down for times before 1970 too, keeping the time of day
  // non-negative: -1 s becomes the previous day at 23:59:59.
  auto day = floor<days>(ns);
  year_month_day ymd{sys_days{day}};
  hh_mm_ss<nanoseconds> tod{ns - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (const auto frac = tod.subseconds().count(); frac != 0) {
    out += fmt::format(".{:09}", frac);
    // Half a second goes from ".500000000" to ".5"; the non-zero check above guarantees a digit
    // that stops the trimming.
    out.erase(out.find_last_not_of('0') + 1);  // the fraction's trailing zeros
  }
  out += 'Z';
  return out;
}

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace mivo
