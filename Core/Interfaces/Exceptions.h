// The framework's exception types and the items of error information they carry.
//
// Exceptions hold no data of their own: everything travels in the boost::exception part (the
// attached items and the throw location). what() is never overridden, so the description is only
// found in TagDescription. Every throw goes through YORUNA_THROW or YORUNA_THROW_STD, which attach
// the call stack last and record function, file and line.
//
// The key functions (out-of-line destructors) live in libCoreInt, so the type information is the
// host's and a host catches a plug-in's exceptions by type.
#pragma once

#include <stdexcept>
#include <string>

#include <boost/exception/exception.hpp>
#include <boost/exception/error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>
#include <boost/type_traits/is_base_of.hpp>
#include <boost/utility/enable_if.hpp>

#include "Host/CoreInt/Types.h"

namespace Yoruna {

// Text of the calling thread's stack; the host decides its format.
YORUNA_API std::string GetCallStack();

class YORUNA_API Exception : public virtual std::exception, public virtual boost::exception {
  public:
    ~Exception() noexcept override;
};

typedef boost::error_info<struct TagDescription_, std::string> TagDescription;
typedef boost::error_info<struct TagCallStack_, std::string> TagCallStack;

// A copy of a standard logic error whose message is followed by a line feed and the call stack.
template <class T>
const typename boost::enable_if<boost::is_base_of<std::logic_error, T>, T>::type AddStack(
    const T& error) {
    return T(std::string(error.what()) + "\n" + GetCallStack());
}

namespace Proc {

class YORUNA_API ProcException : public virtual Yoruna::Exception {
  public:
    ~ProcException() noexcept override;
};

class YORUNA_API DecoderException : public virtual ProcException {
  public:
    ~DecoderException() noexcept override;
};

class YORUNA_API FilterException : public virtual ProcException {
  public:
    ~FilterException() noexcept override;
};

typedef boost::error_info<struct TagMediaType_, Yoruna::MediaType> TagMediaType;

}  // namespace Proc

namespace Core {

class YORUNA_API CoreException : public virtual Yoruna::Exception {
  public:
    ~CoreException() noexcept override;
};

class YORUNA_API MemoryException : public virtual CoreException {
  public:
    typedef boost::error_info<struct TagBlockSize_, int> TagBlockSize;

    MemoryException();
    // Attaches TagDescription (up to the first zero byte of the text), then TagBlockSize.
    MemoryException(const std::string& description, int blockSize);
    ~MemoryException() noexcept override;
};

class YORUNA_API PropertyException : public virtual CoreException {
  public:
    typedef boost::error_info<struct TagPropertyName_, std::string> TagPropertyName;
    typedef boost::error_info<struct TagPropertyType_, Yoruna::PropertyTypes> TagPropertyType;
    typedef boost::error_info<struct TagMethodName_, std::string> TagMethodName;

    ~PropertyException() noexcept override;
};

class YORUNA_API MethodIsNotApplicable : public PropertyException {
  public:
    ~MethodIsNotApplicable() noexcept override;
};

}  // namespace Core
}  // namespace Yoruna

// Throws a framework exception with its items already attached: the call stack is added last and
// the location is recorded. Usage:
//   YORUNA_THROW(Proc::DecoderException() << TagDescription("..."));
#define YORUNA_THROW(exception) \
    BOOST_THROW_EXCEPTION((exception) << ::Yoruna::TagCallStack(::Yoruna::GetCallStack()))

// Throws a standard logic error (or a class derived from it) with the call stack in its message.
#define YORUNA_THROW_STD(error) BOOST_THROW_EXCEPTION(::Yoruna::AddStack(error))
