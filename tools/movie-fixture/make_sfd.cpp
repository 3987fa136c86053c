// vd_make_sfd: writes a small SFD-style movie for the tests and the fixture program, an MPEG
// program stream with one MPEG-1 video stream (stream 0x1E0) and one ADX ADPCM audio stream
// (0x1C0), both encoded by FFmpeg's own encoders. The picture and the sound are those of
// sfd_pattern.h, so a reader can check which frame it is looking at and what it hears.
//
//   vd_make_sfd OUT --size WxH --seconds S [--fps N] [--rate R] [--channels C]
//               [--mpeg2] [--mp2] [--no-signature] [--jump AT:BY]
//
// FFmpeg's "mpeg" muxer takes no ADX stream, so the ADX packets are handed to it declared as
// MPEG audio: it only frames the packets and does not look inside them. A reader's "mpeg"
// demuxer types stream 0x1C0 as ADX only when the file begins with the six bytes "Sofdec",
// which the generator writes ahead of the first pack. The last three options make files a
// movie player must refuse: MPEG-2 video, MP2 audio, or no signature (the ADX packets are
// then read as MP2). --jump moves the timestamps of every packet from AT seconds on by BY
// seconds, as a movie whose clock jumps: the pictures and the sound stay those of a movie
// without the jump.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "sfd_pattern.h"

namespace {

struct Options {
  std::string out;
  int width = 0, height = 0;
  double seconds = 0;
  int fps = 30;
  int rate = 22050;
  int channels = 1;
  bool mpeg2 = false, mp2 = false, signature = true;
  double jump_at = 0, jump_by = 0;  // no jump when jump_by is 0
};

int usage() {
  fprintf(stderr,
          "usage: vd_make_sfd OUT --size WxH --seconds S [--fps N] [--rate R] [--channels C] [--mpeg2] [--mp2] "
          "[--no-signature] [--jump AT:BY]\n");
  return 2;
}

bool parse(int argc, char** argv, Options* o) {
  if (argc < 2) return false;
  o->out = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--size") {
      const char* v = value();
      if (!v || sscanf(v, "%dx%d", &o->width, &o->height) != 2) return false;
    } else if (a == "--seconds") {
      const char* v = value();
      if (!v) return false;
      o->seconds = atof(v);
    } else if (a == "--fps") {
      const char* v = value();
      if (!v) return false;
      o->fps = atoi(v);
    } else if (a == "--rate") {
      const char* v = value();
      if (!v) return false;
      o->rate = atoi(v);
    } else if (a == "--channels") {
      const char* v = value();
      if (!v) return false;
      o->channels = atoi(v);
    } else if (a == "--mpeg2") {
      o->mpeg2 = true;
    } else if (a == "--mp2") {
      o->mp2 = true;
    } else if (a == "--no-signature") {
      o->signature = false;
    } else if (a == "--jump") {
      const char* v = value();
      if (!v || sscanf(v, "%lf:%lf", &o->jump_at, &o->jump_by) != 2 || !(o->jump_at >= 0) || !(o->jump_by > 0) ||
          o->jump_by > 100000)
        return false;
    } else {
      return false;
    }
  }
  // MPEG-1 video wants even sizes and one of its standard frame rates.
  return o->width >= 16 && o->height >= 16 && o->width % 2 == 0 && o->height % 2 == 0 && o->width <= 4096 &&
         o->height <= 4096 && o->seconds > 0 && o->seconds <= 600 && (o->fps == 24 || o->fps == 25 || o->fps == 30 ||
                                                                      o->fps == 50 || o->fps == 60) &&
         o->rate >= 8000 && o->rate <= 48000 && (o->channels == 1 || o->channels == 2);
}

int fail(const char* what, int code) {
  char text[128];
  av_strerror(code, text, sizeof text);
  fprintf(stderr, "vd_make_sfd: %s: %s\n", what, text);
  return 1;
}

struct Writer {
  AVFormatContext* mux = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  AVStream* video_stream = nullptr;
  AVStream* audio_stream = nullptr;
  AVPacket* packet = nullptr;
  double jump_at = 0, jump_by = 0;

