// The audio session: AMR-NB from the phone into 6,400-byte PCM blocks of the shared audio memory.
// All functions but interrupt_audio_session run on the audio session thread.
#pragma once

#include <atomic>
#include <cstdint>

struct ThreadHandle;

// 1 while an audio session is wanted; set by start_audio_thread, cleared by Stop.
extern std::atomic<uint8_t> audio_running;

constexpr int AUDIO_PIECE_BYTES = 32;

// Sets audio_running and starts audio_thread with the connected socket, which it then owns; null
// when no thread could be started (the socket is then closed).
ThreadHandle* start_audio_thread(int socket);
int audio_thread(void* socket);

int begin_audio_session();
int decode_audio_chunk(const uint8_t* piece);
void end_audio_session();

// Stop, from the user-interface thread: wakes the audio thread if it is blocked on its connection.
void interrupt_audio_session();
