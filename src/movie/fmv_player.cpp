// The movie player: opening an SFD movie, decoding ahead into the frame queue, presenting
// the frame due at the caller's clock, and the accessors and report.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "movie/ffmpeg_api.h"

#include "movie/fmv_player.h"
#include "tarsel/log.h"
#include "tarsel/platform.h"

namespace vd::media {

namespace {

constexpr double kDecodeAheadSeconds = 0.2;
constexpr double kAudioLeadSeconds = 0.75;
constexpr int kMovieReadBuffer = 64 * 1024;

void set_error(char* error, size_t size, const char* what, int code) {
  if (!error || size == 0) return;
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  ffmpeg().av_strerror(code, text, sizeof text);
  snprintf(error, size, "%s: %s", what, text);
}

void set_message(char* error, size_t size, const char* message) {
  if (error && size > 0) snprintf(error, size, "%s", message);
}

// The decoder for one stream, opened; null with the message written.
AVCodecContext* open_codec(AVStream* stream, char* error, size_t error_size) {
  const AVCodec* codec = ffmpeg().avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) {
    if (error && error_size) snprintf(error, error_size, "no decoder for codec id %d", int(stream->codecpar->codec_id));
    return nullptr;
  }
  AVCodecContext* context = ffmpeg().avcodec_alloc_context3(codec);
  if (!context) {
    set_message(error, error_size, "cannot allocate decoder context");
    return nullptr;
  }
  int r = ffmpeg().avcodec_parameters_to_context(context, stream->codecpar);
  if (r >= 0) {
    // ADX input may end at packet boundaries, not only at frame boundaries.
    if (stream->codecpar->codec_id == AV_CODEC_ID_ADPCM_ADX) context->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    r = ffmpeg().avcodec_open2(context, codec, nullptr);
  }
  if (r < 0) {
    set_error(error, error_size, "cannot open decoder", r);
    ffmpeg().avcodec_free_context(&context);
    return nullptr;
  }
  return context;
}

int receive_video_step(void* context) {
  auto* p = static_cast<FmvPlayer*>(context);
  if (p->queue_count >= kFmvQueueFrames) return kStepFull;
  int r = ffmpeg().avcodec_receive_frame(p->video, p->frame);
  if (r == AVERROR(EAGAIN)) return kStepWantsInput;
  if (r == AVERROR_EOF) return kStepEnd;
  if (r < 0) {
    p->last_video_error = r;
    return kStepError;
  }
  // The scaler was made for the opened size and format: a frame of another shape is a
  // decoding failure, never a read past its planes.
  if (p->frame->width != p->width || p->frame->height != p->height || p->frame->format != p->scaler_format) {
    ffmpeg().av_frame_unref(p->frame);
    p->last_video_error = AVERROR(EINVAL);
    return kStepError;
  }
  FmvQueuedFrame& slot = p->queue[(p->queue_head + p->queue_count) % kFmvQueueFrames];
  if (!slot.pixels) {
    slot.pixels = static_cast<uint8_t*>(malloc(size_t(p->width) * size_t(p->height) * 4));
    if (!slot.pixels) {
      ffmpeg().av_frame_unref(p->frame);
      p->last_video_error = AVERROR(ENOMEM);
      return kStepError;
    }
  }
  uint8_t* planes[4] = {slot.pixels, nullptr, nullptr, nullptr};
  int pitches[4] = {p->width * 4, 0, 0, 0};
  ffmpeg().sws_scale(p->scaler, p->frame->data, p->frame->linesize, 0, p->height, planes, pitches);
  slot.time = fmv_timestamp(&p->timeline, p->frame->best_effort_timestamp,
                            p->demuxer->streams[p->video_stream]->time_base, p->frame->pkt_duration);
  ffmpeg().av_frame_unref(p->frame);
  p->queue_count++;
  p->frames_decoded++;
  return kStepHandled;
}

int video_send_flush(void* context) {
  auto* p = static_cast<FmvPlayer*>(context);
  int r = ffmpeg().avcodec_send_packet(p->video, nullptr);
  if (r == 0 || r == AVERROR_EOF) return kFlushSent;
  if (r == AVERROR(EAGAIN)) return kFlushEmptyFirst;
  p->last_video_error = r;
  return kFlushError;
}

// Receives frames until a step answers nonzero: the kept error for an error step, else 0.
int receive_video(FmvPlayer* p) {
  int s;
  while ((s = receive_video_step(p)) == kStepHandled) {
  }
  return s == kStepError ? p->last_video_error : 0;
}

int send_video_payload(void* context, AVPacket* packet) {
  auto* p = static_cast<FmvPlayer*>(context);
  int r = ffmpeg().avcodec_send_packet(p->video, packet);
  if (r == AVERROR(EAGAIN)) {
    int e = receive_video(p);
    if (e < 0) return e;
    r = ffmpeg().avcodec_send_packet(p->video, packet);
  }
  if (r < 0 && r != AVERROR_EOF) {
    p->last_video_error = r;
    return r;
  }
  return receive_video(p);
}

int fail(FmvPlayer* p) {
  p->state = kFmvFailed;
  p->failures++;
  return -1;
}

// Keeps a video packet for later (its data moves into the kept one). 0, or -12 when
// no packet can be made.
int pend_video(FmvPlayer* p, AVPacket* packet) {
  AVPacket* kept = ffmpeg().av_packet_alloc();
  if (!kept) return AVERROR(ENOMEM);
  ffmpeg().av_packet_move_ref(kept, packet);
  p->pending_bytes += size_t(kept->size);
  p->pending_video[(p->pending_head + p->pending_count) % kFmvPendingVideoPackets] = kept;
  p->pending_count++;
  if (uint32_t(p->pending_count) > p->pending_most) p->pending_most = uint32_t(p->pending_count);
  return 0;
}

bool pending_full(const FmvPlayer* p) {
  return p->pending_count >= kFmvPendingVideoPackets || p->pending_bytes >= kFmvPendingVideoBytes;
}

// Reads the next packet: audio is decoded, video decoded or, with `hold_video` or while
// earlier video packets wait, kept. 0, or an FFmpeg error.
int read_step(FmvPlayer* p, bool hold_video) {
  int r = ffmpeg().av_read_frame(p->demuxer, p->packet);
  if (r == AVERROR_EOF) {
    p->end_of_file = 1;
    return 0;
  }
  if (r < 0) return r;
  if (p->packet->stream_index == p->video_stream) {
    if (hold_video || p->pending_count > 0) r = pend_video(p, p->packet);
    else r = fmv_sfd_send_video(&p->sfd, p->video, p->packet, send_video_payload, p);
  } else if (p->packet->stream_index == p->audio_stream) {
    r = fmv_audio_decode_send_packet(&p->audio, p->packet);
  } else {
    r = 0;
  }
  ffmpeg().av_packet_unref(p->packet);
  return r;
}

// One decode step: a held packet, else the oldest waiting video packet, else the next
// packet read. 0, or an FFmpeg error.
int decode_step(FmvPlayer* p) {
  if (p->sfd.held_audio) {
    int r = p->sfd.held_audio->size > 0 ? fmv_audio_decode_send_packet(&p->audio, p->sfd.held_audio) : 0;
    ffmpeg().av_packet_free(&p->sfd.held_audio);
    return r;
  }
  if (p->sfd.held_video) {
    int r = p->sfd.held_video->size > 0
                ? fmv_sfd_send_video(&p->sfd, p->video, p->sfd.held_video, send_video_payload, p)
                : 0;
    ffmpeg().av_packet_free(&p->sfd.held_video);
    return r;
  }
  if (p->pending_count > 0) {
    AVPacket* packet = p->pending_video[p->pending_head];
    p->pending_video[p->pending_head] = nullptr;
    p->pending_head = (p->pending_head + 1) % kFmvPendingVideoPackets;
    p->pending_count--;
    p->pending_bytes -= size_t(packet->size);
    int r = fmv_sfd_send_video(&p->sfd, p->video, packet, send_video_payload, p);
    ffmpeg().av_packet_free(&packet);
    return r;
  }
  if (p->end_of_file) return 0;
  return read_step(p, false);
}

void present(FmvPlayer* p, const FmvQueuedFrame& frame) {
  memcpy(p->image, frame.pixels, size_t(p->width) * size_t(p->height) * 4);
  p->has_image = 1;
  fmv_probe_decoded(p->image, p->width, p->height, size_t(p->width) * 4);
}

// The demuxer reads the movie through the descriptor the player opened, never by opening
// the path itself: what it reads is the regular file that was checked.
int read_movie(void* opaque, uint8_t* buffer, int size) {
  const int fd = static_cast<FmvPlayer*>(opaque)->fd;
  for (;;) {
    ssize_t got = read(fd, buffer, size_t(size));
    if (got > 0) return int(got);
    if (got == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seek_movie(void* opaque, int64_t offset, int whence) {
  const int fd = static_cast<FmvPlayer*>(opaque)->fd;
  if (whence & AVSEEK_SIZE) {
    struct stat st;
    return fstat(fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
  }
  off_t at = lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : int64_t(at);
}

void free_player(FmvPlayer* p) {
  for (FmvQueuedFrame& slot : p->queue) free(slot.pixels);
  for (AVPacket*& packet : p->pending_video) ffmpeg().av_packet_free(&packet);
  free(p->image);
  ffmpeg().av_packet_free(&p->packet);
  fmv_sfd_close(&p->sfd);
  ffmpeg().av_frame_free(&p->frame);
  fmv_audio_decode_close(&p->audio);
  ffmpeg().sws_freeContext(p->scaler);
  ffmpeg().avcodec_free_context(&p->video);
  ffmpeg().avformat_close_input(&p->demuxer);
  if (p->io) ffmpeg().av_freep(&p->io->buffer);
  ffmpeg().avio_context_free(&p->io);
  if (p->fd >= 0) close(p->fd);
  free(p);
}

}  // namespace

int fmv_codec_policy(const char* format, const char* video_codec, const char* audio_codec) {
  return format && video_codec && audio_codec && strcmp(format, "mpeg") == 0 &&
         strcmp(video_codec, "mpeg1video") == 0 && strcmp(audio_codec, "adpcm_adx") == 0;
}

FmvPlayer* fmv_open(const char* path, const VDFmvAudioSink* sink, char* error, size_t error_size) {
  return fmv_open_with(path, sink, error, error_size, nullptr);
}

FmvPlayer* fmv_open_with(const char* path, const VDFmvAudioSink* sink, char* error, size_t error_size,
                         FmvBeforePrepare before_prepare) {
  if (error && error_size) error[0] = '\0';
  if (!path || path[0] != '/') {
    set_message(error, error_size, "cannot open SFD: the movie path is not absolute");
    return nullptr;
  }
  char why[256];
  if (!ffmpeg_load(why, sizeof why)) {
    if (error && error_size) snprintf(error, error_size, "cannot open SFD: %s", why);
    return nullptr;
  }
  auto* p = static_cast<FmvPlayer*>(calloc(1, sizeof(FmvPlayer)));
  if (!p) {
    set_message(error, error_size, "cannot allocate decoder buffers");
    return nullptr;
  }
  p->fd = -1;
  p->video_stream = -1;
  p->audio_stream = -1;
  if (sink) p->sink = *sink;

  // Opened without blocking: a FIFO, a device or a socket in the movie's place is refused.
  p->fd = vd_open_regular(path, 0);
  if (p->fd < 0) {
    if (error && error_size) snprintf(error, error_size, "cannot open SFD: %s", vd_open_regular_error(errno));
    free_player(p);
    return nullptr;
  }
  auto* io_buffer = static_cast<uint8_t*>(ffmpeg().av_malloc(kMovieReadBuffer));
  if (io_buffer) p->io = ffmpeg().avio_alloc_context(io_buffer, kMovieReadBuffer, 0, p, read_movie, nullptr, seek_movie);
  if (!p->io) ffmpeg().av_free(io_buffer);
  p->demuxer = p->io ? ffmpeg().avformat_alloc_context() : nullptr;
  if (!p->demuxer) {
    set_message(error, error_size, "cannot allocate decoder buffers");
    free_player(p);
    return nullptr;
  }
  p->demuxer->pb = p->io;
  p->demuxer->flags |= AVFMT_FLAG_CUSTOM_IO;
  int r = ffmpeg().avformat_open_input(&p->demuxer, path, nullptr, nullptr);  // frees the context on failure
  if (r < 0) {
    set_error(error, error_size, "cannot open SFD", r);
    free_player(p);
    return nullptr;
  }
  fmv_sfd_configure_probe(p->demuxer);
  r = ffmpeg().avformat_find_stream_info(p->demuxer, nullptr);
  if (r < 0) {
    set_error(error, error_size, "cannot open SFD", r);
    free_player(p);
    return nullptr;
  }
  if (before_prepare) before_prepare(p->demuxer);
  fmv_sfd_prepare(&p->sfd, p->demuxer);
  p->video_stream = ffmpeg().av_find_best_stream(p->demuxer, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  p->audio_stream = ffmpeg().av_find_best_stream(p->demuxer, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (p->video_stream < 0 || p->audio_stream < 0) {
    set_message(error, error_size, "SFD requires one video and one audio stream");
    free_player(p);
    return nullptr;
  }
  AVStream* vs = p->demuxer->streams[p->video_stream];
  AVStream* as = p->demuxer->streams[p->audio_stream];
  const char* format = p->demuxer->iformat->name;
  const char* vname = ffmpeg().avcodec_get_name(vs->codecpar->codec_id);
  const char* aname = ffmpeg().avcodec_get_name(as->codecpar->codec_id);
  if (!fmv_codec_policy(format, vname, aname)) {
    if (error && error_size)
      snprintf(error, error_size, "unsupported movie streams: %s / %s / %s (need mpeg / mpeg1video / adpcm_adx)",
               format, vname, aname);
    free_player(p);
    return nullptr;
  }
  p->video = open_codec(vs, error, error_size);
  if (p->video && p->sfd.parser_in_use) {
    p->sfd.parser = ffmpeg().av_parser_init(AV_CODEC_ID_MPEG1VIDEO);
    if (!p->sfd.parser) {
      set_message(error, error_size, "cannot allocate MPEG-1 packet parser");
      ffmpeg().avcodec_free_context(&p->video);
    }
  }
  AVCodecContext* audio = p->video ? open_codec(as, error, error_size) : nullptr;
  if (!p->video || !audio) {
    ffmpeg().avcodec_free_context(&audio);
    free_player(p);
    return nullptr;
  }
  p->width = p->video->width;
  p->height = p->video->height;
  if (p->width < 1 || p->height < 1 || audio->sample_rate < 1) {
    set_message(error, error_size, "SFD has invalid video/audio dimensions");
    ffmpeg().avcodec_free_context(&audio);
    free_player(p);
    return nullptr;
  }
  p->scaler_format = p->video->pix_fmt;
  p->scaler = ffmpeg().sws_getContext(p->width, p->height, p->video->pix_fmt, p->width, p->height, AV_PIX_FMT_BGRA,
                             SWS_BILINEAR, nullptr, nullptr, nullptr);
  int audio_error = 0;
  fmv_audio_decode_create(&p->audio, audio, &p->sink, &audio_error);  // frees `audio` on failure
  p->frame = ffmpeg().av_frame_alloc();
  p->packet = ffmpeg().av_packet_alloc();
  p->image = static_cast<uint8_t*>(malloc(size_t(p->width) * size_t(p->height) * 4));
  if (!p->scaler || audio_error < 0 || !p->frame || !p->packet || !p->image) {
    if (audio_error < 0)
      set_error(error, error_size, "audio conversion", audio_error);
    else
      set_message(error, error_size, "cannot allocate decoder buffers");
    free_player(p);
    return nullptr;
  }
  AVRational rate = vs->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = ffmpeg().av_guess_frame_rate(p->demuxer, vs, nullptr);
  double fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 30.0;
  fmv_timeline_init(&p->timeline, fps);
  p->state = kFmvReady;
  return p;
}

void fmv_close(FmvPlayer* player) {
  if (player) free_player(player);
}

void fmv_play(FmvPlayer* player) {
  if (player && player->state != kFmvFinished && player->state != kFmvFailed) player->state = kFmvPlaying;
}

void fmv_pause(FmvPlayer* player, int paused) {
  if (player && player->state != kFmvFinished && player->state != kFmvFailed)
    player->state = paused ? kFmvPaused : kFmvPlaying;
}

int fmv_update(FmvPlayer* p, double t) {
  if (!p || p->state == kFmvFailed) return -1;
  if (p->state == kFmvPaused || p->state == kFmvFinished) return 0;

  // A full queue stops the reading. When its first frame is not due and the sink has run out
  // of sound (the clock, which is the sound played, then stands still), or the frame is more
  // than a second ahead (a timeline gone wrong), waiting would never end: that frame is shown
  // now (one per update), making room for the reading to go on.
  int copied = 0;
  if (p->queue_count >= kFmvQueueFrames && p->queue[p->queue_head].time > t + p->timeline.frame_duration / 2 &&
      (p->queue[p->queue_head].time > t + kFmvTimestampLeapSeconds ||
       (p->sink.queued_seconds && p->sink.queued_seconds(p->sink.user) <= 0))) {
    present(p, p->queue[p->queue_head]);
    p->queue_head = (p->queue_head + 1) % kFmvQueueFrames;
    p->queue_count--;
    p->frames_displayed++;
    copied = 1;
  }

  // Decode ahead. The audio lead does not wait for room in the frame queue: the file may
  // hold a movie's audio well after the video shown with it, so while the queue is full
  // and the audio short, video packets are read and kept until the queue has room.
  while (!p->end_of_file || p->pending_count > 0) {
    bool audio_short = p->sink.queued_seconds && p->sink.queued_seconds(p->sink.user) < kAudioLeadSeconds;
    int r;
    if (p->queue_count >= kFmvQueueFrames) {
      if (!audio_short || p->end_of_file || pending_full(p) || p->sfd.held_audio || p->sfd.held_video) break;
      r = read_step(p, true);
    } else {
      if (!audio_short) {
        double newest = p->queue_count > 0
                            ? p->queue[(p->queue_head + p->queue_count - 1) % kFmvQueueFrames].time
                            : -1.0;
        if (newest >= t + kDecodeAheadSeconds) break;
      }
      r = decode_step(p);
    }
    if (r < 0) return fail(p);
  }

  // Drain both decoders at the end of the file, once no video packet waits.
  if (p->end_of_file && p->pending_count == 0) {
    if (!p->video_drain.flush_sent && fmv_sfd_flush_video(&p->sfd, p->video, send_video_payload, p) < 0)
      return fail(p);
    FmvDecoderDrainOps video_ops{video_send_flush, receive_video_step, nullptr};
    int r = fmv_decoder_drain(&p->video_drain, &video_ops, p);
    if (r < 0) return fail(p);
    if (r > 0) {
      FmvDecoderDrainOps audio_ops = fmv_audio_decode_drain_ops();
      if (fmv_decoder_drain(&p->audio_drain, &audio_ops, &p->audio) < 0) return fail(p);
    }
  }

  // Once the streams have ended and the sound has been heard, the clock brings nothing more:
  // a frame that is not due while the clock stands still, or more than a second ahead of
  // it, is shown now (one per update), so the movie finishes whatever its timestamps said.
  const bool streams_ended = p->end_of_file && p->video_drain.drained && p->audio_drain.tail_flushed;
  const bool sound_heard = !p->sink.queued_seconds || p->sink.queued_seconds(p->sink.user) <= 0;
  if (!copied && streams_ended && sound_heard && p->queue_count > 0) {
    const double head = p->queue[p->queue_head].time;
    const bool clock_still = p->has_clock && !(t > p->last_clock);
    if (head > t + p->timeline.frame_duration / 2 && (clock_still || head > t + kFmvTimestampLeapSeconds)) {
      present(p, p->queue[p->queue_head]);
      p->queue_head = (p->queue_head + 1) % kFmvQueueFrames;
      p->queue_count--;
      p->frames_displayed++;
      copied = 1;
    }
  }
  p->last_clock = t;
  p->has_clock = 1;

  // Present the frames due.
  while (p->queue_count > 0 && p->queue[p->queue_head].time <= t + p->timeline.frame_duration / 2) {
    present(p, p->queue[p->queue_head]);
    p->queue_head = (p->queue_head + 1) % kFmvQueueFrames;
    p->queue_count--;
    p->frames_displayed++;
    if (copied) p->frames_dropped++;
    copied = 1;
  }
  if (!copied && !p->has_image && p->queue_count > 0) {
    present(p, p->queue[p->queue_head]);
    copied = 1;
  }

  if (streams_ended && p->queue_count == 0 && sound_heard) p->state = kFmvFinished;
  return copied;
}

int fmv_audio_complete(const FmvPlayer* p) {
  return p && p->end_of_file && p->pending_count == 0 && p->audio_drain.tail_flushed ? 1 : 0;
}

int fmv_copy_bgra(const FmvPlayer* p, void* destination, size_t destination_size, size_t pitch) {
  if (!p || !destination || !p->image || !p->has_image) return 0;
  size_t row = size_t(p->width) * 4;
  if (pitch < row || destination_size / pitch < size_t(p->height)) return 0;
  auto* out = static_cast<uint8_t*>(destination);
  for (int y = 0; y < p->height; ++y) memcpy(out + size_t(y) * pitch, p->image + size_t(y) * row, row);
  return 1;
}

int fmv_width(const FmvPlayer* p) { return p ? p->width : 0; }
int fmv_height(const FmvPlayer* p) { return p ? p->height : 0; }
int fmv_sample_rate(const FmvPlayer* p) { return p ? fmv_audio_decode_sample_rate(&p->audio) : 0; }
uint32_t fmv_state(const FmvPlayer* p) { return p ? p->state : kFmvFailed; }
uint32_t fmv_decoded_frames(const FmvPlayer* p) { return p ? p->frames_decoded : 0; }
uint32_t fmv_decoded_audio_frames(const FmvPlayer* p) { return p ? fmv_audio_decode_samples(&p->audio) : 0; }

void fmv_report(const FmvPlayer* p) {
  if (!p) return;
  vd_log_info("  native FMV: %lu video decoded / %lu displayed / %lu dropped, %lu audio samples, %lu failure(s); "
              "timestamps %u fallback / %u clamped",
              (unsigned long)p->frames_decoded, (unsigned long)p->frames_displayed, (unsigned long)p->frames_dropped,
              (unsigned long)fmv_audio_decode_samples(&p->audio), (unsigned long)p->failures, p->timeline.fallbacks,
              p->timeline.clamped);
}

}  // namespace vd::media
