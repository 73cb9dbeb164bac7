// Attributes and items, read and written as Python code does: a plain class,
// module or dict is read where the interpreter's own specialisations read
// it; everything else goes through the object's own slots.
#pragma once

#include "qx/objects.hpp"

namespace qx {

// obj.name, obj.name = value, del obj.name
object attr(handle obj, handle name);
void set_attr(handle obj, handle name, handle value);
void del_attr(handle obj, handle name);

// hasattr(obj, name)
bool has_attr(handle obj, handle name);

// getattr(obj, name, fallback): only AttributeError falls back.
object getattr_or(handle obj, handle name, handle fallback);

// getattr(obj, name, None), for a name spelled `"x"_n`.
object getattr_or_none(handle obj, handle name);

// obj[key], obj[key] = value, del obj[key]
object item(handle obj, handle key);
void set_item(handle obj, handle key, handle value);
void del_item(handle obj, handle key);

// mapping.get(key): a plain dict is read directly (its `get` cannot be
// replaced), any other mapping through its own `get`.
object get_or_none(handle mapping, handle key);

namespace detail {
// Cls.name for a class whose metaclass is `type`, as attr() reads it.
object attribute_of_class(handle cls, handle name);
// module.name for a plain module when its namespace holds the name and the
// module type has no attribute of that name, else an empty object: what the
// interpreter's own module attribute specialisations read.
object member_of_module(handle module, handle name);
}  // namespace detail

}  // namespace qx
