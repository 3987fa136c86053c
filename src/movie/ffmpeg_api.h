// FFmpeg as the movie player uses it, opened when the first movie needs it rather than at
// start-up: a run that plays no movie never maps FFmpeg and the hundred libraries behind it.
// The player's files include this header in place of FFmpeg's own and call FFmpeg through
// the table below (`ffmpeg().name(...)`), which `ffmpeg_load` fills from the libraries of the
// version the build saw.
#pragma once

#include <cstddef>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#define VD_FFMPEG_FUNCTIONS(X)                                                                                     \
  X(av_channel_layout_copy) X(av_channel_layout_default) X(av_channel_layout_uninit) X(av_find_best_stream)        \
  X(av_frame_alloc) X(av_frame_free) X(av_frame_unref) X(av_free) X(av_freep) X(av_guess_frame_rate) X(av_malloc) \
  X(av_packet_alloc) X(av_packet_copy_props) X(av_packet_free) X(av_packet_move_ref) X(av_packet_unref)           \
  X(av_parser_close) X(av_parser_init) X(av_parser_parse2) X(av_read_frame) X(av_rescale_rnd) X(av_strerror)      \
  X(avcodec_alloc_context3) X(avcodec_find_decoder) X(avcodec_free_context) X(avcodec_get_name) X(avcodec_open2)  \
  X(avcodec_parameters_to_context) X(avcodec_receive_frame) X(avcodec_send_packet) X(avformat_alloc_context)      \
  X(avformat_close_input) X(avformat_find_stream_info) X(avformat_flush) X(avformat_open_input)                   \
  X(avio_alloc_context) X(avio_context_free) X(avio_seek) X(swr_alloc_set_opts2) X(swr_convert) X(swr_free)       \
  X(swr_get_delay) X(swr_init) X(sws_freeContext) X(sws_getContext) X(sws_scale)

namespace vd::media {

struct FfmpegApi {
#define VD_FFMPEG_SLOT(name) decltype(&::name) name;
  VD_FFMPEG_FUNCTIONS(VD_FFMPEG_SLOT)
#undef VD_FFMPEG_SLOT
};

// Opens the libraries once (thread-safe): 1, or 0 with the reason in `why` (the same reason
// on every later call).
int ffmpeg_load(char* why, size_t why_size);
// The table; loads it first when no one has. A call into FFmpeg before a successful
// ffmpeg_load is a program fault: the process ends with the reason.
const FfmpegApi& ffmpeg();

}  // namespace vd::media
