// The movie player's decoding pieces: the SFD stream set-up (codec forcing, the sequence
// header search and the MPEG-1 packet parser), the timeline, the audio decoder with its
// resampler to float stereo, and the drain driver both decoders share.
#include <cmath>
#include <cstring>
#include <vector>

#include "movie/ffmpeg_api.h"

#include "movie/fmv_player.h"

namespace vd::media {

namespace {

// Compared with AVStream::id; streams with other ids keep what the demuxer gave them.
constexpr int kSfdAudioId = 0x1C0;
constexpr int kSfdVideoId = 0x1E0;
constexpr int kSfdSearchPackets = 256;
// 1 MiB and, below, two seconds: the limits on how much FFmpeg reads while it probes the streams.
constexpr int64_t kSfdProbeBytes = 1048576;
constexpr int64_t kSfdAnalyzeMicroseconds = 2000000;

bool is_mpeg_demuxer(const AVFormatContext* demuxer) {
  return demuxer && demuxer->iformat && demuxer->iformat->name && strcmp(demuxer->iformat->name, "mpeg") == 0;
}

// Gives the SFD streams the demuxer left untyped their codecs: 1 when any was forced.
int force_sfd_codecs(AVFormatContext* demuxer) {
  int forced = 0;
  for (unsigned i = 0; i < demuxer->nb_streams; ++i) {
    AVCodecParameters* par = demuxer->streams[i]->codecpar;
    // Only a stream with no codec is changed, so one the demuxer did identify keeps its own, and
    // the result tells whether this call changed anything.
    if (demuxer->streams[i]->id == kSfdAudioId && par->codec_type == AVMEDIA_TYPE_AUDIO &&
        par->codec_id == AV_CODEC_ID_NONE) {
      par->codec_id = AV_CODEC_ID_ADPCM_ADX;
      forced = 1;
    } else if (demuxer->streams[i]->id == kSfdVideoId && par->codec_type == AVMEDIA_TYPE_VIDEO &&
               par->codec_id == AV_CODEC_ID_NONE) {
      par->codec_id = AV_CODEC_ID_MPEG1VIDEO;
      forced = 1;
    }
  }
  return forced;
}

// av_packet_free clears the pointers it is given, but av_parser_close takes the parser by value,
// so it is cleared by hand. That lets this run again on the same FmvSfd, or on one only partly set
// up.
void free_sfd_search(FmvSfd* sfd) {
  ffmpeg().av_packet_free(&sfd->held_audio);
  ffmpeg().av_packet_free(&sfd->held_video);
  ffmpeg().av_parser_close(sfd->parser);
  sfd->parser = nullptr;
  sfd->parser_in_use = 0;
}

}  // namespace

// ---- SFD stream set-up ----

void fmv_sfd_configure_probe(AVFormatContext* demuxer) {
  if (!is_mpeg_demuxer(demuxer)) return;
  demuxer->probesize = kSfdProbeBytes;
  demuxer->max_analyze_duration = kSfdAnalyzeMicroseconds;
  force_sfd_codecs(demuxer);
}

// Returns 1 once a video packet with a usable sequence header is found; that packet, and the first
// audio packet if one came before it, then belong to sfd until fmv_sfd_close. Any other outcome
// returns 0 with nothing held.
int fmv_sfd_prepare(FmvSfd* sfd, AVFormatContext* demuxer) {
  if (!sfd || !is_mpeg_demuxer(demuxer)) return 0;
  if (!force_sfd_codecs(demuxer)) return 0;
  sfd->held_audio = ffmpeg().av_packet_alloc();
  sfd->held_video = ffmpeg().av_packet_alloc();
  AVPacket* packet = ffmpeg().av_packet_alloc();
  if (!sfd->held_audio || !sfd->held_video || !packet) {
    ffmpeg().av_packet_free(&packet);
    free_sfd_search(sfd);
    return 0;
  }
  // Goes back to the first byte, since earlier reads may have moved past the header. The flush
  // drops what the demuxer buffered before the seek, which av_read_frame could otherwise still
  // return.
  ffmpeg().avio_seek(demuxer->pb, 0, SEEK_SET);
  ffmpeg().avformat_flush(demuxer);
  bool have_audio = false;
  for (int n = 0; n < kSfdSearchPackets; ++n) {
    if (ffmpeg().av_read_frame(demuxer, packet) < 0) break;
    AVStream* stream = demuxer->streams[packet->stream_index];
    // Only the first audio packet with data is kept. The move leaves packet blank, so it can be
    // read into again without an unref.
    if (stream->id == kSfdAudioId && !have_audio && packet->size > 0) {
      ffmpeg().av_packet_move_ref(sfd->held_audio, packet);
      have_audio = true;
      continue;
    }
    // The header check reads seven bytes, d[i] to d[i + 6], so a shorter packet cannot hold one.
    if (stream->id == kSfdVideoId && packet->size > 6) {
      const uint8_t* d = packet->data;
      for (int i = 0; i + 6 < packet->size; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1 || d[i + 3] != 0xB3) continue;
        // Width and height are 12 bits each, packed in three bytes. For 16 01 20 (hex) the width
        // is 0x160 = 352 and the height 0x120 = 288.
        int width = (d[i + 4] << 4) | (d[i + 5] >> 4);
        int height = ((d[i + 5] & 0x0F) << 8) | d[i + 6];
        AVCodecParameters* par = stream->codecpar;
        par->width = width;
        par->height = height;
        // A negative format means none is set; 0 is FFmpeg's planar YUV 4:2:0.
        if (par->format < 0) par->format = 0;
        if (width != 0 && height != 0) {
          ffmpeg().av_packet_move_ref(sfd->held_video, packet);
          sfd->parser_in_use = 1;
          ffmpeg().av_packet_free(&packet);
          // Keep the held audio packet only when one was found.
          if (!have_audio) ffmpeg().av_packet_free(&sfd->held_audio);
          return 1;
        }
        // A header with a zero side ends the scan of this packet only; the search goes on with the
        // next one.
        break;
      }
    }
    ffmpeg().av_packet_unref(packet);
  }
  ffmpeg().av_packet_free(&packet);
  free_sfd_search(sfd);
  return 0;
}

