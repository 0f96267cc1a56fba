// What the operating system says about the machine's network interfaces.
#pragma once

enum NetworkInterfacesState {
    NETWORK_UNKNOWN = -1,       // the interface list cannot be read
    NETWORK_LOOPBACK_ONLY = 0,  // every IPv4 interface is a loopback interface
    NETWORK_CONNECTED = 1       // some IPv4 interface is not a loopback one
};

NetworkInterfacesState os_network_interfaces_state();
