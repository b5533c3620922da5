// The view object type.
//
// Invariants of a ViewObject: `data` points at element 0 and stays valid as
// long as the object lives, because the object (if `root` is null) or its
// root holds the buffer export; `length`, `stride` and `type` never change.
// getbuffer checks every request flag before it fills anything and sets
// `view->obj` last, so a refused request has nothing to undo; releasebuffer
// has nothing to release, since exports of a view object share its memory.
#include "view_object.hpp"

#include "compat.hpp"
#include "constants.hpp"
#include "globals.hpp"

#include <complex>
#include <cstring>

namespace estimator {

namespace {

struct ViewObject {
    PyObject_HEAD
    PyObject* root;      // the view object holding the export, or null if this one does
    Py_buffer exported;  // the export, in a root view only
    char* data;
    Py_ssize_t length;
    Py_ssize_t stride;
    const ElementType* type;
    Py_ssize_t shape[1];
    Py_ssize_t strides[1];
    PyObject* weaklist;
};

ViewObject* as_view(PyObject* o) noexcept { return reinterpret_cast<ViewObject*>(o); }

Kept unpickler;

bool is_complex(const ElementType& t) noexcept { return &t == &kDoubleComplex; }

const ViewObject* root_of(const ViewObject* v) noexcept
{
    return v->root ? as_view(v->root) : v;
}

PyObject* view_base(const ViewObject* v) noexcept { return root_of(v)->exported.obj; }

bool contiguous(const ViewObject* v) noexcept
{
    return v->length <= 1 || v->stride == v->type->size;
}

char* element(const ViewObject* v, Py_ssize_t i) noexcept { return v->data + i * v->stride; }

PyObject* read_element(const ViewObject* v, Py_ssize_t i) noexcept
{
    double* p = reinterpret_cast<double*>(element(v, i));
    if (is_complex(*v->type)) return PyComplex_FromDoubles(p[0], p[1]);
    return PyFloat_FromDouble(p[0]);
}

bool write_element(ViewObject* v, Py_ssize_t i, PyObject* value) noexcept
{
    double* p = reinterpret_cast<double*>(element(v, i));
    if (is_complex(*v->type)) {
        Py_complex c = PyComplex_AsCComplex(value);
        if (c.real == -1.0 && PyErr_Occurred()) return false;
        p[0] = c.real;
        p[1] = c.imag;
        return true;
    }
    double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) return false;
    p[0] = d;
    return true;
}

PyTypeObject ViewType{PyVarObject_HEAD_INIT(nullptr, 0)};

ViewObject* new_view() noexcept
{
    ViewObject* v = PyObject_New(ViewObject, &ViewType);
    if (!v) return nullptr;
    v->root = nullptr;
    std::memset(&v->exported, 0, sizeof v->exported);
    v->data = nullptr;
    v->length = 0;
    v->stride = 0;
    v->type = &kDouble;
    v->weaklist = nullptr;
    return v;
}

void set_geometry(ViewObject* v, char* data, Py_ssize_t length, Py_ssize_t stride) noexcept
{
    v->data = data;
    v->length = length;
    v->stride = stride;
    v->shape[0] = length;
    v->strides[0] = stride;
}

// A view object over a new array of `length` elements of `type`, allocated
// through the module global `numpy`, holding a copy of the elements at
// `source` (spaced `stride` apart), or zeros if `source` is null.
PyObject* view_over_new_array(const ElementType& type, Py_ssize_t length, const char* source,
                              Py_ssize_t stride) noexcept
{
    Ref numpy = Ref::steal(lookup_global(K.numpy.get()));
    if (!numpy) return nullptr;
    Ref zeros = Ref::steal(PyObject_GetAttr(numpy.get(), K.zeros.get()));
    if (!zeros) return nullptr;
    Ref dtype = Ref::steal(
        PyObject_GetAttr(numpy.get(), is_complex(type) ? K.complex128.get() : K.float64.get()));
    Ref n = Ref::steal(PyLong_FromSsize_t(length));
    if (!dtype || !n) return nullptr;
    PyObject* args[] = {n.get(), dtype.get()};
    Ref array = Ref::steal(compat::vectorcall(zeros.get(), args, 1, K.dtype_kwnames.get()));
    if (!array) return nullptr;
    TypedView view;
    if (!view.bind(array.get(), type)) return nullptr;
    if (view.length() != length) {
        PyErr_SetString(PyExc_ValueError, "numpy.zeros made an array of another length");
        return nullptr;
    }
    if (source) {
        char* target = static_cast<char*>(view.buffer().buf);
        Py_ssize_t target_stride = view.stride();
        for (Py_ssize_t i = 0; i < length; ++i)
            std::memcpy(target + i * target_stride, source + i * stride,
                        static_cast<size_t>(type.size));
    }
    return make_view_object(std::move(view));
}

// slots

void view_dealloc(PyObject* self) noexcept
{
    ViewObject* v = as_view(self);
    if (v->weaklist) PyObject_ClearWeakRefs(self);
    if (v->root)
        Py_DECREF(v->root);
    else if (v->exported.obj)
        PyBuffer_Release(&v->exported);
    PyObject_Del(self);
}

// The class name of the viewed array, as printed in the view's forms.
Ref base_type_name(PyObject* self) noexcept
{
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(view_base(as_view(self))));
    return Ref::steal(PyObject_GetAttr(type, K.dunder_name.get()));
}

