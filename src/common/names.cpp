// Interned names (names.hpp).
#include "names.hpp"

namespace common {

Ref interned(const char* text)
{
    Ref s = Ref::steal(PyUnicode_InternFromString(text));
    if (s && PyObject_Hash(s.get()) == -1) s.reset();
    return s;
}

}  // namespace common
