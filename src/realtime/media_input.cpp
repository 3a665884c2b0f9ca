/*
 * Opens a media container, decodes its first audio or video stream, and turns the frames into
 * 16-bit mono PCM or JPEG pictures. The MediaInput constructor picks the stream and opens the
 * decoder; next_frame then takes frames out of the decoder, feeding it packets whenever it runs
 * dry, until the input ends. PcmResampler configures itself from the first frame it gets and is
 * flushed after the last one. encode_jpeg goes through a packed RGB buffer to libjpeg, whose
 * errors come back by longjmp and leave as exceptions.
 */
#include "media_input.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
#include <jpeglib.h>
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace qorv_zavodizod::realtime_session::detail {

namespace {

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// The code travels beside the text, so that a caller can tell failures apart through
// MediaError::code() without parsing the message.
[[noreturn]] void throw_media(const std::string& what, int code) {
  throw MediaError(what + ": " + av_text(code), code);
}

// base has to stay the first member: libjpeg knows only a pointer to it, and jpeg_fail casts that
// pointer back to the whole struct. text is borrowed from the caller and needs room for
// JMSG_LENGTH_MAX characters.
struct JpegErrors {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char* text;
};

// Replaces libjpeg's default error_exit, which ends the process. It must not return, as libjpeg
// does not expect to go on after a fatal error.
void jpeg_fail(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->text);
  std::longjmp(errors->jump, 1);
}

// libjpeg leaves through longjmp on an error, so this frame holds nothing with a destructor.
bool jpeg_from_rgb(const uint8_t* rgb, int w, int h, std::string& bytes, char* error_text) {
  jpeg_compress_struct c;
  JpegErrors errors;
  errors.text = error_text;
  c.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = &jpeg_fail;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  // Set before the first libjpeg call that can fail, since jpeg_fail may jump here from any of
  // those below.
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&c);
    std::free(out);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out, &out_size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  // The colour space and component count have to be known before jpeg_set_defaults, which derives
  // its settings from them.
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The encoder's defaults (quality 75).
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // Rows are packed without padding: at a width of 640, row 2 starts at byte 2 * 640 * 3 = 3840.
    // The cast only satisfies libjpeg's non-const row type; the pixels are read, not written.
    auto row = const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(c.next_scanline) * w * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  // Writes out the remaining data and settles out and out_size, so the bytes can be copied only
  // after it.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  bytes.assign(reinterpret_cast<const char*>(out), out_size);
  std::free(out);
  return true;
}

}  // namespace

MediaError::MediaError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}

// Owns the FFmpeg objects. The free functions accept null pointers, so the destructor also cleans
// up after a MediaInput constructor that threw halfway.
struct MediaInput::Impl {
  AVFormatContext* container = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream_index = -1;
  bool input_done = false;

  ~Impl() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&container);
  }

  // Serves both the first opening and a restart: an existing decoder is freed first, and clearing
  // input_done lets next_frame read packets again. stream_index must already be valid.
  void open_decoder() {
    avcodec_free_context(&codec);
    const AVCodecParameters* par = container->streams[stream_index]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (!decoder) throw MediaError("No decoder for the stream", AVERROR_DECODER_NOT_FOUND);
    codec = avcodec_alloc_context3(decoder);
    if (!codec) throw MediaError("Out of memory", AVERROR(ENOMEM));
    int rc = avcodec_parameters_to_context(codec, par);
    if (rc < 0) throw_media("Cannot set up the decoder", rc);
    rc = avcodec_open2(codec, decoder, nullptr);
    if (rc < 0) throw_media("Cannot open the decoder", rc);
    input_done = false;
  }
};

MediaInput::MediaInput(const std::string& url, const std::string& format,
                       const std::map<std::string, std::string>& options, Kind kind)
    : impl_(std::make_unique<Impl>()) {
  const AVInputFormat* input_format = nullptr;
  if (!format.empty()) {
    // Capture devices can be found by name only once registered. The static initialiser does this
    // a single time, on the first input with a named format.
    static const bool devices = (avdevice_register_all(), true);
    (void)devices;
    input_format = av_find_input_format(format.c_str());
    if (!input_format) throw MediaError("Unknown input format '" + format + "'", AVERROR_DEMUXER_NOT_FOUND);
  }
  AVDictionary* dict = nullptr;
  for (const auto& [k, v] : options) av_dict_set(&dict, k.c_str(), v.c_str(), 0);
  int rc = avformat_open_input(&impl_->container, url.c_str(), input_format, &dict);
  // avformat_open_input leaves the options it did not use in dict, so it is freed before the check
  // for failure, on both paths.
  av_dict_free(&dict);
  if (rc < 0) throw_media("Cannot open '" + url + "'", rc);
  rc = avformat_find_stream_info(impl_->container, nullptr);
  if (rc < 0) throw_media("Cannot read the stream information of '" + url + "'", rc);
  const AVMediaType wanted = kind == Kind::AUDIO ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
  // The first stream of the kind in stream order.
  for (unsigned i = 0; i < impl_->container->nb_streams; ++i) {
    if (impl_->container->streams[i]->codecpar->codec_type == wanted) {
      impl_->stream_index = static_cast<int>(i);
      break;
    }
  }
  if (impl_->stream_index < 0)
    throw MediaError(std::string("'") + url + "' has no " + (kind == Kind::AUDIO ? "audio" : "video") + " stream",
                     AVERROR_STREAM_NOT_FOUND);
  impl_->packet = av_packet_alloc();
  impl_->frame = av_frame_alloc();
  if (!impl_->packet || !impl_->frame) throw MediaError("Out of memory", AVERROR(ENOMEM));
  impl_->open_decoder();
}

