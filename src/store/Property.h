#pragma once
// The setter of a state object's property: the value is kept and the property's signal emitted
// only when the new value differs from the one held.
//
//   void Recorder::setLoading(bool loading) { assignProperty(loading_, loading, this, &Recorder::loadingChanged); }
//
// Answers whether the value changed, for setters that have more to do after a change.

#include <utility>

namespace cvl {

template <typename Object, typename Member, typename Value>
bool assignProperty(Member& member, Value&& value, Object* object, void (Object::*changed)()) {
    if (member == value) return false;
    member = std::forward<Value>(value);
    (object->*changed)();
    return true;
}

}  // namespace cvl
