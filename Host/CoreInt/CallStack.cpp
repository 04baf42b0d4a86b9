// The call stack attached to every exception. Boost.Stacktrace captures the return addresses;
// libbacktrace names them (function, file, line) from the debug information, in-process. The
// debug information is read once per process into one thread-safe state, so a throw costs a few
// table look-ups per frame: no child process, no per-thread reload.
#include <backtrace.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#include "Core/Interfaces/Exceptions.h"

namespace Yoruna {

namespace {

// Deep enough for any decoding path; bounds the cost of a throw from deep recursion.
constexpr std::size_t kMaxFrames = 64;

// Missing or unreadable debug information is normal (stripped modules); such frames fall back
// to their symbol names.
void IgnoreError(void*, const char*, int) {}

backtrace_state* State() {
    // threaded = 1: one state is shared by all threads; created on first use.
    static backtrace_state* const state = backtrace_create_state(nullptr, 1, IgnoreError, nullptr);
    return state;
}

struct SourceFrame {
    std::string function;
    std::string file;
    int line = 0;
};

// Called once per frame at the address, innermost inlined function first.
int CollectSourceFrame(void* data, uintptr_t, const char* file, int line, const char* function) {
    if (function != nullptr || file != nullptr) {
        SourceFrame frame;
        frame.function = function != nullptr ? boost::core::demangle(function) : std::string();
        frame.file = file != nullptr ? file : "";
        frame.line = line;
        static_cast<std::vector<SourceFrame>*>(data)->push_back(frame);
    }
    return 0;
}

// The symbol table's name of the function holding the address; empty when there is none.
void CollectSymbol(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
    if (symbol != nullptr) {
        *static_cast<std::string*>(data) = boost::core::demangle(symbol);
    }
}

void AppendLine(std::string& text, unsigned index, const std::string& function,
                const SourceFrame* source, const void* address) {
    char number[16];
    std::snprintf(number, sizeof(number), "%2u# ", index);
    text += number;
    if (!function.empty()) {
        text += function;
    } else {
        char hex[32];
        std::snprintf(hex, sizeof(hex), "%p", address);
        text += hex;
    }
    if (source != nullptr && !source->file.empty()) {
        text += " at " + source->file + ":" + std::to_string(source->line);
    }
    text += '\n';
}

}  // namespace

std::string GetCallStack() {
    try {
        // Skips this function's own frame: the stack starts at the throw site.
        const boost::stacktrace::stacktrace stack(1, kMaxFrames);
        backtrace_state* state = State();
        std::string text;
        unsigned index = 0;
        std::vector<SourceFrame> sources;
        std::string symbol;
        for (const boost::stacktrace::frame& frame : stack) {
            sources.clear();
            symbol.clear();
            // A return address points after the call; one byte back lies inside it.
            const uintptr_t pc = reinterpret_cast<uintptr_t>(frame.address());
            if (state != nullptr && pc != 0) {
                backtrace_pcinfo(state, pc - 1, CollectSourceFrame, IgnoreError, &sources);
                backtrace_syminfo(state, pc - 1, CollectSymbol, IgnoreError, &symbol);
            }
            if (symbol.empty()) {
                symbol = frame.name();
            }
            if (sources.empty()) {
                AppendLine(text, index++, symbol, nullptr, frame.address());
                continue;
            }
            // The debug information names members without their class; the symbol table has
            // the qualified name of the outermost function (the last entry, after any inlined
            // ones).
            if (!symbol.empty()) {
                sources.back().function = symbol;
            }
            for (const SourceFrame& source : sources) {
                AppendLine(text, index++, source.function, &source, frame.address());
            }
        }
        return text;
    } catch (...) {
        // A stack is a diagnostic aid; failing to build one must not replace the real error.
        return std::string();
    }
}

}  // namespace Yoruna