  ~Writer() {
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    av_packet_free(&packet);
    if (mux) {
      if (mux->pb) avio_closep(&mux->pb);
      avformat_free_context(mux);
    }
  }

  // Sends one frame (or the flush) and writes every packet the encoder gives back.
  int encode(AVCodecContext* c, AVStream* s, AVFrame* frame) {
    int r = avcodec_send_frame(c, frame);
    if (r < 0) return r;
    for (;;) {
      r = avcodec_receive_packet(c, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
      if (r < 0) return r;
      av_packet_rescale_ts(packet, c->time_base, s->time_base);
      if (jump_by > 0 && packet->pts != AV_NOPTS_VALUE && packet->pts * av_q2d(s->time_base) >= jump_at) {
        const int64_t by = int64_t(std::llround(jump_by / av_q2d(s->time_base)));
        packet->pts += by;
        if (packet->dts != AV_NOPTS_VALUE) packet->dts += by;
      }
      packet->stream_index = s->index;
      r = av_interleaved_write_frame(mux, packet);
      if (r < 0) return r;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) return usage();
  av_log_set_level(AV_LOG_ERROR);
  std::string body = o.out + ".body";
  Writer w;
  w.jump_at = o.jump_at;
  w.jump_by = o.jump_by;
  int r = avformat_alloc_output_context2(&w.mux, nullptr, "mpeg", body.c_str());
  if (r < 0) return fail("mpeg muxer", r);
  w.packet = av_packet_alloc();

  // Video.
  const AVCodec* vcodec = avcodec_find_encoder(o.mpeg2 ? AV_CODEC_ID_MPEG2VIDEO : AV_CODEC_ID_MPEG1VIDEO);
  if (!vcodec) return fail("no MPEG video encoder", AVERROR_ENCODER_NOT_FOUND);
  w.video = avcodec_alloc_context3(vcodec);
  w.video->width = o.width;
  w.video->height = o.height;
  w.video->pix_fmt = AV_PIX_FMT_YUV420P;
  w.video->time_base = AVRational{1, o.fps};
  w.video->framerate = AVRational{o.fps, 1};
  w.video->gop_size = 12;
  w.video->max_b_frames = 0;
  w.video->bit_rate = 4000000;
  w.video->flags |= AV_CODEC_FLAG_QSCALE;
  if ((r = avcodec_open2(w.video, vcodec, nullptr)) < 0) return fail("video encoder", r);
  w.video_stream = avformat_new_stream(w.mux, nullptr);
  avcodec_parameters_from_context(w.video_stream->codecpar, w.video);
  w.video_stream->time_base = w.video->time_base;
  w.video_stream->avg_frame_rate = w.video->framerate;

  // Audio.
  const AVCodec* acodec = avcodec_find_encoder(o.mp2 ? AV_CODEC_ID_MP2 : AV_CODEC_ID_ADPCM_ADX);
  if (!acodec) return fail("no audio encoder", AVERROR_ENCODER_NOT_FOUND);
  w.audio = avcodec_alloc_context3(acodec);
  w.audio->sample_fmt = AV_SAMPLE_FMT_S16;
  w.audio->sample_rate = o.rate;
  av_channel_layout_default(&w.audio->ch_layout, o.channels);
  w.audio->time_base = AVRational{1, o.rate};
  w.audio->bit_rate = o.mp2 ? 128000 : int64_t(o.rate) * o.channels * 18 * 8 / 32;
  if ((r = avcodec_open2(w.audio, acodec, nullptr)) < 0) return fail("audio encoder", r);
  w.audio_stream = avformat_new_stream(w.mux, nullptr);
  avcodec_parameters_from_context(w.audio_stream->codecpar, w.audio);
  w.audio_stream->codecpar->codec_id = AV_CODEC_ID_MP2;  // what the muxer accepts; see above
  w.audio_stream->codecpar->bit_rate = w.audio->bit_rate;
  w.audio_stream->time_base = w.audio->time_base;

  if ((r = avio_open(&w.mux->pb, body.c_str(), AVIO_FLAG_WRITE)) < 0) return fail("cannot write", r);
  // No preload: the first frame is due at time 0, as in the game's movies.
  AVDictionary* mux_options = nullptr;
  av_dict_set(&mux_options, "preload", "0", 0);
  r = avformat_write_header(w.mux, &mux_options);
  av_dict_free(&mux_options);
  if (r < 0) return fail("muxer header", r);

  AVFrame* picture = av_frame_alloc();
  picture->format = AV_PIX_FMT_YUV420P;
  picture->width = o.width;
  picture->height = o.height;
  av_frame_get_buffer(picture, 0);
  AVFrame* sound = av_frame_alloc();
  sound->format = AV_SAMPLE_FMT_S16;
  sound->sample_rate = o.rate;
  av_channel_layout_copy(&sound->ch_layout, &w.audio->ch_layout);
  sound->nb_samples = w.audio->frame_size > 0 ? w.audio->frame_size : 1024;
  av_frame_get_buffer(sound, 0);

  const int frames = int(std::lround(o.seconds * o.fps));
  const int64_t samples = std::llround(o.seconds * o.rate);
  int64_t sample = 0;
  for (int n = 0; n < frames || sample < samples;) {
    // Whichever stream is behind goes next, so the muxer sees them in time order.
    bool video_next = n < frames && (sample >= samples || double(n) / o.fps <= double(sample) / o.rate);
    if (video_next) {
      av_frame_make_writable(picture);
      for (int y = 0; y < o.height; ++y)
        for (int x = 0; x < o.width; ++x)
          picture->data[0][y * picture->linesize[0] + x] = vd::moviefixture::pattern_luma(x, y, o.width, o.height, n);
      for (int y = 0; y < o.height / 2; ++y) {
        memset(picture->data[1] + y * picture->linesize[1], 128, size_t(o.width / 2));
        memset(picture->data[2] + y * picture->linesize[2], 128, size_t(o.width / 2));
      }
      picture->pts = n;
      picture->quality = FF_QP2LAMBDA * 2;
      if ((r = w.encode(w.video, w.video_stream, picture)) < 0) return fail("video encoding", r);
      ++n;
    } else {
      av_frame_make_writable(sound);
      int count = int(std::min<int64_t>(sound->nb_samples, samples - sample));
      int16_t* pcm = reinterpret_cast<int16_t*>(sound->data[0]);
      for (int i = 0; i < sound->nb_samples; ++i) {
        double t = double(sample + i) / o.rate;
        int16_t v = i < count ? int16_t(std::lround(32767.0 * vd::moviefixture::kToneAmplitude *
                                                    std::sin(2 * M_PI * vd::moviefixture::kToneHz * t)))
                              : 0;
        for (int c = 0; c < o.channels; ++c) pcm[i * o.channels + c] = v;
      }
      sound->pts = sample;
      if ((r = w.encode(w.audio, w.audio_stream, sound)) < 0) return fail("audio encoding", r);
      sample += sound->nb_samples;
    }
  }
  av_frame_free(&picture);
  av_frame_free(&sound);
  if ((r = w.encode(w.video, w.video_stream, nullptr)) < 0) return fail("video flush", r);
  if ((r = w.encode(w.audio, w.audio_stream, nullptr)) < 0) return fail("audio flush", r);
  if ((r = av_write_trailer(w.mux)) < 0) return fail("muxer trailer", r);
  avio_closep(&w.mux->pb);

  // The signature, then the program stream.
  FILE* in = fopen(body.c_str(), "rb");
  FILE* out = fopen(o.out.c_str(), "wb");
  if (!in || !out) {
    if (in) fclose(in);
    if (out) fclose(out);
    fprintf(stderr, "vd_make_sfd: cannot write %s\n", o.out.c_str());
    return 1;
  }
  bool ok = !o.signature || fwrite("Sofdec", 1, 6, out) == 6;
  std::vector<char> buffer(1 << 16);
  size_t got;
  while (ok && (got = fread(buffer.data(), 1, buffer.size(), in)) > 0) ok = fwrite(buffer.data(), 1, got, out) == got;
  fclose(in);
  ok = fclose(out) == 0 && ok;
  remove(body.c_str());
  if (!ok) {
    fprintf(stderr, "vd_make_sfd: cannot write %s\n", o.out.c_str());
    return 1;
  }
  return 0;
}
