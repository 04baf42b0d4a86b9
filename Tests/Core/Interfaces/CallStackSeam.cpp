// The executable's definition of Yoruna::GetCallStack takes precedence over libCoreInt's (ELF
// symbol interposition); it forwards to the library's unless an empty stack was asked for. This is
// how the tests reach the host's "empty call-stack text" case, which the real host never produces.
#include "Tests/Core/Interfaces/CallStackSeam.h"

#include <dlfcn.h>

#include <atomic>
#include <string>

#include "Core/Interfaces/Exceptions.h"

namespace {
std::atomic<bool> g_emptyStack{false};
}  // namespace

namespace Yoruna {

std::string GetCallStack() {
    if (g_emptyStack.load()) {
        return std::string();
    }
    using Function = std::string (*)();
    // The mangled name of Yoruna::GetCallStack() (its return type carries the cxx11 ABI tag).
    static const Function host =
        reinterpret_cast<Function>(dlsym(RTLD_NEXT, "_ZN6Yoruna12GetCallStackB5cxx11Ev"));
    return host != nullptr ? host() : std::string("<host GetCallStack not found>");
}

namespace Test {

ScopedEmptyCallStack::ScopedEmptyCallStack() {
    g_emptyStack.store(true);
}

ScopedEmptyCallStack::~ScopedEmptyCallStack() {
    g_emptyStack.store(false);
}

}  // namespace Test
}  // namespace Yoruna
