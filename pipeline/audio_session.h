// The audio session: AMR-NB from the phone into 6,400-byte PCM blocks of the shared audio memory.
//
// start_audio_thread and interrupt_audio_session run on the user-interface thread; everything else
// on the audio session thread, which owns the audio fields of StreamState from begin_audio_session
// to end_audio_session. `audio_running` is set by start_audio_thread before the thread exists (so a
// Stop that comes at once is never missed) and cleared only by Stop.
#pragma once

#include <atomic>
#include <cstdint>

struct ThreadHandle;

// 1 while an audio session is wanted; set by start_audio_thread, cleared by Stop.
extern std::atomic<uint8_t> audio_running;

// The stream is read in pieces of this many bytes.
constexpr int AUDIO_PIECE_BYTES = 32;
// PCM handed to the shared audio memory at a time, at its offset 0: 3,200 samples, 400 ms.
constexpr int AUDIO_BLOCK_BYTES = 6400;
// The phone app's answer to the audio request: these five characters, without the zero byte.
constexpr char AUDIO_ANSWER_TAG[] = "QVAUD";
constexpr int AUDIO_ANSWER_BYTES = 5;
static_assert(sizeof AUDIO_ANSWER_TAG == AUDIO_ANSWER_BYTES + 1);

// Sets audio_running and starts audio_thread with the connected socket, which it then owns; null
// when no thread could be started (the socket is then closed).
ThreadHandle* start_audio_thread(int socket);
// The session: request, answer check, pieces until the stream ends or Stop, teardown. Returns 1.
int audio_thread(void* socket);

// Opens the decoder and allocates the session's buffers; 0 after its message box on failure.
int begin_audio_session();
// Takes one piece of AUDIO_PIECE_BYTES, decodes the frames it completes and hands off full blocks;
// 1 to go on, 0 when decoding failed.
int decode_audio_chunk(const uint8_t* piece);
// Clears the whole shared audio memory and releases what the session holds; safe to repeat.
void end_audio_session();

// Stop, from the user-interface thread: wakes the audio thread if it is blocked on its connection.
void interrupt_audio_session();
