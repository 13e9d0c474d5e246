// Frame cutting of the AMR-NB stream, on literal header bytes and on frames of the real encoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pipeline/amr_frames.h"
#include "tests/support/amr_encoder.h"

TEST(AmrFrames, LengthComesFromBitsThreeToSixOfTheHeaderOnly)
{
    struct Case {
        uint8_t header;
        int bytes;
    };
    const Case cases[] = {
        {0x00, 13}, {0x04, 13}, {0x83, 13},  // type 0 whatever the quality, padding and top bits
        {0x0C, 14}, {0x14, 16}, {0x1C, 18}, {0x24, 20}, {0x2C, 21}, {0x34, 27},
        {0x3C, 32}, {0xBF, 32},              // type 7, every other bit set
        {0x44, 6},                           // comfort noise
        {0x4C, 1}, {0x54, 1}, {0x5C, 1}, {0x64, 1}, {0x6C, 1}, {0x74, 1},
        {0x7C, 1}, {0xFF, 1},                // no data
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "header 0x" << std::hex << int(c.header));
        EXPECT_EQ(amr_frame_bytes(c.header), c.bytes);
    }
}

TEST(AmrFrames, CutNeedsTheWholeFrame)
{
    std::vector<uint8_t> speech(32, 0x3C);  // a 12.2 kbit/s header, then anything
    std::vector<uint8_t> slow(13, 0x04);
    uint8_t no_data = 0x7C;
    struct Case {
        const uint8_t* bytes;
        int count;
        int cut;
    };
    const Case cases[] = {
        {speech.data(), 32, 32}, {speech.data(), 31, 0}, {speech.data(), 1, 0},
        {slow.data(), 13, 13},   {slow.data(), 12, 0},   {&no_data, 1, 1},
        {&no_data, 0, 0},        {speech.data(), -5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "header 0x" << std::hex << int(c.bytes[0]) << std::dec << ", " << c.count
                                        << " bytes");
        EXPECT_EQ(amr_cut_frame(c.bytes, c.count), c.cut);
    }
    // A frame is cut from the start of what waits; what follows it is not looked at.
    std::vector<uint8_t> two = {0x44, 1, 2, 3, 4, 5, 0x3C};
    EXPECT_EQ(amr_cut_frame(two.data(), static_cast<int>(two.size())), 6);
}

TEST(AmrFrames, TableMatchesEveryFrameTheEncoderMakes)
{
    // The eight speech rates, and the silence frames of discontinuous transmission.
    struct Case {
        int bit_rate;
        bool dtx;
        int type;  // -1: the silence frames of a DTX stream
    };
    const Case cases[] = {{4750, false, 0},  {5150, false, 1},  {5900, false, 2}, {6700, false, 3},
                          {7400, false, 4},  {7950, false, 5},  {10200, false, 6}, {12200, false, 7},
                          {12200, true, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bit_rate << (c.dtx ? " with dtx" : ""));
        std::vector<AmrFrame> frames = encode_amr_frames(c.bit_rate, 40, c.dtx);
        ASSERT_EQ(frames.size(), 40u);
        bool saw_comfort_noise = false, saw_no_data = false;
        for (const AmrFrame& frame : frames) {
            int type = (frame[0] >> 3) & 0x0F;
            if (c.type >= 0) {
                EXPECT_EQ(type, c.type);
            }
            saw_comfort_noise |= type == 8;
            saw_no_data |= type == 15;
            EXPECT_EQ(amr_frame_bytes(frame[0]), static_cast<int>(frame.size())) << "type " << type;
        }
        if (c.dtx) {
            EXPECT_TRUE(saw_comfort_noise && saw_no_data);
        }
    }
}
