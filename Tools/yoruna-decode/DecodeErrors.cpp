/*
 * Books each error that libavcodec logs to the input stream it came from. The constructor
 * publishes the object through g_active and then installs Callback; from then on Callback asks
 * StreamOf for the stream, updates that stream's entry under the mutex and passes the message on
 * to the default printer. Get copies an entry out under the same mutex, so count and text always
 * belong together.
 */
#include "Tools/yoruna-decode/DecodeErrors.h"

#include <cstdarg>
#include <cstring>

#include "Host/FFWrapper/FFWrapper.h"

namespace Yoruna {
namespace Tools {

namespace {

// The log whose callback is installed; FFmpeg's callback has no argument of its own.
DecodeErrorLog* g_active = nullptr;

}  // namespace

DecodeErrorLog::DecodeErrorLog(const AVFormatContext* input)
    : m_input(input), m_errors(input != nullptr ? input->nb_streams : 0) {
    g_active = this;
    av_log_set_callback(&DecodeErrorLog::Callback);
}

DecodeErrorLog::~DecodeErrorLog() {
    av_log_set_callback(av_log_default_callback);
    g_active = nullptr;
}

DecodeErrorLog::Errors DecodeErrorLog::Get(unsigned stream) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return stream < m_errors.size() ? m_errors[stream] : Errors();
}

int DecodeErrorLog::StreamOf(const void* avcl) const {
    // A logging context begins with a pointer to its AVClass, so the class name can be read before
    // the real type is known; only a match allows the cast to AVCodecContext.
    const AVClass* logClass = avcl != nullptr ? *static_cast<const AVClass* const*>(avcl) : nullptr;
    if (logClass == nullptr || logClass->class_name == nullptr ||
        std::strcmp(logClass->class_name, "AVCodecContext") != 0) {
        return -1;
    }
    const AVCodecContext* context = static_cast<const AVCodecContext*>(avcl);
    int sameCodec = -1;
    int sameCodecCount = 0;
    for (unsigned i = 0; i < m_input->nb_streams; ++i) {
        const AVCodecContext* attached = StreamCodecContext(m_input, i);
        if (attached == context) {
            return static_cast<int>(i);
        }
        if (attached != nullptr && attached->codec != nullptr &&
            attached->codec == context->codec) {
            sameCodec = static_cast<int>(i);
            ++sameCodecCount;
        }
    }
    // Without an exact match the codec decides only if it is unique: two streams with the same
    // codec give a count of 2, and the message is booked to neither.
    return sameCodecCount == 1 ? sameCodec : -1;
}

void DecodeErrorLog::Callback(void* avcl, int level, const char* format, va_list args) {
    DecodeErrorLog* self = g_active;
    if (self != nullptr && level <= AV_LOG_ERROR) {
        const int stream = self->StreamOf(avcl);
        if (stream >= 0) {
            char line[1024];
            va_list copy;
            // vsnprintf uses up a va_list, and args is needed again by the default callback below.
            va_copy(copy, args);
            vsnprintf(line, sizeof line, format, copy);
            va_end(copy);
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
                text.pop_back();
            }
            std::lock_guard<std::mutex> lock(self->m_mutex);
            Errors& errors = self->m_errors[static_cast<size_t>(stream)];
            ++errors.count;
            errors.last = text;
        }
    }
    av_log_default_callback(avcl, level, format, args);
}

}  // namespace Tools
}  // namespace Yoruna
