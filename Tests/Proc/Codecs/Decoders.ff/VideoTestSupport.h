// Helpers of the video decoder tests: opening a decoder on a stream of the host's demuxer, driving
// it, and comparing its pictures with what the ffmpeg command decodes from the same input.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Host/Demuxer/Demuxer.h"
#include "Proc/Codecs/Decoders.ff/decoder_ff_video.h"

namespace Yoruna {
namespace Test {

// h264 with B-frames (320x240, 25 fps, 2 s, a key frame every 25 pictures), aac and a SubRip
// subtitle in one Matroska file; made on first use.
std::string MakeAvInput();

// The video decoder with its inner state open to the tests.
class TestVideoDecoder : public Proc::Codec::DecoderFFMPEGVideo {
  public:
    TestVideoDecoder() : Proc::Codec::DecoderFFMPEGVideo(nullptr) {}

    using Proc::Codec::DecoderFFMPEGVideo::DecodeInternal;
    using Proc::Codec::DecoderFFMPEGVideo::m_codec;
    using Proc::Codec::DecoderFFMPEGVideo::m_currentTime;
    using Proc::Codec::DecoderFFMPEGVideo::m_decodeAdapter;
    using Proc::Codec::DecoderFFMPEGVideo::m_firstPacket;
    using Proc::Codec::DecoderFFMPEGVideo::m_height;
    using Proc::Codec::DecoderFFMPEGVideo::m_isImage;
    using Proc::Codec::DecoderFFMPEGVideo::m_options;
    using Proc::Codec::DecoderFFMPEGVideo::m_pixelFormat;
    using Proc::Codec::DecoderFFMPEGVideo::m_released;
    using Proc::Codec::DecoderFFMPEGVideo::m_scaler;
    using Proc::Codec::DecoderFFMPEGVideo::m_useDecodeTime;
    using Proc::Codec::DecoderFFMPEGVideo::m_width;
    using Proc::Codec::DecoderFFMPEGVideo::WritePendingPicture;

    AVPixelFormat OutputFormat() const;
    // The sampling algorithm of the current converter (SWS_POINT, SWS_FAST_BILINEAR, ...), without
    // the flags that libswscale adds of its own; -1 without a converter.
    long long ScalerAlgorithm() const;
};

// An input opened with the host's demuxer and its first video stream, with a decoder not opened
// yet. The decoder is declared last so that it goes before the demuxer whose codec context it
// closes.
struct OpenedVideo {
    intrusive_ptr<Host::Demuxer> demuxer;
    intrusive_ptr<Proc::IStreamRaw> stream;
    unsigned index = 0;
    intrusive_ptr<const Conf::IFormatCodecVideo> format;
    std::unique_ptr<TestVideoDecoder> decoder;

    // Tells the decoder the stream's duration (or `duration` when given), as the decoded stream
    // does, and opens it on the stream's description.
    bool Open(avTime duration = kStreamDuration);

    AVCodecContext* Codec() const;
    const AVStream* Stream() const;

    static const avTime kStreamDuration;
};

// Opens `path` and takes the video stream with the lowest index.
OpenedVideo LoadVideo(const std::string& path);

// MD5 of the picture's planes packed without padding (av_image_copy_to_buffer, align 1), in hex.
std::string PictureMd5(const IDataVideo& picture);

// Per-frame MD5 of the first video stream as `ffmpeg ... -f framemd5 -pix_fmt <format> -` gives
// it; `inputArgs` go before -i, `outputArgs` after it.
std::vector<std::string> ReferenceMd5(const std::string& path, const std::string& pixelFormat,
                                      const std::string& inputArgs = std::string(),
                                      const std::string& outputArgs = std::string());

// Consecutive equal hashes collapsed into one, since pictures may be repeated to fill time.
std::vector<std::string> Collapse(const std::vector<std::string>& hashes);

// Best-effort timestamps of the decoded frames of the first video stream (ffprobe), in
// microseconds on the host's timeline (moved by the input's start time).
std::vector<avTime> ReferenceTimes(const std::string& path);

// Feeds every packet of the stream to DecodeInternal, then drains until nothing comes out.
std::vector<intrusive_ptr<IDataVideo>> DecodeAllInternal(OpenedVideo& video);
// The same through the wrapper's Decode, so the pictures carry durations.
std::vector<intrusive_ptr<IDataVideo>> DecodeAllWrapped(OpenedVideo& video);

// Everything a decoded video stream delivers until its first null (bounded: a fault cannot hang).
std::vector<intrusive_ptr<IDataVideo>> ReadAll(Proc::IStreamVideo& stream);

std::vector<std::string> Hashes(const std::vector<intrusive_ptr<IDataVideo>>& pictures);

}  // namespace Test
}  // namespace Yoruna