PyObject* view_repr(PyObject* self) noexcept
{
    Ref name = base_type_name(self);
    return name ? PyUnicode_FromFormat("<MemoryView of %R at %p>", name.get(), self) : nullptr;
}

PyObject* view_str(PyObject* self) noexcept
{
    Ref name = base_type_name(self);
    return name ? PyUnicode_FromFormat("<MemoryView of %R object>", name.get()) : nullptr;
}

Py_ssize_t view_length(PyObject* self) noexcept { return as_view(self)->length; }

PyObject* view_item(PyObject* self, Py_ssize_t i) noexcept
{
    ViewObject* v = as_view(self);
    if (i < 0) i += v->length;
    if (i < 0 || i >= v->length) {
        PyErr_SetString(PyExc_IndexError, "view index out of range");
        return nullptr;
    }
    return read_element(v, i);
}

PyObject* view_slice(ViewObject* v, PyObject* slice) noexcept
{
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(slice, &start, &stop, &step) < 0) return nullptr;
    Py_ssize_t n = PySlice_AdjustIndices(v->length, &start, &stop, step);
    ViewObject* s = new_view();
    if (!s) return nullptr;
    PyObject* root = v->root ? v->root : reinterpret_cast<PyObject*>(v);
    Py_INCREF(root);
    s->root = root;
    s->type = v->type;
    set_geometry(s, element(v, start), n, v->stride * step);
    return reinterpret_cast<PyObject*>(s);
}

PyObject* view_subscript(PyObject* self, PyObject* key) noexcept
{
    ViewObject* v = as_view(self);
    if (PySlice_Check(key)) return view_slice(v, key);
    Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) return nullptr;
    return view_item(self, i);
}

int view_ass_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept
{
    ViewObject* v = as_view(self);
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "cannot delete view elements");
        return -1;
    }
    if (!PySlice_Check(key)) {
        Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) return -1;
        if (i < 0) i += v->length;
        if (i < 0 || i >= v->length) {
            PyErr_SetString(PyExc_IndexError, "view index out of range");
            return -1;
        }
        return write_element(v, i, value) ? 0 : -1;
    }
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return -1;
    Py_ssize_t n = PySlice_AdjustIndices(v->length, &start, &stop, step);
    if (PyNumber_Check(value) && !PySequence_Check(value)) {
        for (Py_ssize_t k = 0; k < n; ++k)
            if (!write_element(v, start + k * step, value)) return -1;
        return 0;
    }
    Ref items = Ref::steal(PySequence_Fast(value, "can only assign a number or a sequence to a view slice"));
    if (!items) return -1;
    if (PySequence_Fast_GET_SIZE(items.get()) != n) {
        PyErr_Format(PyExc_ValueError, "cannot assign %zd values to a view slice of %zd elements",
                     PySequence_Fast_GET_SIZE(items.get()), n);
        return -1;
    }
    PyObject** src = PySequence_Fast_ITEMS(items.get());
    for (Py_ssize_t k = 0; k < n; ++k)
        if (!write_element(v, start + k * step, src[k])) return -1;
    return 0;
}

