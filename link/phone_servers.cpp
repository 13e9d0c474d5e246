#include "link/phone_servers.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "link/link_sockets.h"
#include "platform/bluetooth.h"
#include "platform/message_box.h"
#include "platform/sleep.h"
#include "platform/system_error.h"

namespace {

constexpr int ACCEPT_POLL_MS = 50;
constexpr const char* SERVICE_NAME = "Quillvex";
constexpr const char* SERVICE_COMMENT = "Android webcam";

// Reports the failed step with the system's text for it (or the text given), then closes the
// listening socket.
int fail_set_up(std::atomic<int>& field, const std::atomic<uint8_t>& wanted, const char* caption,
                const char* text = nullptr)
{
    report(wanted, text && text[0] ? text : system_error_text(), caption);
    int listening = field.exchange(-1);
    if (listening != -1)
        close(listening);
    return 0;
}

// The flag of the registration under way on this thread, for the registration's plain callback.
thread_local const std::atomic<uint8_t>* registration_wanted = nullptr;

int session_wanted()
{
    return registration_wanted && registration_wanted->load() ? 1 : 0;
}

int accept_real_connection(int listening)
{
    return accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
}

int set_real_non_blocking(int socket, int non_blocking)
{
    return ioctl(socket, FIONBIO, &non_blocking) == 0 ? 1 : 0;
}

const ServerSocketCalls real_calls{accept_real_connection, set_real_non_blocking};
std::atomic<const ServerSocketCalls*> server_calls{&real_calls};

int set_non_blocking(int socket, int non_blocking)
{
    return server_calls.load()->set_non_blocking(socket, non_blocking);
}

// No phone has connected yet. Besides the would-block answer, Linux hands pending errors of a
// connection that died in the queue to accept, and a signal may interrupt it: neither is a failure
// of the listening socket, so the poll goes on.
bool no_phone_yet(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO;
}

int accept_phone(std::atomic<int>& field, const std::atomic<uint8_t>& wanted)
{
    if (!wanted.load())
        return -1;
    int listening = field.load();
    for (;;) {
        int phone = server_calls.load()->accept_connection(listening);
        if (phone != -1) {
            set_non_blocking(phone, 0);  // a failure leaves a socket that still works; not reported
            return phone;
        }
        if (!no_phone_yet(errno)) {
            report(wanted, system_error_text(), "Accept Failed");
            return -1;
        }
        sleep_ms(ACCEPT_POLL_MS);
        if (!wanted.load())
            return -1;
    }
}

}  // namespace

void set_server_socket_calls(const ServerSocketCalls* calls)
{
    server_calls.store(calls ? calls : &real_calls);
}

int open_tcp_server(LinkSockets* sockets, int port, const std::atomic<uint8_t>& wanted)
{
    int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    sockets->tcp_listen.store(listening);
    if (listening == -1)
        return fail_set_up(sockets->tcp_listen, wanted, "Could not create socket");

    // A restart binds the port again right after the previous session's connection was closed, which
    // may linger on it and would refuse the bind. A port that another socket listens on still refuses it.
    int reuse = 1;
    setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    if (bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail_set_up(sockets->tcp_listen, wanted, "Could not bind to socket");
    if (listen(listening, SOMAXCONN) != 0)
        return fail_set_up(sockets->tcp_listen, wanted, "Could not listen on socket");
    if (!set_non_blocking(listening, 1))
        return fail_set_up(sockets->tcp_listen, wanted, "ioCtlSocket failed");
    return 1;
}

int open_bluetooth_server(LinkSockets* sockets, const std::atomic<uint8_t>& wanted)
{
    int listening = open_rfcomm_socket();
    sockets->bt_listen.store(listening);
    if (listening == -1)
        return fail_set_up(sockets->bt_listen, wanted, "Could not create bluetooth socket");
    if (!bind_rfcomm_any_channel(listening))
        return fail_set_up(sockets->bt_listen, wanted, "Could not bind to bluetooth socket");
    // RFCOMM chooses the free channel of a socket bound to channel 0 when it starts listening, so the
    // channel is read back and announced after listen.
    if (listen(listening, SOMAXCONN) != 0)
        return fail_set_up(sockets->bt_listen, wanted, "Could not listen on bluetooth socket");
    int channel = 0;
    if (!rfcomm_local_channel(listening, &channel))
        return fail_set_up(sockets->bt_listen, wanted, "Could not access bluetooth socket");
    // A Stop during the registration gives it up. A wait entered after Stop still registers, as the
    // set-up does whenever it runs, within the bound of the registration.
    int (*keep_waiting)() = wanted.load() ? session_wanted : nullptr;
    char reason[SYSTEM_ERROR_BUFFER_CHARS];
    registration_wanted = &wanted;
    int announced = announce_serial_port_service(channel, SERVICE_NAME, SERVICE_COMMENT, keep_waiting, reason,
                                                 sizeof reason);
    int switched = announced ? set_non_blocking(listening, 1) : 0;
    // bluetoothd refuses our UUID while a registration of it stands, and the next set-up makes a new
    // socket, on a channel that may differ: a set-up that fails after its announcement withdraws it.
    // Given up at once after Stop: the bus connection then closes, which withdraws it as well.
    if (announced && !switched)
        withdraw_serial_port_service(session_wanted);
    registration_wanted = nullptr;
    if (!announced)
        return fail_set_up(sockets->bt_listen, wanted, "Could not set service on bluetooth socket", reason);
    if (!switched)
        return fail_set_up(sockets->bt_listen, wanted, "ioCtlSocket failed");
    return 1;
}

int accept_tcp_phone(int port, const std::atomic<uint8_t>& wanted)
{
    // An open listening socket serves this wait as it is, whatever port it was opened on.
    if (link_sockets->tcp_listen.load() == -1 && !open_tcp_server(link_sockets, port, wanted))
        return -1;
    return accept_phone(link_sockets->tcp_listen, wanted);
}

int accept_bluetooth_phone(const std::atomic<uint8_t>& wanted)
{
    if (link_sockets->bt_listen.load() == -1 && !open_bluetooth_server(link_sockets, wanted))
        return -1;
    return accept_phone(link_sockets->bt_listen, wanted);
}
