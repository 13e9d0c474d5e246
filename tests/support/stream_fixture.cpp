#include "tests/support/stream_fixture.h"

#include "link/link_sockets.h"
#include "pipeline/audio_session.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_session.h"
#include "shell/settings_file.h"

void StreamFixture::SetUp()
{
    client_settings = ClientSettings{};
    video_running.store(0);
    audio_running.store(0);
    pending_phone_command.store(0);
    link_sockets = new LinkSockets;
    state = new StreamState(video_region.data(), audio_region.data());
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
