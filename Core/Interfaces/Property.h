// A named tree node of the host: settings, statistics and codec description keys.
//
// A node has a kind (PropertyTypes), one value matching that kind, and ordered children; only the
// container kind has children. Children are kept in a std::list, so references to a child stay
// valid while siblings are added. Not thread-safe: a tree is owned by one object at a time.
#pragma once

#include <list>
#include <string>

#include "Core/Interfaces/Exceptions.h"
#include "Host/CoreInt/Types.h"

namespace Yoruna {
namespace Core {

class YORUNA_API Property {
  public:
    typedef std::list<Property> Children;
    typedef Children::iterator iterator;
    typedef Children::const_iterator const_iterator;

    // A container node; Property("") is the empty settings tree.
    explicit Property(const std::string& name = std::string());
    Property(const std::string& name, bool value);
    Property(const std::string& name, const std::string& value);
    Property(const std::string& name, const char* value);
    Property(const std::string& name, long long value);
    Property(const std::string& name, int value);
    Property(const std::string& name, double value);
    Property(const Property& other);
    Property(Property&& other) noexcept;
    ~Property();

    Property& operator=(const Property& other);
    Property& operator=(Property&& other) noexcept;
    // Assigning a value replaces the node's value and kind; children of a container are dropped.
    Property& operator=(bool value);
    Property& operator=(const std::string& value);
    Property& operator=(const char* value);
    Property& operator=(long long value);
    Property& operator=(int value);
    Property& operator=(double value);

    const std::string& GetName() const { return m_name; }
    PropertyTypes GetType() const { return m_type; }

    // The child with that name, or end().
    iterator FindChild(const std::string& name);
    const_iterator FindChild(const std::string& name) const;
    bool ChildExists(const std::string& name) const;

    // The child with that name. A missing child throws std::out_of_range naming both nodes.
    const Property& operator[](const std::string& name) const;
    Property& operator[](const std::string& name);

    // Values read with conversion between the numeric kinds and bool; GetString also formats
    // numbers. A container, or text where a number is asked, throws MethodIsNotApplicable.
    std::string GetString() const;
    long long GetInt64() const;
    bool GetBool() const;
    double GetDouble() const;

    // Appends a copy of the node as the last child; returns the appended child.
    Property& Add(const Property& child);

    iterator begin() { return m_children.begin(); }
    iterator end() { return m_children.end(); }
    const_iterator begin() const { return m_children.begin(); }
    const_iterator end() const { return m_children.end(); }
    const Children& GetChildren() const { return m_children; }

    // Sets the child `name` to `value`, creating it at the end when it does not exist.
    template <class T>
    Property& SetChildT(const std::string& name, const T& value);
    // Appends a new child `name` with `value`, without looking for an existing one.
    template <class T>
    Property& CreateChildT(const std::string& name, const T& value);

  private:
    // Throws MethodIsNotApplicable naming this node and the method.
    [[noreturn]] void ThrowNotApplicable(const char* method) const;

    std::string m_name;
    PropertyTypes m_type;
    bool m_bool;
    long long m_int;
    double m_double;
    std::string m_string;
    Children m_children;
};

template <class T>
Property& Property::SetChildT(const std::string& name, const T& value) {
    if (m_type != PROPERTY_TYPE_CONTAINER) {
        YORUNA_THROW(MethodIsNotApplicable() << PropertyException::TagPropertyName(m_name)
                                             << PropertyException::TagPropertyType(m_type)
                                             << PropertyException::TagMethodName("SetChildT"));
    }
    iterator child = FindChild(name);
    if (child != m_children.end()) {
        *child = value;
        return *child;
    }
    return CreateChildT<T>(name, value);
}

template <class T>
Property& Property::CreateChildT(const std::string& name, const T& value) {
    if (m_type != PROPERTY_TYPE_CONTAINER) {
        YORUNA_THROW(MethodIsNotApplicable() << PropertyException::TagPropertyName(m_name)
                                             << PropertyException::TagPropertyType(m_type)
                                             << PropertyException::TagMethodName("CreateChildT"));
    }
    m_children.push_back(Property(name, value));
    return m_children.back();
}

}  // namespace Core
}  // namespace Yoruna
