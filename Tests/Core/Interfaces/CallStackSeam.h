// A seam over the host's GetCallStack for this test program: while a ScopedEmptyCallStack lives,
// the calling code sees an empty stack text; otherwise the host's own text is returned.
#pragma once

namespace Yoruna {
namespace Test {

class ScopedEmptyCallStack {
  public:
    ScopedEmptyCallStack();
    ~ScopedEmptyCallStack();
    ScopedEmptyCallStack(const ScopedEmptyCallStack&) = delete;
    ScopedEmptyCallStack& operator=(const ScopedEmptyCallStack&) = delete;
};

}  // namespace Test
}  // namespace Yoruna
