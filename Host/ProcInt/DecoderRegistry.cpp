// The host's decoder registry.
#include "Host/ProcInt/DecoderRegistry.h"

namespace Yoruna {
namespace Proc {

// Defined out of line as the first virtual that isn't pure, so under the Itanium C++ ABI the
// vtable is emitted in this file alone.
IDecoderRegistry::~IDecoderRegistry() {}

DecoderRegistry::~DecoderRegistry() {}

void DecoderRegistry::RegisterVideoDecoder(const std::string& codec, const std::string& impl,
                                           CreateDecoderVideoFunc factory) {
    Entry entry;
    entry.media = MEDIA_TYPE_VIDEO;
    entry.codec = codec;
    entry.impl = impl;
    entry.video = factory;
    // Appends without looking for a duplicate, so a replaced entry still shows up in GetEntries.
    // Growing the vector can move the entries, which invalidates pointers Find gave out earlier.
    m_entries.push_back(entry);
}

void DecoderRegistry::RegisterAudioDecoder(const std::string& codec, const std::string& impl,
                                           CreateDecoderAudioFunc factory) {
    Entry entry;
    entry.media = MEDIA_TYPE_AUDIO;
    entry.codec = codec;
    entry.impl = impl;
    entry.audio = factory;
    m_entries.push_back(entry);
}

void DecoderRegistry::RegisterSubtitleDecoder(const std::string& codec, const std::string& impl,
                                              CreateDecoderSubtitleFunc factory) {
    Entry entry;
    // The only subtitle type ever stored, which is why Find has to map the text type to it.
    entry.media = MEDIA_TYPE_SUBTITLE;
    entry.codec = codec;
    entry.impl = impl;
    entry.subtitle = factory;
    m_entries.push_back(entry);
}

// With "x" registered under impl "a" and then "b", an empty impl yields "b", while "a" still
// yields the first. The result points into m_entries.
const DecoderRegistry::Entry* DecoderRegistry::Find(MediaType media, const std::string& codec,
                                                    const std::string& impl) const {
    // One subtitle decoder serves text and bitmap subtitle streams alike.
    if (media == MEDIA_TYPE_TEXT_SUBTITLE) {
        media = MEDIA_TYPE_SUBTITLE;
    }
    // Searching from the back makes a later registration win over an earlier one.
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if (it->media == media && it->codec == codec && (impl.empty() || it->impl == impl)) {
            return &*it;
        }
    }
    return nullptr;
}

}  // namespace Proc
}  // namespace Yoruna
