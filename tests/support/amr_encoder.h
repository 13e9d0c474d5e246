// The phone's side of the audio stream for the suites: AMR-NB frames made at test time by FFmpeg's
// libopencore_amrnb encoder, the answer the phone app gives, and FFmpeg's own decoding of frames by
// the same decoder the session uses, as the reference PCM. Any one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

using AmrFrame = std::vector<uint8_t>;

// count frames, one encoder packet each (header byte first), of a tone with a little noise, at the
// bit rate given (4750 to 12200 bits per second). With dtx the tone stops after a few frames and the
// encoder's silence frames follow: comfort noise and no-data frames. Empty on any encoder failure.
std::vector<AmrFrame> encode_amr_frames(int bit_rate, int count, bool dtx = false);

// The frames back to back, as the phone sends them.
std::vector<uint8_t> join_amr_frames(const std::vector<AmrFrame>& frames);

// 16-bit PCM of every frame, decoded in order by one fresh libopencore_amrnb decoder, each frame its
// own packet. Empty on any decoder failure.
std::vector<uint8_t> decode_amr_frames(const std::vector<AmrFrame>& frames);

// The answer of the phone app to the audio request.
std::vector<uint8_t> audio_answer_bytes();
