// The registry in which decoder plug-ins register one factory per codec and implementation.
#pragma once

#include <string>
#include <vector>

#include "Host/ProcInt/Effect.h"
#include "Proc/Interfaces/Stream.h"

namespace Yoruna {
namespace Proc {

typedef intrusive_ptr<IStreamVideo> (*CreateDecoderVideoFunc)(const intrusive_ptr<IStreamRaw>&,
                                                              const intrusive_ptr<IEffectFactory>&);
typedef intrusive_ptr<IStreamAudio> (*CreateDecoderAudioFunc)(const intrusive_ptr<IStreamRaw>&,
                                                              const intrusive_ptr<IEffectFactory>&);
typedef intrusive_ptr<IStreamSubtitle> (*CreateDecoderSubtitleFunc)(
    const intrusive_ptr<IStreamRaw>&, const intrusive_ptr<IEffectFactory>&);

class YORUNA_API IDecoderRegistry {
  public:
    virtual ~IDecoderRegistry();
    virtual void RegisterVideoDecoder(const std::string& codec, const std::string& impl,
                                      CreateDecoderVideoFunc factory) = 0;
    virtual void RegisterAudioDecoder(const std::string& codec, const std::string& impl,
                                      CreateDecoderAudioFunc factory) = 0;
    virtual void RegisterSubtitleDecoder(const std::string& codec, const std::string& impl,
                                         CreateDecoderSubtitleFunc factory) = 0;
};

// The host's registry: keeps registrations in the order they came; a later registration of the
// same media, codec and implementation replaces the earlier factory in lookups. Not synchronised.
class YORUNA_API DecoderRegistry : public IDecoderRegistry {
  public:
    struct Entry {
        MediaType media;
        std::string codec;
        std::string impl;
        CreateDecoderVideoFunc video = nullptr;
        CreateDecoderAudioFunc audio = nullptr;
        CreateDecoderSubtitleFunc subtitle = nullptr;
    };

    ~DecoderRegistry() override;
    void RegisterVideoDecoder(const std::string& codec, const std::string& impl,
                              CreateDecoderVideoFunc factory) override;
    void RegisterAudioDecoder(const std::string& codec, const std::string& impl,
                              CreateDecoderAudioFunc factory) override;
    void RegisterSubtitleDecoder(const std::string& codec, const std::string& impl,
                                 CreateDecoderSubtitleFunc factory) override;

    const std::vector<Entry>& GetEntries() const { return m_entries; }
    // The last registration of that media and codec (any implementation when impl is empty).
    const Entry* Find(MediaType media, const std::string& codec,
                      const std::string& impl = std::string()) const;

  private:
    std::vector<Entry> m_entries;
};

}  // namespace Proc
}  // namespace Yoruna
