/*
 * Implements a tree node that holds either one typed value or a list of named children, with
 * m_type telling which. A node starts as a container; assigning a plain value turns it into a
 * value node, resets the fields of the other types and drops the children. The getters switch on
 * m_type and convert where they can, and otherwise end in ThrowNotApplicable. Children enter
 * through Add and are found by name through FindChild, on which ChildExists and both index
 * operators rest.
 */
#include "Core/Interfaces/Property.h"

#include <cmath>
#include <locale>
#include <sstream>
#include <utility>

namespace Yoruna {
namespace Core {

namespace {

// The shortest of the usual precisions that reads back as the same value; the classic locale
// keeps the decimal point independent of the process's locale.
std::string FormatDouble(double value) {
    // 0.1 reads back equal from 15 digits and stays "0.1". The sum 0.1 + 0.2 prints as "0.3" at 15
    // digits, which reads back as another value, so the second pass gives "0.30000000000000004".
    // NaN equals nothing and also takes the second pass.
    for (int precision : {15, 17}) {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out.precision(precision);
        out << value;
        if (precision == 17) {
            return out.str();
        }
        std::istringstream in(out.str());
        in.imbue(std::locale::classic());
        double back = 0;
        in >> back;
        if (back == value) {
            return out.str();
        }
    }
    return std::string();
}

}  // namespace

// The value constructors delegate here and then assign, so the type is set in one place, the
// assignment operators.
Property::Property(const std::string& name)
    : m_name(name), m_type(PROPERTY_TYPE_CONTAINER), m_bool(false), m_int(0), m_double(0) {}

Property::Property(const std::string& name, bool value) : Property(name) {
    *this = value;
}

Property::Property(const std::string& name, const std::string& value) : Property(name) {
    *this = value;
}

// Without this overload a string literal would pick the bool constructor, since pointer to bool is
// a built-in conversion and is preferred to building a std::string.
Property::Property(const std::string& name, const char* value) : Property(name) {
    *this = value;
}

Property::Property(const std::string& name, long long value) : Property(name) {
    *this = value;
}

Property::Property(const std::string& name, int value) : Property(name) {
    *this = value;
}

Property::Property(const std::string& name, double value) : Property(name) {
    *this = value;
}

Property::Property(const Property& other) = default;
Property::Property(Property&& other) noexcept = default;
Property::~Property() = default;

// Takes over the name of `other` too, whereas assigning a plain value keeps this node's name. If
// the copy throws, this node is unchanged.
Property& Property::operator=(const Property& other) {
    // Through a copy: `other` may be one of this node's own descendants.
    Property copy(other);
    return *this = std::move(copy);
}
Property& Property::operator=(Property&& other) noexcept = default;

// Clearing the children destroys the whole subtree, so references and iterators into it are
// invalid afterwards; the same holds for the other value assignments.
Property& Property::operator=(bool value) {
    m_children.clear();
    m_string.clear();
    m_type = PROPERTY_TYPE_BOOL;
    m_bool = value;
    m_int = 0;
    m_double = 0;
    return *this;
}

Property& Property::operator=(const std::string& value) {
    // The text is taken before the children go, in case it lives in one of them.
    m_string = value;
    m_children.clear();
    m_type = PROPERTY_TYPE_STRING;
    m_bool = false;
    m_int = 0;
    m_double = 0;
    return *this;
}

// A null pointer is stored as empty text.
Property& Property::operator=(const char* value) {
    return *this = std::string(value != nullptr ? value : "");
}

Property& Property::operator=(long long value) {
    m_children.clear();
    m_string.clear();
    m_type = PROPERTY_TYPE_INT64;
    m_bool = false;
    m_int = value;
    m_double = 0;
    return *this;
}

// Without an overload for int, the conversions to bool, long long and double would rank equally
// and the call would be ambiguous.
Property& Property::operator=(int value) {
    return *this = static_cast<long long>(value);
}

Property& Property::operator=(double value) {
    m_children.clear();
    m_string.clear();
    m_type = PROPERTY_TYPE_DOUBLE;
    m_bool = false;
    m_int = 0;
    m_double = value;
    return *this;
}

// Linear search in insertion order. Add does not reject duplicate names, so the first child of a
// name hides later ones from look-ups by name.
Property::iterator Property::FindChild(const std::string& name) {
    for (iterator it = m_children.begin(); it != m_children.end(); ++it) {
        if (it->m_name == name) {
            return it;
        }
    }
    return m_children.end();
}

Property::const_iterator Property::FindChild(const std::string& name) const {
    for (const_iterator it = m_children.begin(); it != m_children.end(); ++it) {
        if (it->m_name == name) {
            return it;
        }
    }
    return m_children.end();
}

bool Property::ChildExists(const std::string& name) const {
    return FindChild(name) != m_children.end();
}

// A missing name throws and, unlike in std::map, is not inserted; new children come from Add
// alone.
const Property& Property::operator[](const std::string& name) const {
    const_iterator child = FindChild(name);
    if (child == m_children.end()) {
        YORUNA_THROW_STD(
            std::out_of_range("Property '" + m_name + "' has no child '" + name + "'"));
    }
    return *child;
}

Property& Property::operator[](const std::string& name) {
    // The const reference selects the const overload; indexing *this directly would call this
    // function again without end. Casting const away is valid because the node itself is not const
    // here.
    const Property& self = *this;
    return const_cast<Property&>(self[name]);
}

std::string Property::GetString() const {
    switch (m_type) {
        case PROPERTY_TYPE_EMPTY:
            // An empty node has a text form, while the numeric and bool getters throw for it.
            return std::string();
        case PROPERTY_TYPE_BOOL:
            return m_bool ? "true" : "false";
        case PROPERTY_TYPE_INT64:
            return std::to_string(m_int);
        case PROPERTY_TYPE_DOUBLE:
            return FormatDouble(m_double);
        case PROPERTY_TYPE_STRING:
            return m_string;
        case PROPERTY_TYPE_CONTAINER:
            break;
    }
    ThrowNotApplicable("GetString");
}

long long Property::GetInt64() const {
    switch (m_type) {
        case PROPERTY_TYPE_BOOL:
            return m_bool ? 1 : 0;
        case PROPERTY_TYPE_INT64:
            return m_int;
        case PROPERTY_TYPE_DOUBLE:
            // Truncates like a cast; a value outside the 64-bit range (or NaN) has no integer.
            if (m_double >= -9223372036854775808.0 && m_double < 9223372036854775808.0) {
                // 2.9 gives 2 and -2.9 gives -2. The upper bound is exclusive because 2^63 itself
                // does not fit, and converting a value out of range would be undefined behaviour.
                return static_cast<long long>(m_double);
            }
            break;
        case PROPERTY_TYPE_EMPTY:
        // Text is not parsed: a node holding "12" throws here.
        case PROPERTY_TYPE_STRING:
        case PROPERTY_TYPE_CONTAINER:
            break;
    }
    ThrowNotApplicable("GetInt64");
}

bool Property::GetBool() const {
    switch (m_type) {
        case PROPERTY_TYPE_BOOL:
            return m_bool;
        case PROPERTY_TYPE_INT64:
            return m_int != 0;
        case PROPERTY_TYPE_DOUBLE:
            // 0.5 is true here although GetInt64 gives 0 for it.
            return m_double != 0;
        case PROPERTY_TYPE_EMPTY:
        case PROPERTY_TYPE_STRING:
        case PROPERTY_TYPE_CONTAINER:
            break;
    }
    ThrowNotApplicable("GetBool");
}

double Property::GetDouble() const {
    switch (m_type) {
        case PROPERTY_TYPE_BOOL:
            return m_bool ? 1.0 : 0.0;
        case PROPERTY_TYPE_INT64:
            // Beyond 2^53 not every integer has a double: 9007199254740993 becomes
            // 9007199254740992.
            return static_cast<double>(m_int);
        case PROPERTY_TYPE_DOUBLE:
            return m_double;
        case PROPERTY_TYPE_EMPTY:
        case PROPERTY_TYPE_STRING:
        case PROPERTY_TYPE_CONTAINER:
            break;
    }
    ThrowNotApplicable("GetDouble");
}

Property& Property::Add(const Property& child) {
    if (m_type != PROPERTY_TYPE_CONTAINER) {
        ThrowNotApplicable("Add");
    }
    // Stores a copy, so later changes must go through the returned reference, not the argument.
    m_children.push_back(child);
    return m_children.back();
}

// Must not return: the getters have no return statement after calling it.
void Property::ThrowNotApplicable(const char* method) const {
    YORUNA_THROW(MethodIsNotApplicable() << PropertyException::TagPropertyName(m_name)
                                         << PropertyException::TagPropertyType(m_type)
                                         << PropertyException::TagMethodName(method));
}

}  // namespace Core
}  // namespace Yoruna
