// A StreamState over two ordinary buffers that stand in for the shared regions, with the media
// initialised and the settings at their defaults; and LinkSockets. For the pipeline and link suites.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/stream_state.h"
#include "tests/support/message_recorder.h"

struct StreamState;
struct LinkSockets;

class StreamFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::vector<uint8_t> video_region = std::vector<uint8_t>(VIDEO_REGION_BYTES);
    std::vector<uint8_t> audio_region = std::vector<uint8_t>(8192);
    StreamState* state = nullptr;
    MessageRecorder recorder;
};

// Change one part of what the sessions read of the settings (pipeline/session_settings.h), keeping
// the rest.
void set_output_size_setting(int16_t width, int16_t height);
void set_method_setting(int method, int port);
void set_method_setting(int method);

// Runs pred every ms until it holds or timeout_ms has passed.
bool eventually(const auto& pred, int timeout_ms = 5000)
{
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}
