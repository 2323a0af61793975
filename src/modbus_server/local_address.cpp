/*
 * Walks the interface list once. It stops at the first usable address that is not link-local, and
 * keeps the first link-local one as a fallback.
 */
#include "modbus_server/local_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace zelvorn {

std::optional<std::string> local_ipv4_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found, link_local;
    for (auto* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        auto addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        auto host = ntohl(addr.s_addr);
        // A 127/8 address is skipped even on an interface that is not flagged as loopback.
        if ((host >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &addr, text, sizeof text)) continue;
        if ((host >> 16) == 0xA9FE) {
            if (!link_local) link_local = text;
        } else {
            found = text;
        }
    }
    // Reached after every successful getifaddrs; when that call fails there is no list to free.
    freeifaddrs(list);
    return found ? found : link_local;
}

}  // namespace zelvorn
