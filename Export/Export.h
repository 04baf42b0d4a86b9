// The module's entry points. The host calls Registrator once after loading the module; the
// factories reach it through the registry. Every call runs on the host's calling thread.
#pragma once

#include "Host/ProcInt/DecoderRegistry.h"
#include "Proc/Interfaces/Stream.h"

#define DECODERS_FF_EXPORT __attribute__((visibility("default")))

// Registers a factory for every codec of the host's FFmpeg codec tables, in key order, under
// Conf::IFormatCodec::DECODER_FFMPEG_IMPL. Failures of the registry pass to the host.
extern "C" DECODERS_FF_EXPORT void Registrator(Yoruna::Proc::IDecoderRegistry* registry);

// A decoded video stream over `parent`. Failures pass to the host as exceptions; nothing leaks.
DECODERS_FF_EXPORT boost::intrusive_ptr<Yoruna::Proc::IStreamVideo> CreateDecoderVideoFF(
    const boost::intrusive_ptr<Yoruna::Proc::IStreamRaw>& parent,
    const boost::intrusive_ptr<Yoruna::Proc::IEffectFactory>& effects);

// A decoded audio stream over `parent`, resampled by a resampler from `effects`. Failures pass to
// the host as exceptions; nothing leaks.
DECODERS_FF_EXPORT boost::intrusive_ptr<Yoruna::Proc::IStreamAudio> CreateDecoderAudioFF(
    const boost::intrusive_ptr<Yoruna::Proc::IStreamRaw>& parent,
    const boost::intrusive_ptr<Yoruna::Proc::IEffectFactory>& effects);

// A decoded subtitle stream over `parent`. Failures pass to the host as exceptions; nothing leaks.
DECODERS_FF_EXPORT boost::intrusive_ptr<Yoruna::Proc::IStreamSubtitle> CreateDecoderSubtitleFF(
    const boost::intrusive_ptr<Yoruna::Proc::IStreamRaw>& parent,
    const boost::intrusive_ptr<Yoruna::Proc::IEffectFactory>& effects);