int view_getbuffer(PyObject* self, Py_buffer* view, int flags) noexcept
{
    ViewObject* v = as_view(self);
    const bool c_contig = contiguous(v);
    if (((flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS ||
         (flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS ||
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

PyObject* get_base(PyObject* self, void*) noexcept
{
    PyObject* base = view_base(as_view(self));
    Py_INCREF(base);
    return base;
}

PyObject* one_tuple(Py_ssize_t n) noexcept { return Py_BuildValue("(n)", n); }

PyObject* get_shape(PyObject* self, void*) noexcept { return one_tuple(as_view(self)->length); }
PyObject* get_strides(PyObject* self, void*) noexcept { return one_tuple(as_view(self)->stride); }
PyObject* get_suboffsets(PyObject*, void*) noexcept { return one_tuple(-1); }
PyObject* get_ndim(PyObject*, void*) noexcept { return PyLong_FromLong(1); }
PyObject* get_itemsize(PyObject* self, void*) noexcept
{
    return PyLong_FromSsize_t(as_view(self)->type->size);
}
PyObject* get_nbytes(PyObject* self, void*) noexcept
{
    return PyLong_FromSsize_t(as_view(self)->length * as_view(self)->type->size);
}
PyObject* get_size(PyObject* self, void*) noexcept { return PyLong_FromSsize_t(as_view(self)->length); }
PyObject* get_T(PyObject* self, void*) noexcept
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

PyObject* view_copy(PyObject* self, PyObject*) noexcept
{
    ViewObject* v = as_view(self);
    return view_over_new_array(*v->type, v->length, v->data, v->stride);
}

PyObject* view_is_contig(PyObject* self, PyObject*) noexcept
{
    return PyBool_FromLong(contiguous(as_view(self)));
}

// (unpickler, (format, length, bytes of the elements in order))
PyObject* view_reduce(PyObject* self, PyObject*) noexcept
{
    ViewObject* v = as_view(self);
    const Py_ssize_t size = v->type->size;
    Ref data = Ref::steal(PyBytes_FromStringAndSize(nullptr, v->length * size));
    if (!data) return nullptr;
    char* out = PyBytes_AS_STRING(data.get());
    for (Py_ssize_t i = 0; i < v->length; ++i)
        std::memcpy(out + i * size, element(v, i), static_cast<size_t>(size));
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
PyObject* unpickle_view(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept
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
    if (!PyBytes_Check(args[2]) || length < 0 ||
        PyBytes_GET_SIZE(args[2]) / type->size != length ||
        PyBytes_GET_SIZE(args[2]) % type->size != 0) {
        PyErr_SetString(PyExc_ValueError, "view data does not match its length");
        return nullptr;
    }
    return view_over_new_array(*type, length, PyBytes_AS_STRING(args[2]), type->size);
}

PyMethodDef unpickle_def = {"_unpickle_view", reinterpret_cast<PyCFunction>(
                                                  reinterpret_cast<void (*)()>(unpickle_view)),
                            METH_FASTCALL, nullptr};

}  // namespace

bool ready_view_type() noexcept
{
    if (ViewType.tp_flags & Py_TPFLAGS_READY) return true;
    ViewType.tp_name = "MemoryView";
    ViewType.tp_basicsize = sizeof(ViewObject);
    ViewType.tp_dealloc = view_dealloc;
    ViewType.tp_repr = view_repr;
    ViewType.tp_str = view_str;
    ViewType.tp_as_sequence = &view_as_sequence;
    ViewType.tp_as_mapping = &view_as_mapping;
    ViewType.tp_as_buffer = &view_as_buffer;
    ViewType.tp_flags = Py_TPFLAGS_DEFAULT;
    ViewType.tp_weaklistoffset = offsetof(ViewObject, weaklist);
    ViewType.tp_methods = view_methods;
    ViewType.tp_getset = view_getset;
    return PyType_Ready(&ViewType) == 0;
}

PyObject* make_view_object(TypedView&& view) noexcept
{
    ViewObject* v = new_view();
    if (!v) return nullptr;
    v->type = &view.type();
    const Py_ssize_t length = view.length(), stride = view.stride();
    v->exported = view.take();
    set_geometry(v, static_cast<char*>(v->exported.buf), length, stride);
    return reinterpret_cast<PyObject*>(v);
}

PyObject* unpickle_function(PyObject* module_name) noexcept
{
    if (!unpickler) {
        PyObject* f = PyCFunction_NewEx(&unpickle_def, nullptr, module_name);
        if (!f) return nullptr;
        unpickler.set(Ref::steal(f));
    }
    Py_INCREF(unpickler.get());
    return unpickler.get();
}

}  // namespace estimator
