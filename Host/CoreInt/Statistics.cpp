#include "Host/CoreInt/Statistics.h"

#include <limits>

namespace Yoruna {
namespace Core {

Property MakeStatistics(const std::string& name, long long time, unsigned long count) {
    Property node(name);
    node.Add(Property("Time", time));
    // Property holds signed 64-bit integers; a count beyond that range saturates.
    const unsigned long long maxCount = std::numeric_limits<long long>::max();
    const long long storedCount =
        count > maxCount ? std::numeric_limits<long long>::max() : static_cast<long long>(count);
    node.Add(Property("Count", storedCount));
    return node;
}

std::string ExtractClassName(const std::string& qualifiedName) {
    // Only the name matters: a signature such as "void ns::Class::Method(int)" loses its
    // parameter list first, so that "::" inside parameter types is not taken for a scope.
    const std::string name = qualifiedName.substr(0, qualifiedName.find('('));
    const std::string::size_type last = name.rfind("::");
    if (last == std::string::npos) {
        return qualifiedName;
    }
    const std::string scope = name.substr(0, last);
    const std::string::size_type previous = scope.rfind("::");
    std::string className = previous == std::string::npos ? scope : scope.substr(previous + 2);
    // A return type in front of the name ("void Class::Method") is not part of the class.
    const std::string::size_type space = className.rfind(' ');
    if (space != std::string::npos) {
        className.erase(0, space + 1);
    }
    return className;
}

}  // namespace Core
}  // namespace Yoruna
