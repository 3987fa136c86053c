// FFmpeg as the movie player uses it, opened when the first movie needs it rather than at
// start-up: a run that plays no movie never maps FFmpeg and the hundred libraries behind it.
// The player's files include this header in place of FFmpeg's own; each FFmpeg function they
// call then goes through the table below, which `ffmpeg_load` fills from the libraries of the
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

// Below this point FFmpeg's names call through the table.
#ifndef VD_FFMPEG_NO_REDIRECT
#define VD_FFMPEG_REDIRECT(name) (vd::media::ffmpeg().name)
#define av_channel_layout_copy VD_FFMPEG_REDIRECT(av_channel_layout_copy)
#define av_channel_layout_default VD_FFMPEG_REDIRECT(av_channel_layout_default)
#define av_channel_layout_uninit VD_FFMPEG_REDIRECT(av_channel_layout_uninit)
#define av_find_best_stream VD_FFMPEG_REDIRECT(av_find_best_stream)
#define av_frame_alloc VD_FFMPEG_REDIRECT(av_frame_alloc)
#define av_frame_free VD_FFMPEG_REDIRECT(av_frame_free)
#define av_frame_unref VD_FFMPEG_REDIRECT(av_frame_unref)
#define av_free VD_FFMPEG_REDIRECT(av_free)
#define av_freep VD_FFMPEG_REDIRECT(av_freep)
#define av_guess_frame_rate VD_FFMPEG_REDIRECT(av_guess_frame_rate)
#define av_malloc VD_FFMPEG_REDIRECT(av_malloc)
#define av_packet_alloc VD_FFMPEG_REDIRECT(av_packet_alloc)
#define av_packet_copy_props VD_FFMPEG_REDIRECT(av_packet_copy_props)
#define av_packet_free VD_FFMPEG_REDIRECT(av_packet_free)
#define av_packet_move_ref VD_FFMPEG_REDIRECT(av_packet_move_ref)
#define av_packet_unref VD_FFMPEG_REDIRECT(av_packet_unref)
#define av_parser_close VD_FFMPEG_REDIRECT(av_parser_close)
#define av_parser_init VD_FFMPEG_REDIRECT(av_parser_init)
#define av_parser_parse2 VD_FFMPEG_REDIRECT(av_parser_parse2)
#define av_read_frame VD_FFMPEG_REDIRECT(av_read_frame)
#define av_rescale_rnd VD_FFMPEG_REDIRECT(av_rescale_rnd)
#define av_strerror VD_FFMPEG_REDIRECT(av_strerror)
#define avcodec_alloc_context3 VD_FFMPEG_REDIRECT(avcodec_alloc_context3)
#define avcodec_find_decoder VD_FFMPEG_REDIRECT(avcodec_find_decoder)
#define avcodec_free_context VD_FFMPEG_REDIRECT(avcodec_free_context)
#define avcodec_get_name VD_FFMPEG_REDIRECT(avcodec_get_name)
#define avcodec_open2 VD_FFMPEG_REDIRECT(avcodec_open2)
#define avcodec_parameters_to_context VD_FFMPEG_REDIRECT(avcodec_parameters_to_context)
#define avcodec_receive_frame VD_FFMPEG_REDIRECT(avcodec_receive_frame)
#define avcodec_send_packet VD_FFMPEG_REDIRECT(avcodec_send_packet)
#define avformat_alloc_context VD_FFMPEG_REDIRECT(avformat_alloc_context)
#define avformat_close_input VD_FFMPEG_REDIRECT(avformat_close_input)
#define avformat_find_stream_info VD_FFMPEG_REDIRECT(avformat_find_stream_info)
#define avformat_flush VD_FFMPEG_REDIRECT(avformat_flush)
#define avformat_open_input VD_FFMPEG_REDIRECT(avformat_open_input)
#define avio_alloc_context VD_FFMPEG_REDIRECT(avio_alloc_context)
#define avio_context_free VD_FFMPEG_REDIRECT(avio_context_free)
#define avio_seek VD_FFMPEG_REDIRECT(avio_seek)
#define swr_alloc_set_opts2 VD_FFMPEG_REDIRECT(swr_alloc_set_opts2)
#define swr_convert VD_FFMPEG_REDIRECT(swr_convert)
#define swr_free VD_FFMPEG_REDIRECT(swr_free)
#define swr_get_delay VD_FFMPEG_REDIRECT(swr_get_delay)
#define swr_init VD_FFMPEG_REDIRECT(swr_init)
#define sws_freeContext VD_FFMPEG_REDIRECT(sws_freeContext)
#define sws_getContext VD_FFMPEG_REDIRECT(sws_getContext)
#define sws_scale VD_FFMPEG_REDIRECT(sws_scale)
#endif
