// The key function of the exception a plug-in's converter owner throws. Defining it here puts the
// type's information in the host's library, so that a host catches it by its own type across the
// module boundary.
#include "Proc/FFWrapper/SafeTypes.h"

namespace Yoruna {
namespace Proc {

SafeSwsContext::Exception::~Exception() noexcept {}

}  // namespace Proc
}  // namespace Yoruna
