#include "Host/Settings/ImplNames.h"

namespace Yoruna {
namespace Proc {
namespace ImplNames {

const std::string DEFAULT = "default";

}  // namespace ImplNames
}  // namespace Proc
}  // namespace Yoruna
