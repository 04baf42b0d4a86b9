// Statistics nodes and identity helpers of the host's core library.
#pragma once

#include <string>

#include "Core/Interfaces/Property.h"

namespace Yoruna {
namespace Core {

// A container node named `name` with the children "Time" (time) and "Count" (count).
YORUNA_API Property MakeStatistics(const std::string& name, long long time, unsigned long count);

// The class part of a qualified name: "ns::Class::Method" gives "Class"; "Class::Method" gives
// "Class"; a text without "::" is returned unchanged.
YORUNA_API std::string ExtractClassName(const std::string& qualifiedName);

}  // namespace Core
}  // namespace Yoruna