MediaInput::~MediaInput() = default;

// Asks the decoder first and reads a packet only on EAGAIN, because one packet may give several
// frames or none. The frame returned belongs to Impl and is overwritten by the next call.
AVFrame* MediaInput::next_frame() {
  Impl& s = *impl_;
  while (true) {
    int rc = avcodec_receive_frame(s.codec, s.frame);
    if (rc == 0) return s.frame;
    if (rc == AVERROR_EOF) return nullptr;
    if (rc != AVERROR(EAGAIN)) throw_media("Cannot decode a frame", rc);
    if (s.input_done) return nullptr;
    rc = av_read_frame(s.container, s.packet);
    if (rc == AVERROR_EOF) {
      // Drain what the decoder still holds.
      s.input_done = true;
      // A null packet switches the decoder to draining; the loop then collects the delayed frames
      // until AVERROR_EOF ends it.
      rc = avcodec_send_packet(s.codec, nullptr);
      if (rc < 0 && rc != AVERROR_EOF) throw_media("Cannot drain the decoder", rc);
      continue;
    }
    if (rc < 0) throw_media("Cannot read a packet", rc);
    if (s.packet->stream_index == s.stream_index) {
      rc = avcodec_send_packet(s.codec, s.packet);
      // Released before the result is looked at, so that a throw does not keep the packet's data.
      av_packet_unref(s.packet);
      if (rc < 0 && rc != AVERROR(EAGAIN)) throw_media("Cannot decode a packet", rc);
    } else {
      av_packet_unref(s.packet);
    }
  }
}

// Only the decoder is replaced; the container stays open and keeps its read position.
void MediaInput::restart_decoding() { impl_->open_decoder(); }

struct PcmResampler::Impl {
  int rate;
  SwrContext* swr = nullptr;
  ~Impl() { swr_free(&swr); }

  // room is an upper bound in samples, and a mono 16-bit sample takes two bytes. With room for 500
  // samples and 480 written, the string shrinks from 1000 to 960 bytes.
  std::string convert(const uint8_t** input, int in_samples) {
    const int room = swr_get_out_samples(swr, in_samples);
    if (room < 0) throw_media("Cannot resample", room);
    std::string out(static_cast<std::size_t>(room) * 2, '\0');
    auto* dst = reinterpret_cast<uint8_t*>(out.data());
    const int n = swr_convert(swr, &dst, room, input, in_samples);
    if (n < 0) throw_media("Cannot resample", n);
    out.resize(static_cast<std::size_t>(n) * 2);
    return out;
  }
};

PcmResampler::PcmResampler(int rate) : impl_(std::make_unique<Impl>()) { impl_->rate = rate; }
PcmResampler::~PcmResampler() = default;

std::string PcmResampler::resample(const AVFrame* frame) {
  if (!impl_->swr) {
    // Zeroed: av_channel_layout_copy uninitialises its destination first, and a custom layout's
    // map pointer left over on the stack would be freed.
    AVChannelLayout in_layout{};
    // Without a usable layout the channel count decides: 2 channels become stereo, and a count of
    // 0 is taken as mono.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels == 0)
      av_channel_layout_default(&in_layout, frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : 1);
    else
      av_channel_layout_copy(&in_layout, &frame->ch_layout);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    // The first frame's rate, sample format and layout are fixed here, so later frames must share
    // them.
    int rc = swr_alloc_set_opts2(&impl_->swr, &mono, AV_SAMPLE_FMT_S16, impl_->rate, &in_layout,
                                 static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    if (rc < 0) throw_media("Cannot create the resampler", rc);
    rc = swr_init(impl_->swr);
    if (rc < 0) throw_media("Cannot create the resampler", rc);
  }
  // extended_data also reaches the planes of audio with more channels than the data array has room
  // for.
  return impl_->convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
}

// Null input makes the resampler hand out its delayed samples; the loop ends at the first empty
// part. Without a single frame before it there is no resampler, and the result is empty.
std::string PcmResampler::flush() {
  if (!impl_->swr) return {};
  std::string out;
  while (true) {
    std::string part = impl_->convert(nullptr, 0);
    if (part.empty()) break;
    out += part;
  }
  return out;
}

std::string encode_jpeg(const AVFrame* frame) {
  const int w = frame->width, h = frame->height;
  if (w <= 0 || h <= 0) throw MediaError("The frame has no picture", AVERROR_INVALIDDATA);
  SwsContext* sws = sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_RGB24,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws) throw MediaError("Cannot convert the frame to RGB", AVERROR(EINVAL));
  // Sized for rows of exactly w * 3 bytes, the layout jpeg_from_rgb steps through: 640 by 480
  // takes 921600 bytes.
  std::vector<uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  uint8_t* dst[1] = {rgb.data()};
  int dst_stride[1] = {w * 3};
  const int rows = sws_scale(sws, frame->data, frame->linesize, 0, h, dst, dst_stride);
  sws_freeContext(sws);
  if (rows != h) throw MediaError("Cannot convert the frame to RGB", AVERROR(EINVAL));

  std::string bytes;
  char error_text[JMSG_LENGTH_MAX] = {0};
  // The exception copies the message, so it outlives the local buffer that jpeg_fail filled.
  if (!jpeg_from_rgb(rgb.data(), w, h, bytes, error_text)) throw std::runtime_error(error_text);
  return bytes;
}

}  // namespace qorv_zavodizod::realtime_session::detail
