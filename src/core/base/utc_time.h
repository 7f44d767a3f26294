#pragma once
// Times as the program stores and shows them: seconds since 1970, UTC.
#include <cstdint>
#include <string>
#include <string_view>

std::int64_t now_seconds();
// "2027-01-15T05:30:00Z" and "2027-01-15" for a time in seconds since 1970, UTC.
std::string utc_time_text(std::int64_t seconds);
std::string utc_date_text(std::int64_t seconds);
// The time in `text`, written exactly as utc_time_text writes it; false for anything else.
bool parse_utc_time_text(std::string_view text, std::int64_t& out);
// The time in an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"); false for anything else.
bool parse_http_date(std::string_view text, std::int64_t& out);
