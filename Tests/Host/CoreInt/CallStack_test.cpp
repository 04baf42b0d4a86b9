#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Core/Interfaces/Exceptions.h"

namespace Yoruna {
namespace {

__attribute__((noinline)) std::string StackFromNamedCaller() {
    std::string stack = GetCallStack();
    // Keeps the call from becoming a tail call, which would drop this frame.
    asm volatile("" ::: "memory");
    return stack;
}

TEST(CallStack, NamesTheCallerWithSourceLocation) {
    const std::string stack = StackFromNamedCaller();
    ASSERT_FALSE(stack.empty());
    EXPECT_NE(std::string::npos, stack.find("StackFromNamedCaller")) << stack;
    EXPECT_NE(std::string::npos, stack.find("CallStack_test.cpp:")) << stack;
    // The stack starts at the caller, not inside the host's own function.
    EXPECT_EQ(std::string::npos, stack.find("GetCallStack")) << stack;
}

TEST(CallStack, WorksOnOtherThreads) {
    std::string stack;
    std::thread thread([&stack] { stack = StackFromNamedCaller(); });
    thread.join();
    EXPECT_NE(std::string::npos, stack.find("StackFromNamedCaller")) << stack;
}

}  // namespace
}  // namespace Yoruna
