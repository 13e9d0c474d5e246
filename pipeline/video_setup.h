// Set-up and teardown of one video session for the kind of stream its header announces.
// Video session thread only.
#pragma once

#include <cstdint>

constexpr int STREAM_HEADER_BYTES = 5;

// Checks the five header bytes and sets the session up; 1 when chunks may follow, 0 after the
// message box that says why not.
int begin_video_session(const uint8_t* header);

// Releases whatever a session set up; harmless when nothing or only part of it is there.
void end_video_session();
