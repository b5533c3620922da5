// The view object type.
//
// Invariants of a ViewObject, all set before it is tracked and never changed
// afterwards:
//  - A root view (`root` null) holds one export of the object it views, in
//    `exported`, filled there in place by bind_buffer() and released from
//    there in dealloc.  A slice holds a reference to its root and no export.
//  - `data` points at element 0; element i (0 <= i < length) lies at
//    data + i * stride, inside the root's buffer, and stays valid as long as
//    the object lives.  A view of fewer than two elements has the element
//    size as its stride and a `data` inside the buffer.
//  - Elements are read and written with memcpy: nothing guarantees that an
//    exporter's memory is aligned for a double.
// getbuffer checks every request flag before it fills anything and sets
// `view->obj` last, so a refused request has nothing to undo; releasebuffer
// has nothing to release, since exports of a view object share its memory.
//
// Garbage collection: a cycle can run through a view (an array subclass
// whose instance dictionary holds the view), so the type takes part in
// collection; its traverse visits the object that holds the export and the
// root.  It has no clear, by choice.  Those two references are what keeps
// `data` valid, and while a cycle is being cleared, finalizers, weakref
// callbacks and exporters' release hooks may still reach a view; a cleared
// view would point at memory it no longer holds.  Nor is a clear needed: a
// view refers only to objects that existed before it and never changes them,
// so views alone cannot form a cycle, and every cycle through a view passes
// through some other object (an instance dictionary, a memoryview) whose
// clear breaks it, as with tuples.
#include "view_object.hpp"

#include "constants.hpp"
#include "estimator.hpp"
#include "module.hpp"
#include "state.hpp"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

