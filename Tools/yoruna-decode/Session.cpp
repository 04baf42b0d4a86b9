/*
 * Loads a decoder plug-in with dlopen, lets it fill a registry with factories, and uses those
 * factories to turn the streams of an opened input into decoded ones. The Session constructor does
 * the loading and registration, so a constructed session has a filled registry. An input must then
 * be opened, directly or through the future from OpenAsync, before CreateStream is called, since
 * that reads the demuxer. Failures of loading, registration and opening leave as exceptions, while
 * a factory's failure is recorded in the returned DecodedStream.
 */
#include "Tools/yoruna-decode/Session.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <boost/exception/diagnostic_information.hpp>

#include "Core/Interfaces/Exceptions.h"
#include "Host/ConfInt/FormatCodec.h"

namespace Yoruna {
namespace Tools {

PluginModule::PluginModule(const std::string& path) : m_handle(nullptr), m_registrator(nullptr) {
    // RTLD_LOCAL: the module's own symbols stay private; it shares the host libraries with us.
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        throw PluginError("cannot load plug-in " + path + ": " + dlerror());
    }
    m_registrator =
        reinterpret_cast<void (*)(Proc::IDecoderRegistry*)>(dlsym(m_handle, "Registrator"));
    if (m_registrator == nullptr) {
        // The destructor does not run for an object whose constructor throws, so the handle is
        // released by hand here.
        dlclose(m_handle);
        throw PluginError("plug-in " + path + " has no Registrator");
    }
}

PluginModule::~PluginModule() {
    dlclose(m_handle);
}

void PluginModule::Register(Proc::IDecoderRegistry& registry) const {
    m_registrator(&registry);
}

std::string PluginModule::DefaultPath() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    // For an executable /opt/x/bin/tool, dir is /opt/x/bin and the lib candidate resolves to
    // /opt/x/lib/Decoders.ff.so. When the link cannot be read, the working directory stands in for
    // dir.
    const fs::path dir = error ? fs::current_path() : exe.parent_path();
    // The build tree keeps modules in lib/; an installed tree in its library directory.
    for (const fs::path& candidate : {dir / ".." / YORUNA_INSTALL_LIBDIR / "Decoders.ff.so",
                                      dir / ".." / "lib" / "Decoders.ff.so"}) {
        if (fs::exists(candidate, error)) {
            return fs::weakly_canonical(candidate, error).string();
        }
    }
    // Neither candidate exists: the path is returned all the same, so that loading it fails with a
    // PluginError that names it.
    return (dir / ".." / "lib" / "Decoders.ff.so").string();
}

const char* MediaName(MediaType media) {
    switch (media) {
        case MEDIA_TYPE_VIDEO:
            return "video";
        case MEDIA_TYPE_AUDIO:
            return "audio";
        case MEDIA_TYPE_SUBTITLE:
        case MEDIA_TYPE_TEXT_SUBTITLE:
            return "subtitle";
        default:
            return "unknown";
    }
}

Session::Session(const std::string& pluginPath)
    : m_module(pluginPath), m_effects(Proc::CreateEffectFactory()) {
    // The text is taken while the module that threw is still loaded.
    try {
        // An exception may derive from both boost::exception and std::exception; the first
        // matching handler wins, so the boost one comes first to keep the fuller diagnostic text.
        m_module.Register(m_registry);
    } catch (const boost::exception& e) {
        throw std::runtime_error("plug-in registration failed\n" +
                                 boost::diagnostic_information(e));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("plug-in registration failed: ") + e.what());
    }
}

// Members are destroyed in reverse order of declaration, so the demuxer, effect factory and
// registry go before m_module unloads the code. Keep m_module declared first.
Session::~Session() = default;

namespace {

intrusive_ptr<Host::Demuxer> OpenInput(const std::string& input, const std::string& charset) {
    Host::DemuxerOptions options;
    options.charset = charset;
    return Host::Demuxer::Open(input, options);
}

}  // namespace

void Session::Open(const std::string& input, const std::string& charset) {
    m_demuxer = OpenInput(input, charset);
}

void Session::Open(std::future<intrusive_ptr<Host::Demuxer>>& opened) {
    // get() waits, rethrows what OpenInput threw and leaves the future invalid, so each future can
    // be passed here once. On a throw m_demuxer keeps its previous value.
    m_demuxer = opened.get();
}

std::future<intrusive_ptr<Host::Demuxer>> Session::OpenAsync(const std::string& input,
                                                             const std::string& charset) {
    try {
        // std::async copies both strings, so the caller's need not outlive the call. Destroying
        // the returned future unused waits for the opening to end.
        return std::async(std::launch::async, &OpenInput, input, charset);
    } catch (const std::system_error&) {
        // Deferred: OpenInput runs inside the get() of Open.
        return std::async(std::launch::deferred, &OpenInput, input, charset);
    }
}

DecodedStream Session::CreateStream(unsigned index) const {
    DecodedStream result;
    result.index = index;
    result.raw = m_demuxer->GetStream(index);
    if (!result.raw) {
        return result;
    }
    result.media = result.raw->GetMediaType();
    const intrusive_ptr<const Conf::IFormatCodec> format = result.raw->GetFormatCodecBase();
    // Without a codec id, codec stays empty and the lookup below still runs with it.
    if (format && format->m_properties.ChildExists(Conf::IFormatCodec::TAG_CODEC_ID)) {
        result.codec = format->m_properties[Conf::IFormatCodec::TAG_CODEC_ID].GetString();
    }
    // Text and bitmap subtitles share the subtitle registrations.
    const MediaType lookup =
        result.media == MEDIA_TYPE_TEXT_SUBTITLE ? MEDIA_TYPE_SUBTITLE : result.media;
    const Proc::DecoderRegistry::Entry* entry =
        m_registry.Find(lookup, result.codec, Conf::IFormatCodec::DECODER_FFMPEG_IMPL);
    if (entry == nullptr) {
        return result;
    }
    // The text is taken here, while the module that threw is loaded.
    try {
        if (entry->video != nullptr) {
            result.stream = entry->video(result.raw, m_effects);
        } else if (entry->audio != nullptr) {
            result.stream = entry->audio(result.raw, m_effects);
        } else if (entry->subtitle != nullptr) {
            result.stream = entry->subtitle(result.raw, m_effects);
        }
    } catch (const boost::exception& e) {
        const std::string* text = boost::get_error_info<TagDescription>(e);
        result.diagnostic = boost::diagnostic_information(e);
        // The failure text must not be empty, because callers tell a failed factory from a missing
        // registration by it.
        result.failure = text != nullptr ? *text : "an exception without description";
    } catch (const std::exception& e) {
        result.failure = e.what();
        result.diagnostic = e.what();
    }
    if (!result.failure.empty()) {
        result.stream.reset();
    }
    return result;
}

}  // namespace Tools
}  // namespace Yoruna