void fmv_sfd_close(FmvSfd* sfd) {
  if (!sfd) return;
  free_sfd_search(sfd);
}

// Without a parser the packet goes to submit as it is. With one, the packet is cut into whole
// frames, so a call may submit none, one or several pieces. A negative result from the parser or
// from submit stops the loop and is returned, with the rest of the packet not submitted. The
// caller keeps ownership of packet.
int fmv_sfd_send_video(FmvSfd* sfd, AVCodecContext* video, AVPacket* packet, FmvSubmit submit, void* context) {
  if (!sfd || !sfd->parser) return submit(context, packet);
  const uint8_t* data = packet->data;
  int size = packet->size;
  AVPacket* piece = ffmpeg().av_packet_alloc();
  if (!piece) return AVERROR(ENOMEM);
  int result = 0;
  while (size > 0) {
    uint8_t* out = nullptr;
    int out_size = 0;
    // The parser keeps the bytes of an unfinished frame for the next call, so used can cover all
    // the data while out_size is 0.
    int used = ffmpeg().av_parser_parse2(sfd->parser, video, &out, &out_size, data, size, packet->pts, packet->dts,
                                packet->pos);
    if (used < 0) {
      result = used;
      break;
    }
    data += used;
    size -= used;
    if (out_size > 0) {
      // The unref clears the previous piece's properties before the copy. All pieces cut from one
      // packet carry that packet's times.
      ffmpeg().av_packet_unref(piece);
      ffmpeg().av_packet_copy_props(piece, packet);
      // The piece borrows the parser's output without a buffer reference, so submit must use or
      // copy the bytes before it returns. The pointer is cleared afterwards so that piece does not
      // keep it.
      piece->data = out;
      piece->size = out_size;
      int r = submit(context, piece);
      piece->data = nullptr;
      piece->size = 0;
      if (r < 0) {
        result = r;
        break;
      }
    }
    // A parser that ends a frame right at the start of the new data hands the frame back
    // without consuming anything: only nothing consumed and nothing handed back ends the
    // loop, or the frame that follows would be lost.
    if (used == 0 && out_size <= 0) break;
  }
  ffmpeg().av_packet_free(&piece);
  return result;
}

// Call it after the last packet: empty input tells the parser that the stream has ended, and it
// gives up the frame it was still holding. That piece has no timestamp, because a new AVPacket
// starts with AV_NOPTS_VALUE. Returns 0 when nothing was held.
int fmv_sfd_flush_video(FmvSfd* sfd, AVCodecContext* video, FmvSubmit submit, void* context) {
  if (!sfd || !sfd->parser) return 0;
  uint8_t* out = nullptr;
  int out_size = 0;
  ffmpeg().av_parser_parse2(sfd->parser, video, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, -1);
  if (out_size <= 0) return 0;
  AVPacket* piece = ffmpeg().av_packet_alloc();
  if (!piece) return AVERROR(ENOMEM);
  piece->data = out;
  piece->size = out_size;
  int r = submit(context, piece);
  piece->data = nullptr;
  piece->size = 0;
  ffmpeg().av_packet_free(&piece);
  return r;
}

