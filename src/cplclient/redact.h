// Control-plane URLs as they may be shown in logs.
#pragma once

#include <string>
#include <string_view>

namespace compute::cplclient {

// url with the password of its user information replaced by "xxxxx"
// ("https://agent:xxxxx@cpl.example/"); any other URL comes back unchanged.
std::string RedactedURL(std::string_view url);

}  // namespace compute::cplclient
