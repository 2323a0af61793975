#pragma once

#include <optional>
#include <string>

namespace zelvorn {

// The IPv4 address under which other machines on the local network reach
// this one: the first interface that is up and not the loopback, preferring
// any other address to a link-local (169.254/16) one. Empty when there is none.
std::optional<std::string> local_ipv4_address();

}  // namespace zelvorn
