// The serial-port announcement as the phone reads it back, and its failure without an SDP server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/bluetooth.h"

#include <bluetooth/sdp_lib.h>

namespace {

// The 128-bit form of a record's UUID, as a phone compares it.
std::string uuid128_text(const uuid_t* uuid)
{
    uuid_t* full = sdp_uuid_to_uuid128(uuid);
    char text[MAX_LEN_UUID_STR] = {};
    sdp_uuid2strn(full, text, sizeof text);
    free(full);
    return text;
}

// The record as the SDP server receives it in the registration, decoded again from those bytes.
sdp_record_t* record_on_the_wire(int channel)
{
    sdp_record_t* made = make_serial_port_record(channel, "Quillvex", "Android webcam");
    if (!made)
        return nullptr;
    sdp_buf_t bytes{};
    int generated = sdp_gen_record_pdu(made, &bytes);
    sdp_record_free(made);
    if (generated < 0)
        return nullptr;
    int scanned = 0;
    sdp_record_t* decoded = sdp_extract_pdu(bytes.data, static_cast<int>(bytes.data_size), &scanned);
    free(bytes.data);
    return decoded;
}

void free_protocol_list(void* list, void*)
{
    sdp_list_free(static_cast<sdp_list_t*>(list), nullptr);
}

}  // namespace

TEST(BluetoothAnnouncement, RecordCarriesSerialPortClassChannelNameAndComment)
{
    for (int channel : {1, 12, 30}) {
        SCOPED_TRACE(channel);
        sdp_record_t* record = record_on_the_wire(channel);
        ASSERT_NE(record, nullptr);

        sdp_list_t* classes = nullptr;
        ASSERT_EQ(sdp_get_service_classes(record, &classes), 0);
        ASSERT_NE(classes, nullptr);
        EXPECT_EQ(classes->next, nullptr) << "one class";
        EXPECT_STRCASEEQ(uuid128_text(static_cast<uuid_t*>(classes->data)).c_str(),
                         "00001101-0000-1000-8000-00805F9B34FB");
        sdp_list_free(classes, free);

        sdp_list_t* protocols = nullptr;
        ASSERT_EQ(sdp_get_access_protos(record, &protocols), 0);
        EXPECT_EQ(sdp_get_proto_port(protocols, RFCOMM_UUID), channel);
        // One protocol stack, L2CAP below RFCOMM: each layer a sequence that starts with its UUID.
        ASSERT_NE(protocols, nullptr);
        EXPECT_EQ(protocols->next, nullptr);
        std::vector<uint16_t> stack;
        for (sdp_list_t* layer = static_cast<sdp_list_t*>(protocols->data); layer; layer = layer->next)
            stack.push_back(static_cast<sdp_data_t*>(layer->data)->val.uuid.value.uuid16);
        EXPECT_EQ(stack, (std::vector<uint16_t>{L2CAP_UUID, RFCOMM_UUID}));
        sdp_list_foreach(protocols, free_protocol_list, nullptr);
        sdp_list_free(protocols, nullptr);

        uuid_t group;
        sdp_list_t* groups = nullptr;
        ASSERT_EQ(sdp_get_browse_groups(record, &groups), 0);
        ASSERT_NE(groups, nullptr);
        EXPECT_EQ(uuid128_text(static_cast<uuid_t*>(groups->data)), uuid128_text(sdp_uuid16_create(&group, PUBLIC_BROWSE_GROUP)));
        sdp_list_free(groups, free);

        char text[64] = {};
        ASSERT_EQ(sdp_get_service_name(record, text, sizeof text), 0);
        EXPECT_STREQ(text, "Quillvex");
        ASSERT_EQ(sdp_get_service_desc(record, text, sizeof text), 0);
        EXPECT_STREQ(text, "Android webcam");
        sdp_record_free(record);
    }
}

TEST(BluetoothAnnouncement, WithoutAnSdpServerTheRegistrationFailsWithTheSystemsReason)
{
    if (access("/var/run/sdp", F_OK) == 0)
        GTEST_SKIP() << "a local SDP server runs here; registering would announce a service";
    for (int attempt = 0; attempt < 2; attempt++) {  // the second attempt connects again
        errno = 0;
        EXPECT_EQ(announce_serial_port_service(3, "Quillvex", "Android webcam"), 0);
        EXPECT_NE(errno, 0) << "the caption's text comes from errno";
    }
}
