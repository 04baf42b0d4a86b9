// What a host does to decode an input through a decoder plug-in: load the module, let it
// register its factories, open the input with the host's demuxer and create one decoded stream
// per selected input stream through the registered factory of its codec.
//
// A Session is used by one thread. It keeps the module loaded for as long as it lives; streams
// it created must be released before it is destroyed.
#pragma once

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Host/Demuxer/Demuxer.h"
#include "Host/ProcInt/DecoderRegistry.h"
#include "Host/ProcInt/Effect.h"
#include "Proc/Interfaces/Stream.h"

namespace Yoruna {
namespace Tools {

// A module that cannot be loaded, or that has no Registrator.
class PluginError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A loaded plug-in module (dlopen), unloaded on destruction. Objects whose code lives in the
// module (streams, and exceptions it threw) must be gone before it is unloaded.
class PluginModule {
  public:
    // Throws PluginError with dlerror()'s text when the module or Registrator is missing.
    explicit PluginModule(const std::string& path);
    ~PluginModule();
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    // Calls the module's Registrator with `registry`.
    void Register(Proc::IDecoderRegistry& registry) const;

    // The module built or installed beside the running executable.
    static std::string DefaultPath();

  private:
    void* m_handle;
    void (*m_registrator)(Proc::IDecoderRegistry*);
};

const char* MediaName(MediaType media);  // "video", "audio", "subtitle" or "unknown"

struct DecodedStream {
    unsigned index = 0;  // in the input
    MediaType media = MEDIA_TYPE_UNKNOWN;
    std::string codec;
    intrusive_ptr<Proc::IStreamRaw> raw;
    intrusive_ptr<Proc::IStream> stream;  // null when no decoder is registered or `failure`
    // Why the registered factory could not make the stream (its exception's description, e.g. a
    // codec that cannot be opened on the stream's parameters); empty when it could. `diagnostic`:
    // the exception's whole diagnostic text (throw location, call stack).
    std::string failure;
    std::string diagnostic;
};

class Session {
  public:
    // Loads the module and registers its decoders. Throws PluginError as PluginModule does; a
    // failure of the registration comes out as std::runtime_error with the plug-in's diagnostic
    // text, since the plug-in's own exception cannot outlive the module that is unloaded on the
    // way out.
    explicit Session(const std::string& pluginPath);
    ~Session();

    const Proc::DecoderRegistry& GetRegistry() const { return m_registry; }

    // Opens the input, its text subtitles described in `charset` (empty: UTF-8); throws
    // Host::DemuxerException for an unreadable or non-media input.
    void Open(const std::string& input, const std::string& charset = std::string());
    // Takes the input that OpenAsync opened, waiting for it; throws what Open would have thrown.
    void Open(std::future<intrusive_ptr<Host::Demuxer>>& opened);
    // Opens the input as Open does, on a thread of its own (on the thread that asks for the
    // result when no thread can be had), so that it opens while the plug-in loads: each takes
    // milliseconds and needs nothing of the other.
    static std::future<intrusive_ptr<Host::Demuxer>> OpenAsync(const std::string& input,
                                                               const std::string& charset);
    const intrusive_ptr<Host::Demuxer>& GetDemuxer() const { return m_demuxer; }

    // Creates the decoded stream of input stream `index` through the factory registered for its
    // media and codec. Without a registration the result has a null stream; when the factory
    // throws, a null stream and the failure: one stream that cannot be decoded (a truncated
    // input whose audio states no sample rate) leaves the others to decode.
    DecodedStream CreateStream(unsigned index) const;

  private:
    PluginModule m_module;
    Proc::DecoderRegistry m_registry;
    intrusive_ptr<Proc::IEffectFactory> m_effects;
    intrusive_ptr<Host::Demuxer> m_demuxer;
};

}  // namespace Tools
}  // namespace Yoruna
