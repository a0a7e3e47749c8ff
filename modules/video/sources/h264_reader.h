// Annex-B H.264 files as a loop of access units: the whole file is loaded,
// split at access-unit delimiters and at slices whose first macroblock is
// 0 (non-VCL units go with the picture that follows), and played from the
// first IDR unit on, again and again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct h264_reader;

// Null on failure, with the reason in *error when given: the file cannot be
// read, is larger than the limit, has no start code, or lacks an IDR unit,
// an SPS or a PPS.
h264_reader* h264_reader_open(const char* path, std::string* error);
// 1 with the next unit (*data and *size valid until the next call or the
// close; *is_idr when asked for). With want_idr, the next IDR unit. An IDR
// unit without SPS and PPS gets the stream's first ones in front.
int h264_reader_next(h264_reader* r, int want_idr, const uint8_t** data, size_t* size, int* is_idr);
// Access units in the file.
size_t h264_reader_frame_count(const h264_reader* r);
void h264_reader_close(h264_reader* r);

// Files larger than this are refused.
constexpr size_t kH264ReaderMaxFile = 256u << 20;