namespace estimator {

namespace {

struct ViewObject {
    PyObject_HEAD PyObject* root;  // the view object holding the export, or null if this one does
    Py_buffer exported;            // the export, in a root view only
    char* data;
    Py_ssize_t length;
    Py_ssize_t stride;
    const ElementType* type;
    Py_ssize_t shape[1];
    Py_ssize_t strides[1];
    PyObject* weaklist;
};

ViewObject* as_view(PyObject* o)
{
    return reinterpret_cast<ViewObject*>(o);
}
PyObject* as_object(ViewObject* v)
{
    return reinterpret_cast<PyObject*>(v);
}

bool is_complex(const ElementType& t)
{
    return &t == &kDoubleComplex;
}

const ViewObject* root_of(const ViewObject* v)
{
    return v->root ? as_view(v->root) : v;
}

PyObject* view_base(const ViewObject* v)
{
    return root_of(v)->exported.obj;
}

bool contiguous(const ViewObject* v)
{
    return v->length <= 1 || v->stride == v->type->size;
}

bool in_range(const ViewObject* v, Py_ssize_t i)
{
    return i >= 0 && i < v->length;
}

char* element(const ViewObject* v, Py_ssize_t i)
{
    return v->data + i * v->stride;
}

// One element's value as it is stored: a double, or the real and the
// imaginary part of a complex.
struct Value {
    double part[2];
};

// Converts `value` to an element of `type`.  Runs Python code (__float__,
// __complex__, __index__): the caller holds no pointer into anything that
// code could change.
bool to_value(const ElementType& type, PyObject* value, Value* out)
{
    if (is_complex(type)) {
        Py_complex c = PyComplex_AsCComplex(value);
        if (c.real == -1.0 && PyErr_Occurred()) return false;
        out->part[0] = c.real;
        out->part[1] = c.imag;
        return true;
    }
    out->part[0] = PyFloat_AsDouble(value);
    out->part[1] = 0.0;
    return !(out->part[0] == -1.0 && PyErr_Occurred());
}

PyObject* read_element(const ViewObject* v, Py_ssize_t i)
{
    Value x;
    std::memcpy(x.part, element(v, i), static_cast<size_t>(v->type->size));
    if (is_complex(*v->type)) return PyComplex_FromDoubles(x.part[0], x.part[1]);
    return PyFloat_FromDouble(x.part[0]);
}

void write_element(ViewObject* v, Py_ssize_t i, const Value& x)
{
    std::memcpy(element(v, i), x.part, static_cast<size_t>(v->type->size));
}

PyObject* index_error()
{
    PyErr_SetString(PyExc_IndexError, "view index out of range");
    return nullptr;
}

// The element index that `key` names: converted, counted from the end when
// negative, and checked.  False with IndexError or the conversion's error.
bool element_index(const ViewObject* v, PyObject* key, Py_ssize_t* i)
{
    *i = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (*i == -1 && PyErr_Occurred()) return false;
    if (*i < 0) *i += v->length;
    if (in_range(v, *i)) return true;
    index_error();
    return false;
}

PyTypeObject ViewType{PyVarObject_HEAD_INIT(nullptr, 0)};

// A new, untracked view object with no geometry and no export, which dealloc
// can release as it is.
Ref new_view()
{
    ViewObject* v = PyObject_GC_New(ViewObject, &ViewType);
    if (!v) return Ref();
    v->root = nullptr;
    std::memset(&v->exported, 0, sizeof v->exported);
    v->data = nullptr;
    v->length = 0;
    v->stride = 0;
    v->type = &kDouble;
    v->shape[0] = 0;
    v->strides[0] = 0;
    v->weaklist = nullptr;
    return Ref::steal(as_object(v));
}

// Completes a new view: its geometry, then tracking.
void complete(ViewObject* v, const ElementType& type, char* data, Py_ssize_t length, Py_ssize_t stride)
{
    v->type = &type;
    v->data = data;
    v->length = length;
    v->stride = length > 1 ? stride : type.size;
    v->shape[0] = v->length;
    v->strides[0] = v->stride;
    PyObject_GC_Track(v);
}

// A view object over a new array of `length` elements of `type`, allocated
// as `cross` allocates its accumulators, holding a copy of the elements at
// `source` (spaced `stride` apart).
Ref view_over_new_array(const ElementType& type, Py_ssize_t length, const char* source, Py_ssize_t stride)
{
    Ref view = zeros_view(type, length);
    if (!view) return Ref();
    ViewObject* v = as_view(view.get());
    if (v->length != length) {
        PyErr_SetString(PyExc_ValueError, "numpy.zeros made an array of another length");
        return Ref();
    }
    for (Py_ssize_t i = 0; i < length; ++i)
        std::memcpy(element(v, i), source + i * stride, static_cast<size_t>(type.size));
    return view;
}

// slots

int view_traverse(PyObject* self, visitproc visit, void* arg)
{
    ViewObject* v = as_view(self);
    Py_VISIT(v->root);
    Py_VISIT(v->exported.obj);
    return 0;
}

void view_dealloc(PyObject* self)
{
    ViewObject* v = as_view(self);
    PyObject_GC_UnTrack(self);
    if (v->weaklist) PyObject_ClearWeakRefs(self);
    if (v->root)
        Py_CLEAR(v->root);
    else if (v->exported.obj)
        PyBuffer_Release(&v->exported);
    PyObject_GC_Del(self);
}

// The class name of the viewed array, as printed in the view's forms.
Ref base_type_name(PyObject* self)
{
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(view_base(as_view(self))));
    return Ref::steal(PyObject_GetAttr(type, K.dunder_name.get()));
}

PyObject* view_repr(PyObject* self)
{
    Ref name = base_type_name(self);
    return name ? PyUnicode_FromFormat("<MemoryView of %R at %p>", name.get(), self) : nullptr;
}

PyObject* view_str(PyObject* self)
{
    Ref name = base_type_name(self);
    return name ? PyUnicode_FromFormat("<MemoryView of %R object>", name.get()) : nullptr;
}

Py_ssize_t view_length(PyObject* self)
{
    return as_view(self)->length;
}

// sq_item: the interpreter has already counted a negative index from the
// end, so `i` is only checked here.
PyObject* view_item(PyObject* self, Py_ssize_t i)
{
    ViewObject* v = as_view(self);
    return in_range(v, i) ? read_element(v, i) : index_error();
}

// A view of the elements `slice` selects.  Its stride is the product of this
// view's stride and the step only for two or more elements, where the
// product is bounded: the first and the last element both lie in this view,
// so |step| * (n - 1) < length.  With fewer, no step is ever taken; the
// start, which for an empty slice may lie outside the view (-1 for a
// reversed one), is then replaced by this view's element 0.
PyObject* view_slice(ViewObject* v, PyObject* slice)
{
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(slice, &start, &stop, &step) < 0) return nullptr;
    const Py_ssize_t n = PySlice_AdjustIndices(v->length, &start, &stop, step);
    Ref made = new_view();
    if (!made) return nullptr;
    ViewObject* s = as_view(made.get());
    PyObject* root = v->root ? v->root : as_object(v);
    Py_INCREF(root);
    s->root = root;
    complete(s, *v->type, n > 0 ? element(v, start) : v->data, n, n > 1 ? v->stride * step : 0);
    return made.release();
}

