#include "link/phone_servers.h"

// Placeholder until the servers are built: no phone ever connects.
int open_tcp_server(LinkSockets*, int)
{
    return 0;
}

int open_bluetooth_server(LinkSockets*)
{
    return 0;
}

int accept_tcp_phone(int)
{
    return -1;
}

int accept_bluetooth_phone()
{
    return -1;
}
