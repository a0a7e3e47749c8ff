// Percent-encoding for the parts of a URL that carry outside text (a
// device number in a query, a user name or password in an ICE URL's user
// information): everything but the unreserved characters of RFC 3986 is
// encoded, so no value can move where the URL splits.
#pragma once

#include <string>

std::string percent_encode(const std::string& value);
