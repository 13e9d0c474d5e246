#include "platform/bluetooth.h"

#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp_lib.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace {

// The connection to the local SDP server; open from the first announcement until the program exits.
sdp_session_t* sdp_server = nullptr;

// The library writes to the SDP server's socket without MSG_NOSIGNAL; a server that has gone away
// must fail the registration, not end the program. SIGPIPE from a socket write goes to the writing
// thread, so holding it back on this thread and draining it afterwards is enough.
int register_without_sigpipe(sdp_session_t* session, sdp_record_t* record)
{
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    bool pending_before = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);

    int result = sdp_record_register(session, record, 0);
    int error = errno;

    sigpending(&pending);
    if (!pending_before && sigismember(&pending, SIGPIPE) == 1) {
        timespec no_wait{};
        sigtimedwait(&pipe_only, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return result;
}

}  // namespace

int open_rfcomm_socket()
{
    return socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM);
}

int bind_rfcomm_any_channel(int socket)
{
    sockaddr_rc address{};
    address.rc_family = AF_BLUETOOTH;
    address.rc_bdaddr = bdaddr_t{};  // any local adapter
    address.rc_channel = 0;
    return bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 1 : 0;
}

int rfcomm_local_channel(int socket, int* channel)
{
    sockaddr_rc address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    *channel = address.rc_channel;
    return 1;
}

sdp_record_t* make_serial_port_record(int channel, const char* name, const char* comment)
{
    sdp_record_t* record = sdp_record_alloc();
    if (!record)
        return nullptr;

    uuid_t browse_uuid, class_uuid, l2cap_uuid, rfcomm_uuid;
    sdp_uuid16_create(&browse_uuid, PUBLIC_BROWSE_GROUP);
    // The short form of 00001101-0000-1000-8000-00805F9B34FB, as SDP clients search for it.
    sdp_uuid16_create(&class_uuid, SERIAL_PORT_SVCLASS_ID);
    sdp_uuid16_create(&l2cap_uuid, L2CAP_UUID);
    sdp_uuid16_create(&rfcomm_uuid, RFCOMM_UUID);
    uint8_t channel_byte = static_cast<uint8_t>(channel);
    sdp_data_t* channel_data = sdp_data_alloc(SDP_UINT8, &channel_byte);

    sdp_list_t* browse = sdp_list_append(nullptr, &browse_uuid);
    sdp_list_t* classes = sdp_list_append(nullptr, &class_uuid);
    sdp_list_t* l2cap = sdp_list_append(nullptr, &l2cap_uuid);
    sdp_list_t* rfcomm = sdp_list_append(nullptr, &rfcomm_uuid);
    bool channel_added = rfcomm && channel_data && sdp_list_append(rfcomm, channel_data);
    sdp_list_t* protocols = sdp_list_append(nullptr, l2cap);
    bool rfcomm_added = protocols && sdp_list_append(protocols, rfcomm);
    sdp_list_t* access = sdp_list_append(nullptr, protocols);

    // The setters copy what the lists hold, so the lists are freed whatever happened.
    bool made = browse && classes && l2cap && channel_added && rfcomm_added && access &&
                sdp_set_browse_groups(record, browse) == 0 && sdp_set_service_classes(record, classes) == 0 &&
                sdp_set_access_protos(record, access) == 0;
    if (made) {
        sdp_set_info_attr(record, name, nullptr, comment);
        made = sdp_data_get(record, SDP_ATTR_SVCNAME_PRIMARY) && sdp_data_get(record, SDP_ATTR_SVCDESC_PRIMARY);
    }

    sdp_list_free(access, nullptr);
    sdp_list_free(protocols, nullptr);
    sdp_list_free(rfcomm, nullptr);
    sdp_list_free(l2cap, nullptr);
    sdp_list_free(classes, nullptr);
    sdp_list_free(browse, nullptr);
    if (channel_data)
        sdp_data_free(channel_data);
    if (!made) {
        sdp_record_free(record);
        errno = ENOMEM;
        return nullptr;
    }
    return record;
}

int announce_serial_port_service(int channel, const char* name, const char* comment)
{
    if (!sdp_server) {
        bdaddr_t any{};
        bdaddr_t local = {{0, 0, 0, 0xff, 0xff, 0xff}};
        sdp_server = sdp_connect(&any, &local, SDP_RETRY_IF_BUSY);
        if (!sdp_server)
            return 0;
    }
    sdp_record_t* record = make_serial_port_record(channel, name, comment);
    if (!record)
        return 0;
    int result = register_without_sigpipe(sdp_server, record);
    int error = errno;
    // The server keeps its own copy of a registered record.
    sdp_record_free(record);
    if (result != 0) {
        sdp_close(sdp_server);
        sdp_server = nullptr;
        errno = error;
        return 0;
    }
    return 1;
}
