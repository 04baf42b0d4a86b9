/*
 * Ties the FFmpeg decoders to the host's registry, with one factory per medium. Registrator hands
 * over a factory's address for each table entry and creates no decoder itself; a decoder comes
 * into being when a factory is called with a parent stream. The factory then puts a new FFmpeg
 * decoder, built with the effects, into the medium's stream decoder over that parent. Nothing is
 * kept here between calls.
 */
#include "Export/Export.h"

#include <memory>

#include "Host/ConfInt/CodecMaps.h"
#include "Host/ConfInt/FormatCodec.h"
#include "Proc/Codecs/CodecBase/StreamDecoderAudio.h"
#include "Proc/Codecs/CodecBase/StreamDecoderSubtitle.h"
#include "Proc/Codecs/CodecBase/StreamDecoderVideo.h"
#include "Proc/Codecs/Decoders.ff/decoder_ff_audio.h"
#include "Proc/Codecs/Decoders.ff/decoder_ff_subtitle.h"
#include "Proc/Codecs/Decoders.ff/decoder_ff_video.h"

using namespace Yoruna;
using namespace Yoruna::Proc;
using namespace Yoruna::Proc::Codec;

void Registrator(IDecoderRegistry* registry) {
    // Media by media, each table in key order and unfiltered: whether a stream of a codec can be
    // decoded shows when its decoded stream is created.
    for (const auto& entry : Conf::GetFFVideoCodecsMap()) {
        // One function serves all entries of the table and is not told which codec it was looked
        // up for, so the parent stream has to bring that. A codec added to the table needs no
        // change here.
        registry->RegisterVideoDecoder(entry.second, Conf::IFormatCodec::DECODER_FFMPEG_IMPL,
                                       &CreateDecoderVideoFF);
    }
    for (const auto& entry : Conf::GetFFAudioCodecsMap()) {
        registry->RegisterAudioDecoder(entry.second, Conf::IFormatCodec::DECODER_FFMPEG_IMPL,
                                       &CreateDecoderAudioFF);
    }
    for (const auto& entry : Conf::GetFFSubtitleCodecsMap()) {
        registry->RegisterSubtitleDecoder(entry.second, Conf::IFormatCodec::DECODER_FFMPEG_IMPL,
                                          &CreateDecoderSubtitleFF);
    }
}

intrusive_ptr<IStreamVideo> CreateDecoderVideoFF(const intrusive_ptr<IStreamRaw>& parent,
                                                 const intrusive_ptr<IEffectFactory>& effects) {
    // The holder deletes the decoder if Create refuses the parent before taking it.
    UniquePtr<DecoderInternal<IDecoderVideo>> decoder =
        std::make_unique<DecoderFFMPEGVideo>(effects);
    return StreamDecoderVideo::Create(parent, decoder);
}

intrusive_ptr<IStreamAudio> CreateDecoderAudioFF(const intrusive_ptr<IStreamRaw>& parent,
                                                 const intrusive_ptr<IEffectFactory>& effects) {
    UniquePtr<DecoderInternal<IDecoderAudio>> decoder =
        std::make_unique<DecoderFFMPEGAudio>(effects);
    // The effects reach the stream through the decoder alone, which got them in its constructor;
    // Create receives just the parent and the holder.
    return StreamDecoderAudio::Create(parent, decoder);
}

intrusive_ptr<IStreamSubtitle> CreateDecoderSubtitleFF(
    const intrusive_ptr<IStreamRaw>& parent, const intrusive_ptr<IEffectFactory>& effects) {
    UniquePtr<DecoderInternal<IDecoderSubtitle>> decoder =
        std::make_unique<DecoderFFMPEGSubtitle>(effects);
    return StreamDecoderSubtitle::Create(parent, decoder);
}
