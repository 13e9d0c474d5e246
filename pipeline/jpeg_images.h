// Finding whole JPEG images in the buffered bytes of an MJPEG stream, by their start-of-image and
// end-of-image markers, so that each image goes to the decoder as one packet.
//
// Pure function on bytes, any thread. Marker segments are skipped by their length, so an end marker
// inside a segment (an embedded thumbnail) does not end the image; inside the coded data an 0xFF is
// always stuffed, so a real marker cannot be mistaken there.
#pragma once

#include <cstdint>

enum JpegFind {
    JPEG_NO_START = 0,  // no start-of-image marker: none of the bytes belongs to an image
    JPEG_INCOMPLETE,    // an image starts at *start; its end has not arrived yet
    JPEG_COMPLETE,      // the image runs from *start to *end, just past its end-of-image marker
    JPEG_CUT_SHORT,     // the image at *start breaks off at *end, where the next image starts
};

// Looks for the first image in bytes[0, size). *start and *end are set as the result says.
JpegFind find_jpeg_image(const uint8_t* bytes, int size, int* start, int* end);