PyObject* view_subscript(PyObject* self, PyObject* key)
{
    ViewObject* v = as_view(self);
    if (PySlice_Check(key)) return view_slice(v, key);
    Py_ssize_t i;
    return element_index(v, key, &i) ? read_element(v, i) : nullptr;
}

// view[start:stop:step] = value, all or nothing.  A number is converted
// once and written to every element.  Anything else is first taken as a
// tuple (copied into one unless it is one), which no Python code can
// change, and all of its items are
// converted into local storage before the first element is written, so a
// failed conversion writes nothing and a hook that changes the sequence
// changes only the original.
int assign_slice(ViewObject* v, PyObject* key, PyObject* value)
{
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return -1;
    const Py_ssize_t n = PySlice_AdjustIndices(v->length, &start, &stop, step);
    const ElementType& type = *v->type;
    if (PyNumber_Check(value) && !PySequence_Check(value)) {
        Value x;
        if (!to_value(type, value, &x)) return -1;
        for (Py_ssize_t k = 0; k < n; ++k) write_element(v, start + k * step, x);
        return 0;
    }
    Ref items = Ref::steal(PySequence_Fast(value, "can only assign a number or a sequence to a view slice"));
    if (items && !PyTuple_CheckExact(items.get())) items = Ref::steal(PyList_AsTuple(items.get()));
    if (!items) return -1;
    if (PyTuple_GET_SIZE(items.get()) != n) {
        PyErr_Format(PyExc_ValueError, "cannot assign %zd values to a view slice of %zd elements",
                     PyTuple_GET_SIZE(items.get()), n);
        return -1;
    }
    Ref storage = Ref::steal(PyBytes_FromStringAndSize(nullptr, n * type.size));
    if (!storage) return -1;
    char* converted = PyBytes_AS_STRING(storage.get());
    const size_t size = static_cast<size_t>(type.size);
    for (Py_ssize_t k = 0; k < n; ++k) {
        Value x;
        if (!to_value(type, PyTuple_GET_ITEM(items.get(), k), &x)) return -1;
        std::memcpy(converted + k * type.size, x.part, size);
    }
    for (Py_ssize_t k = 0; k < n; ++k) std::memcpy(element(v, start + k * step), converted + k * type.size, size);
    return 0;
}

int view_ass_subscript(PyObject* self, PyObject* key, PyObject* value)
{
    ViewObject* v = as_view(self);
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "cannot delete view elements");
        return -1;
    }
    if (PySlice_Check(key)) return assign_slice(v, key, value);
    Py_ssize_t i;
    Value x;
    if (!element_index(v, key, &i) || !to_value(*v->type, value, &x)) return -1;
    write_element(v, i, x);
    return 0;
}

