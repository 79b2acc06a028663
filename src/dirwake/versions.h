// Telling cheaply that a type or a dict has not changed since it was last looked at, so that
// what was found in it then can be used again without looking it up: the readers' caches of
// module globals and of the watcher's exclusion patterns.
#pragma once

#include <Python.h>

#include <cstdint>

namespace dirwake {

// The type's version tag, given it if it has none yet; 0 when it cannot have one. Any change to
// the type or to one of its bases drops the tag.
unsigned int type_version(PyTypeObject* type) noexcept;
// Whether `type` still carries `tag` (a tag that type_version gave).
bool type_version_holds(PyTypeObject* type, unsigned int tag) noexcept;

// Makes dict_version(dict) follow the changes of `dict`; false when it cannot (the caller then
// keeps nothing from the dict). Safe to repeat.
bool watch_dict(PyObject* dict) noexcept;
// A number that is different after any change to a dict that watch_dict accepted, the dict's
// being freed included, and never 0.
uint64_t dict_version(PyObject* dict) noexcept;

}  // namespace dirwake
