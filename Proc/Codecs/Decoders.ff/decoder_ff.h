// The libavcodec decoder context shared by the FFmpeg video, audio and subtitle decoders.
//
// The decoders do not demultiplex: the host's demuxer has opened the input and left its
// AVFormatContext and the stream index in the run-time tree of the codec description. The decoder
// opens, flushes and closes the codec context that the demuxer attached to that stream; it never
// frees it, and the demuxer keeps it alive longer than the decoder.
//
// Ownership: the options dictionary and the decode adapter belong to the decoder; the codec
// context and the stream belong to the demuxer. Threading: none of its own. A decoder is called by
// its one stream, one call at a time; libavcodec may run worker threads inside a decode call.
#pragma once

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "Host/ConfInt/FormatCodec.h"
#include "Host/CoreInt/Types.h"
#include "Proc/Codecs/Decoders.ff/decode_adapter.h"
#include "Proc/FFWrapper/SafeTypes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace Yoruna {
namespace Proc {
namespace Codec {

class DecoderFFMPEG {
  public:
    DecoderFFMPEG();
    // Closes the codec if it is open and frees the options.
    virtual ~DecoderFFMPEG();
    DecoderFFMPEG(const DecoderFFMPEG&) = delete;
    DecoderFFMPEG& operator=(const DecoderFFMPEG&) = delete;

    // Reopens a codec that ReleaseInternalData closed, with the options libavcodec left over; a
    // failed open is ignored (later decode calls then give nothing). Called first thing in every
    // decode call.
    virtual void ReopenDecoderIfNeeded();

    // Finds the stream through the description's run-time tree and opens its codec. false: no
    // decoder, the codec does not open, or a video or audio codec has no time base. Throws
    // DecoderException for a missing context or stream, and the property tree's errors for a
    // missing or unreadable run-time value.
    bool Open(const intrusive_ptr<const Conf::IFormatCodec>& format);
    // Flushes an open codec (libdav1d: closes it for a reopen at the next decode call, as its
    // flush can deadlock); the next packet is a first packet again. `position` is not used here.
    void Flush(long long position);
    // Closes an open codec until the next decode call reopens it.
    void ReleaseInternalData();
    // Closes an open codec for good (the destructor's step).
    void Close();

  protected:
    // avcodec_open2 on m_codec with m_options, which libavcodec replaces by the options it did
    // not consume; for overrides of ReopenDecoderIfNeeded too. Returns avcodec_open2's result.
    int OpenCodec(const AVCodec* decoder);
    // Adds the character encoding of text subtitles to m_options (under the key libavcodec reads,
    // IFormatCodecSubtitle::TAG_CHARSET_ENCODING) unless it is empty or the native encoding.
    void AddCharsetOption(const std::string& charset);

    AVCodecContext* m_codec;  // the demuxer's; opened and closed here, never freed
    AVStream* m_stream;       // the demuxer's
    // Where the stream starts on the host's timeline (which starts at the input's start time);
    // AV_NOPTS_VALUE when libavformat states no start.
    avTime m_streamStart;
    // What avcodec_open2 left unconsumed; handed over again on a reopen.
    SafeAVDictionary m_options;
    bool m_released;       // closed by ReleaseInternalData, reopened at the next decode call
    bool m_firstPacket;    // the media decoder has not yet taken its start from a packet
    avTime m_currentTime;  // running output time, kept by the media decoder
    // Send/receive for the video decoder; reset whenever the codec is flushed, closed or opened.
    DecodeAdapter m_decodeAdapter;
};

}  // namespace Codec
}  // namespace Proc
}  // namespace Yoruna
