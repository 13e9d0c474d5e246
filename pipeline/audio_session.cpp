#include "pipeline/audio_session.h"

#include <cstdint>

#include "link/link_sockets.h"
#include "platform/thread.h"

std::atomic<uint8_t> audio_running{0};

// Placeholder until the audio session is built: the thread closes its socket and ends.
ThreadHandle* start_audio_thread(int socket)
{
    audio_running.store(1);
    ThreadHandle* thread = start_thread(audio_thread, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
    if (!thread)
        close_phone_socket(socket);
    return thread;
}

int audio_thread(void* socket)
{
    close_phone_socket(static_cast<int>(reinterpret_cast<intptr_t>(socket)));
    return 1;
}

int begin_audio_session()
{
    return 0;
}

int decode_audio_chunk(const uint8_t*)
{
    return 0;
}

void end_audio_session()
{
}

void interrupt_audio_session()
{
    interrupt_session_socket(&audio_session_socket);
}