// ---- Timeline ----

void fmv_timeline_init(FmvTimeline* timeline, double fps) {
  *timeline = FmvTimeline{};
  timeline->frame_duration = fps > 0 ? 1.0 / fps : 1.0 / 30.0;
}

// Returns the frame's time in seconds and moves the timeline on. With a time base of 1/90000, a
// pts of 180000 and a duration of 3600 give 2.0 and 0.04, so next becomes 2.04; a following frame
// without a pts is then placed at 2.04.
double fmv_timestamp(FmvTimeline* timeline, int64_t pts, AVRational time_base, int64_t duration) {
  double d = timeline->frame_duration;
  bool base_ok = time_base.num > 0 && time_base.den > 0;
  if (base_ok && duration > 0) d = double(duration) * time_base.num / time_base.den;
  double t = 0;
  // A missing pts, an unusable time base or a negative time all lead to the expected time.
  bool fallback = pts == AV_NOPTS_VALUE || !base_ok;
  if (!fallback) {
    t = double(pts) * time_base.num / time_base.den;
    fallback = t < 0 || !std::isfinite(t);
  }
  if (fallback) {
    t = timeline->next;
    timeline->fallbacks++;
  }
  // A time that goes backwards, or that leaps more than a second past the next expected one
  // (a clock that jumps), is not the movie's cadence: the frame takes the expected time, so
  // the pictures go on beside the sound instead of waiting for a time the clock never brings.
  if (timeline->has_last && (!(t > timeline->last) || t > timeline->next + kFmvTimestampLeapSeconds)) {
    // A time equal to the last one counts as going backwards too. The first frame is not checked,
    // having nothing to be compared with.
    t = timeline->next;
    timeline->clamped++;
  }
  // A positive duration keeps next ahead of last, which is what makes the expected time a valid
  // replacement for a bad one.
  if (!(d > 0) || !std::isfinite(d)) d = 1.0 / 30.0;
  timeline->frame_duration = d;
  timeline->last = t;
  timeline->next = t + d;
  timeline->has_last = 1;
  return t;
}

// ---- Audio ----

int fmv_audio_decode_create(FmvAudioDecode* audio, AVCodecContext* decoder, const VDFmvAudioSink* sink,
                            int* error_out) {
  *audio = FmvAudioDecode{};
  if (error_out) *error_out = 0;
  int rate = decoder ? decoder->sample_rate : 0;
  AVChannelLayout input{};
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  // This error stands when there is no decoder, or when its rate or channel count is not positive.
  int r = AVERROR(EINVAL);
  if (decoder && rate > 0 && decoder->ch_layout.nb_channels > 0) {
    // A layout known only by its channel count gets the usual one for that count.
    if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
      ffmpeg().av_channel_layout_default(&input, decoder->ch_layout.nb_channels);
    else
      r = ffmpeg().av_channel_layout_copy(&input, &decoder->ch_layout);
    // Input and output rates are the same, so the resampler changes only the sample format and the
    // channel layout, to interleaved float stereo.
    r = ffmpeg().swr_alloc_set_opts2(&audio->resampler, &stereo, AV_SAMPLE_FMT_FLT, rate, &input, decoder->sample_fmt, rate,
                            0, nullptr);
    if (r >= 0) r = ffmpeg().swr_init(audio->resampler);
  }
  if (r >= 0) {
    audio->frame = ffmpeg().av_frame_alloc();
    if (!audio->frame) r = AVERROR(ENOMEM);
  }
  ffmpeg().av_channel_layout_uninit(&input);
  // The decoder is taken over in either case: freed here on failure, kept in audio on success. The
  // caller must not free it after this call.
  if (r < 0) {
    ffmpeg().swr_free(&audio->resampler);
    ffmpeg().av_frame_free(&audio->frame);
    ffmpeg().avcodec_free_context(&decoder);
    audio->last_error = r;
    if (error_out) *error_out = r;
    return r;
  }
  audio->decoder = decoder;
  // The shape the resampler was made for; audio_receive_step checks each frame against it.
  audio->input_channels = decoder->ch_layout.nb_channels;
  audio->input_format = decoder->sample_fmt;
  audio->output_rate = uint32_t(rate);
  if (sink) {
    audio->user = sink->user;
    audio->queue = sink->queue;
    audio->queued_seconds = sink->queued_seconds;
  }
  return 0;
}

