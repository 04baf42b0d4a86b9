// Conversions between FFmpeg's and the host's pixel formats, sample formats and channel layouts,
// on the host's one format table.
#include "Host/ConfInt/PixelFormats.h"
#include "Host/FFWrapper/FFWrapper.h"

namespace Yoruna {
namespace Proc {

Conf::PixFmt PixelFormatYorunaFromFFMPEGSafe(AVPixelFormat format) {
    return Conf::PixelFormatFromFFmpeg(format);
}

AVPixelFormat PixelFormatFFMPEGFromYoruna(Conf::PixFmt format) {
    return Conf::FFmpegPixelFormat(format);
}

Conf::SampleFormats SampleFormatYorunaFromFFMPEG(AVSampleFormat format) {
    return Conf::SampleFormatFromFFmpeg(format);
}

AVSampleFormat SampleFormatFFMPEGFromYoruna(Conf::SampleFormats format) {
    return Conf::FFmpegSampleFormat(format);
}

Conf::ChannelLayout ChannelLayoutYorunaFromFFMPEG(unsigned long long mask) {
    // The host's layouts use FFmpeg's AV_CH_* bit assignment.
    return static_cast<Conf::ChannelLayout>(mask);
}

}  // namespace Proc
}  // namespace Yoruna
