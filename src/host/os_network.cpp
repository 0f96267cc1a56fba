// The network interface list through getifaddrs: only IPv4 addresses count,
// as in the interface table the system reads.
#include "host/os_network.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

NetworkInterfacesState os_network_interfaces_state() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return NETWORK_UNKNOWN;
    NetworkInterfacesState state = NETWORK_LOOPBACK_ONLY;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if (!(a->ifa_flags & IFF_LOOPBACK)) state = NETWORK_CONNECTED;
    }
    freeifaddrs(list);
    return state;
}
