// Implementation names of the host's settings library.
#pragma once

#include <string>

#include "Host/CoreInt/Types.h"

namespace Yoruna {
namespace Proc {
namespace ImplNames {

// The default implementation of an effect class.
YORUNA_API extern const std::string DEFAULT;

}  // namespace ImplNames
}  // namespace Proc
}  // namespace Yoruna
