/*
 * Resets the process-wide state the pipeline reads before each test, then tears it down after:
 * settings, running flags, the pending phone command, link_sockets and stream_state. The setting
 * helpers read the current settings, change one part and write them back.
 */
#include "tests/support/stream_fixture.h"

#include "link/link_sockets.h"
#include "pipeline/audio_session.h"
#include "pipeline/session_settings.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_session.h"

void StreamFixture::SetUp()
{
    // Settings go back to their defaults before anything below reads them.
    set_session_settings(SessionSettings{});
    video_running.store(0);
    audio_running.store(0);
    pending_phone_command.store(0);
    link_sockets = new LinkSockets;
    state = new StreamState(video_region.data(), audio_region.data());
    // The global points at this test's state and is cleared in TearDown, so a later test never
    // sees freed state.
    stream_state = state;
    ASSERT_EQ(init_media(), 1);
}

void StreamFixture::TearDown()
{
    video_running.store(0);
    audio_running.store(0);
    delete state;
    stream_state = nullptr;
    delete link_sockets;
    link_sockets = nullptr;
}

void set_output_size_setting(int16_t width, int16_t height)
{
    SessionSettings settings = session_settings();
    settings.output_width = width;
    settings.output_height = height;
    set_session_settings(settings);
}

void set_method_setting(int method, int port)
{
    SessionSettings settings = session_settings();
    settings.connection_method = method;
    settings.phone_port = port;
    set_session_settings(settings);
}

void set_method_setting(int method)
{
    // Keeps whatever phone port is already set.
    set_method_setting(method, session_settings().phone_port);
}
