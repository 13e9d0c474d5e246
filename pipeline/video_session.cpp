/*
 * Runs each video session on its own thread. In the client methods it sends the size request; in
 * the server methods it waits for the phone. It then reads the five-byte header and passes each
 * fixed-size chunk to decode_video_chunk until the stream breaks or Stop clears video_running.
 * Between chunks it sends any command the user-interface thread left in pending_phone_command,
 * then clears it so another can be queued. Every pass ends in teardown, which unregisters and
 * closes the socket and releases the session. A server session whose stream broke while still
 * running loops back to wait for a new phone.
 */
#include "pipeline/video_session.h"

#include <cstdint>
#include <cstdio>

#include "link/link_sockets.h"
#include "link/phone_servers.h"
#include "pipeline/chunk_decoding.h"
#include "pipeline/session_settings.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_setup.h"
#include "platform/message_box.h"
#include "platform/preview_surface.h"
#include "platform/thread.h"

std::atomic<uint8_t> video_running{0};
std::atomic<int> pending_phone_command{0};

namespace {

// Blocks until a phone connects, by Bluetooth or by TCP on the configured port. It takes
// video_running so that Stop can end the wait, and returns -1 when no phone came.
int wait_for_phone()
{
    SessionSettings settings = session_settings();
    if (settings.connection_method == METHOD_BLUETOOTH_SERVER)
        return accept_bluetooth_phone(video_running);
    return accept_tcp_phone(settings.phone_port, video_running);
}

}  // namespace

ThreadHandle* start_video_thread(int socket)
{
    return start_session_thread(&video_session_socket, video_running, video_thread, socket);
}

int video_thread(void* socket_arg)
{
    // The socket number travels in the pointer argument; -1 selects the server path.
    int connection = static_cast<int>(reinterpret_cast<intptr_t>(socket_arg));
    bool server = false;
    bool restart;
    // One buffer for the request, the header, every chunk and every command text.
    uint8_t transfer[VIDEO_CHUNK_BYTES];
    StreamState* state = stream_state;

    do {
        restart = false;
        if (connection == -1) {
            connection = wait_for_phone();
            if (connection == -1)
                goto teardown;
            server = true;
            // Registering lets interrupt_video_session wake this thread while it is blocked on the
            // connection.
            register_session_socket(&video_session_socket, connection);
        } else {
            SessionSettings settings = session_settings();
            // For 640x480 the request is "COMMAND /videre 640x480", 23 characters, sent without
            // its terminating zero.
            int length = std::snprintf(reinterpret_cast<char*>(transfer), sizeof transfer, "COMMAND /videre %dx%d",
                                       settings.output_width, settings.output_height);
            if (!transfer_exact(connection, transfer, length, TRANSFER_SEND)) {
                report(video_running, "Connection lost!");
                goto teardown;
            }
        }

        if (!transfer_exact(connection, transfer, STREAM_HEADER_BYTES, TRANSFER_RECEIVE)) {
            report(video_running, "Connection lost!\n");
            goto teardown;
        }
        // begin_video_session shows its own message box when it refuses, so nothing is reported
        // here.
        if (!begin_video_session(transfer))
            goto teardown;
        // The user-interface thread moves the window when it gets to it; this thread never waits.
        request_preview_placement(20, 20, state->src_width, state->src_height);
        // Drops any command queued before this session could send it.
        pending_phone_command.store(0);
        if (!video_running.load())
            goto teardown;

        {
            int command = 0;
            for (;;) {
                if (command > 0) {
                    int length = std::snprintf(reinterpret_cast<char*>(transfer), sizeof transfer,
                                               "COMMAND /other %d", command);
                    transfer_exact(connection, transfer, length, TRANSFER_SEND);  // a lost command is no failure
                    pending_phone_command.store(0);
                }
                if (!transfer_exact(connection, transfer, VIDEO_CHUNK_BYTES, TRANSFER_RECEIVE) ||
                    !decode_video_chunk(transfer)) {
                    // Only a server session restarts, and only when Stop did not cause the break;
                    // a client's socket came from the caller, so that session ends.
                    if (video_running.load() && server)
                        restart = true;
                    break;
                }
                if (!video_running.load())
                    break;
                // A command queued from now on goes out before the next chunk is received.
                command = pending_phone_command.load();
            }
        }

    // Every goto lands here, whatever set-up stage failed, since end_video_session copes with a
    // partial session. Resetting connection to -1 sends a restart through wait_for_phone.
    teardown:
        unregister_session_socket(&video_session_socket);
        close_phone_socket(connection);
        end_video_session();
        connection = -1;
    } while (restart);
    return 1;
}

int queue_phone_command(int command)
{
    if (!video_running.load())
        return 0;
    if (stream_state && stream_state->stream_mode.load() == STREAM_H263)
        return 0;
    int none = 0;
    // Setting only from 0 keeps a waiting command from being overwritten; a second request returns
    // 0 until the video thread has sent the first.
    return pending_phone_command.compare_exchange_strong(none, command) ? 1 : 0;
}

void interrupt_video_session()
{
    interrupt_session_socket(&video_session_socket);
}