void fmv_audio_decode_close(FmvAudioDecode* audio) {
  if (!audio) return;
  ffmpeg().swr_free(&audio->resampler);
  ffmpeg().av_frame_free(&audio->frame);
  ffmpeg().avcodec_free_context(&audio->decoder);
}

namespace {

// count is in stereo frames, so 1024 stands for 2048 floats. Without a queue the samples are
// counted and dropped; a queue that refuses them is reported as ENOMEM, and they are not counted.
int deliver(FmvAudioDecode* audio, const float* samples, int count) {
  if (count <= 0) return kStepHandled;
  if (audio->queue && !audio->queue(audio->user, samples, size_t(count), int(audio->output_rate))) {
    audio->last_error = AVERROR(ENOMEM);
    return kStepError;
  }
  audio->samples_delivered += uint32_t(count);
  return kStepHandled;
}

// Takes at most one frame from the decoder, converts it and delivers it. Callers repeat it while
// it returns kStepHandled; kStepWantsInput means that the decoder needs another packet first.
int audio_receive_step(void* context) {
  auto* audio = static_cast<FmvAudioDecode*>(context);
  int r = ffmpeg().avcodec_receive_frame(audio->decoder, audio->frame);
  if (r == AVERROR(EAGAIN)) return kStepWantsInput;
  if (r == AVERROR_EOF) return kStepEnd;
  if (r < 0) {
    audio->last_error = r;
    return kStepError;
  }
  AVFrame* frame = audio->frame;
  int in_rate = audio->decoder->sample_rate > 0 ? audio->decoder->sample_rate : int(audio->output_rate);
  // The resampler reads as many planes and samples as it was made for: a frame of another
  // shape would be read past its end.
  if (frame->ch_layout.nb_channels != audio->input_channels || frame->format != audio->input_format ||
      frame->sample_rate != int(audio->output_rate)) {
    ffmpeg().av_frame_unref(frame);
    audio->last_error = AVERROR(EINVAL);
    return kStepError;
  }
  // Room for this frame plus what the resampler still holds, rounded up so that the output cannot
  // fall short. At 48000 Hz on both sides, 1024 samples with no delay need 1024 stereo frames, or
  // 2048 floats.
  int64_t out = ffmpeg().av_rescale_rnd(ffmpeg().swr_get_delay(audio->resampler, in_rate) + frame->nb_samples, audio->output_rate,
                               in_rate, AV_ROUND_UP);
  std::vector<float> buffer;
  try {
    buffer.resize(size_t(out > 0 ? out : 0) * 2);
  } catch (...) {
    ffmpeg().av_frame_unref(frame);
    audio->last_error = AVERROR(ENOMEM);
    return kStepError;
  }
  // Interleaved output has a single plane. The input comes from extended_data, because data has
  // room for only eight planes.
  uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(buffer.data())};
  int n = ffmpeg().swr_convert(audio->resampler, planes, int(out), const_cast<const uint8_t**>(frame->extended_data),
                      frame->nb_samples);
  ffmpeg().av_frame_unref(frame);
  if (n < 0) {
    audio->last_error = n;
    return kStepError;
  }
  return deliver(audio, buffer.data(), n);
}

int audio_send_flush(void* context) {
  auto* audio = static_cast<FmvAudioDecode*>(context);
  int r = ffmpeg().avcodec_send_packet(audio->decoder, nullptr);
  // AVERROR_EOF means a flush was sent before, which serves as well. EAGAIN means that decoded
  // frames must be taken out first, which fmv_decoder_drain does before it asks again.
  if (r == 0 || r == AVERROR_EOF) return kFlushSent;
  if (r == AVERROR(EAGAIN)) return kFlushEmptyFirst;
  audio->last_error = r;
  return kFlushError;
}

// Null input makes swr_convert give out the samples it still holds. It is repeated until no delay
// is left or nothing comes out.
int audio_flush_tail(void* context) {
  auto* audio = static_cast<FmvAudioDecode*>(context);
  int in_rate = audio->decoder->sample_rate > 0 ? audio->decoder->sample_rate : int(audio->output_rate);
  int64_t left = ffmpeg().av_rescale_rnd(ffmpeg().swr_get_delay(audio->resampler, in_rate), audio->output_rate, in_rate, AV_ROUND_UP);
  if (left <= 0) return kStepEnd;
  std::vector<float> buffer(size_t(left) * 2);
  uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(buffer.data())};
  int n = ffmpeg().swr_convert(audio->resampler, planes, int(left), nullptr, 0);
  if (n < 0) {
    audio->last_error = n;
    return kStepError;
  }
  if (n == 0) return kStepEnd;
  return deliver(audio, buffer.data(), n);
}

}  // namespace

