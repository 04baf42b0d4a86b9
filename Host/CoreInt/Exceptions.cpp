// Key functions of the framework's exception types: defining the destructors here makes this
// library the one home of their type information, so that a host catches by type what a
// plug-in throws.
#include "Core/Interfaces/Exceptions.h"

namespace Yoruna {

Exception::~Exception() noexcept = default;

namespace Proc {

ProcException::~ProcException() noexcept = default;
DecoderException::~DecoderException() noexcept = default;
FilterException::~FilterException() noexcept = default;

}  // namespace Proc

namespace Core {

CoreException::~CoreException() noexcept = default;

MemoryException::MemoryException() = default;

MemoryException::MemoryException(const std::string& description, int blockSize) {
    // Rebuilt from the character data: a description with an embedded zero byte ends there.
    *this << TagDescription(std::string(description.c_str())) << TagBlockSize(blockSize);
}

MemoryException::~MemoryException() noexcept = default;

PropertyException::~PropertyException() noexcept = default;
MethodIsNotApplicable::~MethodIsNotApplicable() noexcept = default;

}  // namespace Core
}  // namespace Yoruna