int view_getbuffer(PyObject* self, Py_buffer* view, int flags)
{
    ViewObject* v = as_view(self);
    const bool c_contig = contiguous(v);
    if (((flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS || (flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS ||
         (flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS) &&
        !c_contig) {
        PyErr_SetString(PyExc_BufferError, "view is not contiguous");
        return -1;
    }
    if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES && !c_contig) {
        PyErr_SetString(PyExc_BufferError, "view is not C-contiguous: strides are needed");
        return -1;
    }
    view->buf = v->data;
    view->len = v->length * v->type->size;
    view->readonly = 0;
    view->itemsize = v->type->size;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(v->type->format) : nullptr;
    view->ndim = 1;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? v->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? v->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    Py_INCREF(self);
    view->obj = self;
    return 0;
}

// attributes

PyObject* get_base(PyObject* self, void*)
{
    PyObject* base = view_base(as_view(self));
    Py_INCREF(base);
    return base;
}

PyObject* one_tuple(Py_ssize_t n)
{
    return Py_BuildValue("(n)", n);
}

PyObject* get_shape(PyObject* self, void*)
{
    return one_tuple(as_view(self)->length);
}
PyObject* get_strides(PyObject* self, void*)
{
    return one_tuple(as_view(self)->stride);
}
PyObject* get_suboffsets(PyObject*, void*)
{
    return one_tuple(-1);
}
PyObject* get_ndim(PyObject*, void*)
{
    return PyLong_FromLong(1);
}
PyObject* get_itemsize(PyObject* self, void*)
{
    return PyLong_FromSsize_t(as_view(self)->type->size);
}
PyObject* get_nbytes(PyObject* self, void*)
{
    return PyLong_FromSsize_t(as_view(self)->length * as_view(self)->type->size);
}
PyObject* get_size(PyObject* self, void*)
{
    return PyLong_FromSsize_t(as_view(self)->length);
}
PyObject* get_T(PyObject* self, void*)
{
    Py_INCREF(self);
    return self;
}

PyGetSetDef view_getset[] = {
    {"base", get_base, nullptr, nullptr, nullptr},
    {"shape", get_shape, nullptr, nullptr, nullptr},
    {"strides", get_strides, nullptr, nullptr, nullptr},
    {"suboffsets", get_suboffsets, nullptr, nullptr, nullptr},
    {"ndim", get_ndim, nullptr, nullptr, nullptr},
    {"itemsize", get_itemsize, nullptr, nullptr, nullptr},
    {"nbytes", get_nbytes, nullptr, nullptr, nullptr},
    {"size", get_size, nullptr, nullptr, nullptr},
    {"T", get_T, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// methods

PyObject* view_copy(PyObject* self, PyObject*)
{
    ViewObject* v = as_view(self);
    return view_over_new_array(*v->type, v->length, v->data, v->stride).release();
}

PyObject* view_is_contig(PyObject* self, PyObject*)
{
    return PyBool_FromLong(contiguous(as_view(self)));
}

// (unpickler, (format, length, bytes of the elements in order))
PyObject* view_reduce(PyObject* self, PyObject*)
{
    ViewObject* v = as_view(self);
    const Py_ssize_t size = v->type->size;
    Ref data = Ref::steal(PyBytes_FromStringAndSize(nullptr, v->length * size));
    if (!data) return nullptr;
    char* out = PyBytes_AS_STRING(data.get());
    for (Py_ssize_t i = 0; i < v->length; ++i) std::memcpy(out + i * size, element(v, i), static_cast<size_t>(size));
    if (!unpickler) {
        PyErr_SetString(PyExc_RuntimeError, "the module that makes views is not initialised");
        return nullptr;
    }
    return Py_BuildValue("O(snO)", unpickler.get(), v->type->format, v->length, data.get());
}

PyMethodDef view_methods[] = {
    {"copy", view_copy, METH_NOARGS, nullptr},
    {"copy_fortran", view_copy, METH_NOARGS, nullptr},
    {"is_c_contig", view_is_contig, METH_NOARGS, nullptr},
    {"is_f_contig", view_is_contig, METH_NOARGS, nullptr},
    {"__reduce__", view_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PySequenceMethods view_as_sequence = [] {
    PySequenceMethods s{};
    s.sq_length = view_length;
    s.sq_item = view_item;
    return s;
}();

PyMappingMethods view_as_mapping = {view_length, view_subscript, view_ass_subscript};

PyBufferProcs view_as_buffer = {view_getbuffer, nullptr};

// _unpickle_view(format, length, data)
PyObject* unpickle_view(PyObject*, PyObject* const* args, Py_ssize_t nargs)
{
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "_unpickle_view() takes exactly 3 arguments (%zd given)", nargs);
        return nullptr;
    }
    const char* format = PyUnicode_Check(args[0]) ? PyUnicode_AsUTF8(args[0]) : nullptr;
    if (!format) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "view format must be a str");
        return nullptr;
    }
    const ElementType* type = nullptr;
    for (const ElementType* t : {&kDouble, &kDoubleComplex})
        if (std::strcmp(format, t->format) == 0) type = t;
    if (!type) {
        PyErr_Format(PyExc_ValueError, "no view of format '%s'", format);
        return nullptr;
    }
    Py_ssize_t length = PyNumber_AsSsize_t(args[1], PyExc_OverflowError);
    if (length == -1 && PyErr_Occurred()) return nullptr;
    if (!PyBytes_Check(args[2]) || length < 0 || PyBytes_GET_SIZE(args[2]) / type->size != length ||
        PyBytes_GET_SIZE(args[2]) % type->size != 0) {
        PyErr_SetString(PyExc_ValueError, "view data does not match its length");
        return nullptr;
    }
    return view_over_new_array(*type, length, PyBytes_AS_STRING(args[2]), type->size).release();
}

PyMethodDef unpickle_def = {"_unpickle_view",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unpickle_view)), METH_FASTCALL,
                            nullptr};

}  // namespace