int fmv_audio_decode_send_packet(FmvAudioDecode* audio, AVPacket* packet) {
  if (!audio || !audio->decoder || !packet) return AVERROR(EINVAL);
  int block = audio->decoder->block_align;
  // An ADX block is 18 bytes per channel when the decoder names no size. For stereo that is 36, so
  // a 1000-byte packet is sent as 972 bytes, and one of 20 bytes is skipped with a result of 0.
  if (block <= 0 && audio->decoder->codec_id == AV_CODEC_ID_ADPCM_ADX)
    block = 18 * (audio->decoder->ch_layout.nb_channels > 0 ? audio->decoder->ch_layout.nb_channels : 1);
  int size = packet->size;
  if (block > 0) {
    size -= size % block;
    if (size < block) return 0;
  }
  // The packet is the caller's: its real size is put back on each path out from here.
  int whole = packet->size;
  packet->size = size;
  int r = ffmpeg().avcodec_send_packet(audio->decoder, packet);
  // The decoder did not take the packet because its output is full. The waiting frames are
  // received, then the same packet is sent once more.
  if (r == AVERROR(EAGAIN)) {
    int s;
    while ((s = audio_receive_step(audio)) == kStepHandled) {
    }
    if (s == kStepError) {
      packet->size = whole;
      return audio->last_error;
    }
    r = ffmpeg().avcodec_send_packet(audio->decoder, packet);
  }
  packet->size = whole;
  if (r < 0 && r != AVERROR_EOF) {
    audio->last_error = r;
    return r;
  }
  int s;
  // Takes out everything this packet produced, so the sound reaches the sink now and the decoder
  // has room for the next packet.
  while ((s = audio_receive_step(audio)) == kStepHandled) {
  }
  return s == kStepError ? audio->last_error : 0;
}

// The context passed to fmv_decoder_drain with these must be the FmvAudioDecode, since each
// function casts it back to that.
FmvDecoderDrainOps fmv_audio_decode_drain_ops() { return FmvDecoderDrainOps{audio_send_flush, audio_receive_step, audio_flush_tail}; }

int fmv_audio_decode_sample_rate(const FmvAudioDecode* audio) { return audio ? int(audio->output_rate) : 0; }
uint32_t fmv_audio_decode_samples(const FmvAudioDecode* audio) { return audio ? audio->samples_delivered : 0; }
int fmv_audio_decode_error(const FmvAudioDecode* audio) { return audio ? audio->last_error : AVERROR(EINVAL); }

// ---- Draining ----

int fmv_decoder_drain(FmvDecoderDrain* state, const FmvDecoderDrainOps* ops, void* context) {
  // Returns 1 when all is drained, 0 when a step reports kStepFull, and -1 on an error. After 0,
  // call again with the same state: its flags record the finished stages, so the work resumes
  // where it stopped.
  while (!state->flush_sent) {
    int f = ops->send_flush(context);
    if (f == kFlushSent) {
      state->flush_sent = 1;
      break;
    }
    if (f != kFlushEmptyFirst) return -1;
    int s;
    while ((s = ops->receive_step(context)) == kStepHandled) {
    }
    if (s == kStepFull) return 0;
    // The decoder has already reached its end, so no flush is needed and only the tail remains.
    if (s == kStepEnd) {
      state->flush_sent = 1;
      state->drained = 1;
      break;
    }
    // Wanting input means that the waiting frames are out, so the loop tries the flush again.
    if (s != kStepWantsInput) return -1;
  }
  // After the flush no more input can follow, so kStepWantsInput is an error here, unlike in the
  // loop above.
  while (!state->drained) {
    int s = ops->receive_step(context);
    if (s == kStepHandled) continue;
    if (s == kStepFull) return 0;
    if (s == kStepEnd) {
      state->drained = 1;
      break;
    }
    return -1;
  }
  // Optional last stage, for what is left behind the decoder; for audio, the samples still in the
  // resampler.
  if (ops->flush_tail) {
    while (!state->tail_flushed) {
      int s = ops->flush_tail(context);
      if (s == kStepHandled) continue;
      if (s == kStepFull) return 0;
      if (s == kStepEnd) break;
      return -1;
    }
  }
  // Set even when there is no tail step. With all three flags set, a further call returns 1
  // without running any step.
  state->tail_flushed = 1;
  return 1;
}

}  // namespace vd::media
