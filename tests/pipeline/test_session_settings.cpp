// The settings a session reads reach it whole: while the user-interface thread switches between two
// choices, a reader never sees the width of one with the height of the other.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pipeline/session_settings.h"

TEST(SessionSettings, ReadWholeWhileWritten)
{
    SessionSettings choices[2];
    choices[0].output_width = 640;
    choices[0].output_height = 480;
    choices[1].connection_method = METHOD_WIFI_SERVER;
    choices[1].phone_port = 5000;
    choices[1].output_width = 1280;
    choices[1].output_height = 960;

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done.load(); i++)
            set_session_settings(choices[i & 1]);
    });
    int torn = 0;
    for (int i = 0; i < 200000; i++) {
        SessionSettings seen = session_settings();
        bool whole = false;
        for (const SessionSettings& c : choices)
            whole = whole || (seen.connection_method == c.connection_method && seen.phone_port == c.phone_port &&
                              seen.output_width == c.output_width && seen.output_height == c.output_height);
        // Before the writer's first store the defaults stand.
        SessionSettings defaults;
        whole = whole || (seen.output_width == defaults.output_width && seen.output_height == defaults.output_height &&
                          seen.phone_port == defaults.phone_port);
        torn += whole ? 0 : 1;
    }
    done.store(true);
    writer.join();
    EXPECT_EQ(torn, 0);
    set_session_settings(SessionSettings{});
}