// As with the method objects' type: a PyType_Ready that failed can leave
// the type half made, so a retried import
// starts again from an empty type; what the failed call made leaks, once.
// No view object exists before the type is ready.
bool ready_view_type()
{
    if (ViewType.tp_flags & Py_TPFLAGS_READY) return true;
    ViewType = PyTypeObject{PyVarObject_HEAD_INIT(nullptr, 0)};
    // The type names the module that makes its objects ("tarvex.MemoryView",
    // as the stubs call it), although the module does not bind it.
    static char name[64];
    std::snprintf(name, sizeof name, "%s.MemoryView", kIdentity.name);
    ViewType.tp_name = name;
    ViewType.tp_basicsize = sizeof(ViewObject);
    ViewType.tp_dealloc = view_dealloc;
    ViewType.tp_repr = view_repr;
    ViewType.tp_str = view_str;
    ViewType.tp_as_sequence = &view_as_sequence;
    ViewType.tp_as_mapping = &view_as_mapping;
    ViewType.tp_as_buffer = &view_as_buffer;
    ViewType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    ViewType.tp_traverse = view_traverse;
    ViewType.tp_weaklistoffset = offsetof(ViewObject, weaklist);
    ViewType.tp_methods = view_methods;
    ViewType.tp_getset = view_getset;
    return PyType_Ready(&ViewType) == 0;
}

Ref make_view_object(PyObject* obj, const ElementType& type)
{
    Ref made = new_view();
    if (!made) return Ref();
    ViewObject* v = as_view(made.get());
    if (!bind_buffer(v->exported, obj, type)) return Ref();
    complete(v, type, static_cast<char*>(v->exported.buf), buffer_length(v->exported), buffer_stride(v->exported));
    return made;
}

Ref unpickle_function(PyObject* module_name)
{
    if (!unpickler) {
        Ref made = Ref::steal(PyCFunction_NewEx(&unpickle_def, nullptr, module_name));
        if (!made) return Ref();
        unpickler.set(std::move(made));
    }
    return Ref::borrow(unpickler.get());
}

}  // namespace estimator
