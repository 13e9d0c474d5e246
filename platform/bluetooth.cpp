/*
 * Forwards the three RFCOMM socket calls through an atomically replaceable table of function
 * pointers, which defaults to the BlueZ ones. It also builds the serial-port service record as XML
 * text. The record's numeric part is formatted in one snprintf. The name and comment are appended
 * afterwards with the XML-special characters escaped. Announce and withdraw hand that record and
 * the profile UUID to the bluez_profile functions.
 */
#include "platform/bluetooth.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>

#include "platform/bluez_profile.h"

namespace {

int open_real_socket()
{
    return socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM);
}

int bind_real_socket(int socket)
{
    sockaddr_rc address{};
    address.rc_family = AF_BLUETOOTH;
    // An all-zero address binds every local adapter; channel 0 leaves the choice of channel to the
    // kernel.
    address.rc_bdaddr = bdaddr_t{};  // any local adapter
    address.rc_channel = 0;
    return bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 1 : 0;
}

int real_local_channel(int socket, int* channel)
{
    sockaddr_rc address{};
    socklen_t length = sizeof address;
    // Read back after the kernel has chosen, this gives the channel to publish in the record.
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    *channel = address.rc_channel;
    return 1;
}

const RfcommCalls real_calls{open_real_socket, bind_real_socket, real_local_channel};
// Each forwarding function loads this once per call, so a replacement made by set_rfcomm_calls
// applies from the next call on.
std::atomic<const RfcommCalls*> rfcomm_calls{&real_calls};

// Escapes the four characters that matter inside a double-quoted attribute value; for example
// "A&B" becomes "A&amp;B".
void append_escaped(std::string* xml, const char* text)
{
    for (const char* at = text; *at; at++) {
        switch (*at) {
        case '&': *xml += "&amp;"; break;
        case '<': *xml += "&lt;"; break;
        case '>': *xml += "&gt;"; break;
        case '"': *xml += "&quot;"; break;
        default: *xml += *at;
        }
    }
}

}  // namespace

void set_rfcomm_calls(const RfcommCalls* calls)
{
    rfcomm_calls.store(calls ? calls : &real_calls);
}

int open_rfcomm_socket()
{
    return rfcomm_calls.load()->open_socket();
}

int bind_rfcomm_any_channel(int socket)
{
    return rfcomm_calls.load()->bind_any_channel(socket);
}

int rfcomm_local_channel(int socket, int* channel)
{
    return rfcomm_calls.load()->local_channel(socket, channel);
}

std::string serial_port_record_xml(int channel, const char* name, const char* comment)
{
    char numbers[512];
    // channel & 0xFF keeps the number to the single byte of the uint8 attribute; channel 3 is
    // written as 0x03.
    std::snprintf(numbers, sizeof numbers,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
                  "<record>\n"
                  "  <attribute id=\"0x0001\">\n"  // service classes
                  "    <sequence><uuid value=\"0x%04x\" /></sequence>\n"
                  "  </attribute>\n"
                  "  <attribute id=\"0x0004\">\n"  // protocol stack: L2CAP, then RFCOMM on the channel
                  "    <sequence>\n"
                  "      <sequence><uuid value=\"0x%04x\" /></sequence>\n"
                  "      <sequence><uuid value=\"0x%04x\" /><uint8 value=\"0x%02x\" /></sequence>\n"
                  "    </sequence>\n"
                  "  </attribute>\n"
                  "  <attribute id=\"0x0005\">\n"  // browse groups
                  "    <sequence><uuid value=\"0x%04x\" /></sequence>\n"
                  "  </attribute>\n",
                  SERIAL_PORT_CLASS, L2CAP_UUID, RFCOMM_UUID, channel & 0xFF, PUBLIC_BROWSE_GROUP);
    // The name and comment are appended outside the 512-byte buffer, so their length is not
    // limited by it.
    std::string xml = numbers;
    xml += "  <attribute id=\"0x0100\"><text value=\"";  // service name
    append_escaped(&xml, name);
    xml += "\" /></attribute>\n  <attribute id=\"0x0101\"><text value=\"";  // service description
    append_escaped(&xml, comment);
    xml += "\" /></attribute>\n</record>\n";
    return xml;
}

int announce_serial_port_service(int channel, const char* name, const char* comment, int (*keep_waiting)(),
                                 char* reason, int reason_chars)
{
    std::string record = serial_port_record_xml(channel, name, comment);
    return register_bluez_profile(SERIAL_PORT_PROFILE_UUID, name, record.c_str(), keep_waiting, reason, reason_chars);
}

void withdraw_serial_port_service(int (*keep_waiting)())
{
    unregister_bluez_profile(SERIAL_PORT_PROFILE_UUID, keep_waiting);
}
