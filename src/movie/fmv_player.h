// The native movie player: one SFD movie (an MPEG program stream with one MPEG-1 video and
// one ADX ADPCM audio stream) played with FFmpeg. Video is decoded ahead into a queue of 16
// BGRA frames with presentation times; audio is decoded to float stereo and handed to the
// caller's sink; each update presents the frame due at the caller's clock. It knows nothing
// of the guest: the movie overrides copy its current image into the game's own.
// Every call comes from the one guest thread that runs the game's movie calls.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVFormatContext;
struct AVIOContext;
struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;
struct AVRational;
struct SwsContext;
struct SwrContext;

namespace vd::media {

// Where decoded audio goes. Either callback may be absent.
struct VDFmvAudioSink {
  uint64_t user;
  // Float stereo frames at `rate` Hz: nonzero when taken.
  int (*queue)(uint64_t user, const float* frames, size_t count, int rate);
  // Seconds of audio the sink still holds.
  double (*queued_seconds)(uint64_t user);
};

enum FmvState : uint32_t { kFmvReady = 0, kFmvPlaying = 1, kFmvPaused = 2, kFmvFinished = 3, kFmvFailed = 4 };

inline constexpr int kFmvQueueFrames = 16;
// Video packets read while the frame queue is full and the audio still short: the audio
// that follows them in the file is decoded in time, and they are decoded in order once
// the queue has room. Bounded by count and by bytes.
inline constexpr int kFmvPendingVideoPackets = 1024;
inline constexpr size_t kFmvPendingVideoBytes = 16u << 20;
// A timestamp further than this past the next expected time is a jump of the movie's clock.
inline constexpr double kFmvTimestampLeapSeconds = 1.0;

// Step codes of a receive step, a send flush and a tail flush.
enum : int { kStepHandled = 0, kStepFull = 1, kStepWantsInput = 2, kStepEnd = 3, kStepError = 4 };
enum : int { kFlushSent = 0, kFlushEmptyFirst = 1, kFlushError = 2 };

struct FmvSfd {
  AVCodecParserContext* parser;
  AVPacket* held_audio;
  AVPacket* held_video;
  uint32_t parser_in_use;
};

struct FmvTimeline {
  double next;
  double frame_duration;
  double last;
  uint32_t fallbacks;
  uint32_t clamped;
  int has_last;
};

struct FmvAudioDecode {
  AVCodecContext* decoder;
  SwrContext* resampler;
  AVFrame* frame;
  uint64_t user;
  int (*queue)(uint64_t user, const float* frames, size_t count, int rate);
  double (*queued_seconds)(uint64_t user);
  uint32_t output_rate;
  uint32_t samples_delivered;
  int last_error;
  // What the resampler was made for: a frame of another shape is refused.
  int input_channels;
  int input_format;
};

struct FmvDecoderDrain {
  int flush_sent;
  int drained;
  int tail_flushed;
};

struct FmvDecoderDrainOps {
  int (*send_flush)(void* context);
  int (*receive_step)(void* context);
  int (*flush_tail)(void* context);  // may be null
};

struct FmvQueuedFrame {
  uint8_t* pixels;  // width x height x 4, allocated on first use
  double time;
};

struct FmvPlayer {
  int fd;            // the movie file, read by the demuxer through `io`
  AVIOContext* io;
  AVFormatContext* demuxer;
  AVCodecContext* video;
  FmvSfd sfd;
  FmvAudioDecode audio;
  SwsContext* scaler;
  AVFrame* frame;
  AVPacket* packet;
  int video_stream;
  int audio_stream;
  int width;
  int height;
  uint32_t end_of_file;
  FmvDecoderDrain video_drain;
  FmvDecoderDrain audio_drain;
  int last_video_error;
  uint32_t state;
  VDFmvAudioSink sink;
  FmvTimeline timeline;
  FmvQueuedFrame queue[kFmvQueueFrames];
  int queue_head;
  int queue_count;
  uint8_t* image;
  int has_image;
  uint32_t frames_decoded;
  uint32_t frames_displayed;
  uint32_t frames_dropped;
  uint32_t failures;
  int scaler_format;  // the pixel format the scaler was made for
  // Video packets waiting for room in the frame queue, oldest at pending_head.
  AVPacket* pending_video[kFmvPendingVideoPackets];
  int pending_head;
  int pending_count;
  size_t pending_bytes;
  uint32_t pending_most;  // the most ever waiting at once
  // The clock of the previous update (has_clock once there was one): a clock that stands
  // still after the streams ended will not bring the remaining frames due.
  double last_clock;
  int has_clock;
};

// Opening and closing. `path` must be absolute; null with the reason in `error`.
FmvPlayer* fmv_open(const char* path, const VDFmvAudioSink* sink, char* error, size_t error_size);
// The same with a look at the demuxer after its stream search and before the SFD
// preparation (the tests use it to take the demuxer's typing away).
using FmvBeforePrepare = void (*)(AVFormatContext* demuxer);
FmvPlayer* fmv_open_with(const char* path, const VDFmvAudioSink* sink, char* error, size_t error_size,
                         FmvBeforePrepare before_prepare);
void fmv_close(FmvPlayer* player);

void fmv_play(FmvPlayer* player);
void fmv_pause(FmvPlayer* player, int paused);
// -1 failed, 0 no new image, 1 a new image is current.
int fmv_update(FmvPlayer* player, double clock_seconds);
// 1 when the current image was copied, rows `pitch` bytes apart.
int fmv_copy_bgra(const FmvPlayer* player, void* destination, size_t destination_size, size_t pitch);

int fmv_width(const FmvPlayer* player);
int fmv_height(const FmvPlayer* player);
int fmv_sample_rate(const FmvPlayer* player);
uint32_t fmv_state(const FmvPlayer* player);  // kFmvFailed for null
uint32_t fmv_decoded_frames(const FmvPlayer* player);
uint32_t fmv_decoded_audio_frames(const FmvPlayer* player);
// 1 once every audio frame of the movie has gone to the sink (the file read to its end and
// the audio decoder drained and its tail flushed); 0 before, and for null.
int fmv_audio_complete(const FmvPlayer* player);
void fmv_report(const FmvPlayer* player);

// 1 only for "mpeg" / "mpeg1video" / "adpcm_adx".
int fmv_codec_policy(const char* format, const char* video_codec, const char* audio_codec);

// SFD stream set-up and the MPEG-1 packet parser.
void fmv_sfd_configure_probe(AVFormatContext* demuxer);
// After the stream search: 1 when it forced codecs and found the sequence header (the two
// held packets and the parser flag are then set), else 0.
int fmv_sfd_prepare(FmvSfd* sfd, AVFormatContext* demuxer);
void fmv_sfd_close(FmvSfd* sfd);
using FmvSubmit = int (*)(void* context, AVPacket* packet);
int fmv_sfd_send_video(FmvSfd* sfd, AVCodecContext* video, AVPacket* packet, FmvSubmit submit, void* context);
int fmv_sfd_flush_video(FmvSfd* sfd, AVCodecContext* video, FmvSubmit submit, void* context);

// Timestamps.
void fmv_timeline_init(FmvTimeline* timeline, double fps);
double fmv_timestamp(FmvTimeline* timeline, int64_t pts, AVRational time_base, int64_t duration);

// Audio decoding. Create takes the decoder context: a failure frees it too.
int fmv_audio_decode_create(FmvAudioDecode* audio, AVCodecContext* decoder, const VDFmvAudioSink* sink,
                            int* error_out);
void fmv_audio_decode_close(FmvAudioDecode* audio);
int fmv_audio_decode_send_packet(FmvAudioDecode* audio, AVPacket* packet);
FmvDecoderDrainOps fmv_audio_decode_drain_ops();
int fmv_audio_decode_sample_rate(const FmvAudioDecode* audio);
uint32_t fmv_audio_decode_samples(const FmvAudioDecode* audio);
int fmv_audio_decode_error(const FmvAudioDecode* audio);

// 1 done, 0 come back later, -1 error.
int fmv_decoder_drain(FmvDecoderDrain* state, const FmvDecoderDrainOps* ops, void* context);

// The movie probe: follows decoded frames into the game's image and its texture upload.
struct FmvProbeStats {
  unsigned long decoded;
  unsigned long padded_checks;
  unsigned long padded_mismatched_rows;
  unsigned long upload_candidates;
  unsigned long exact_uploads;
  unsigned long upload_mismatched_rows;
  unsigned long complete_chains;
  unsigned long last_chain_sequence;
};
void fmv_probe_begin(const char* movie_name);
void fmv_probe_decoded(const void* pixels, int width, int height, size_t pitch);
void fmv_probe_padded(const void* pixels, size_t bytes, size_t pitch);
void fmv_probe_upload(const void* pixels, size_t bytes, int texture_width, int texture_height, size_t pitch);
void fmv_probe_get_stats(FmvProbeStats* out);
int fmv_probe_active();
void fmv_probe_report();
void fmv_probe_end();

}  // namespace vd::media
