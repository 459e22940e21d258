#include "tovelix_operators.h"

#include <utility>

namespace tovelix::binding {

namespace {

PyTypeObject* node_type = nullptr;

// The node held by an exact Node object, or null when `obj` is something else
// (a subclass instance, an uninitialised object, a number).
const NodePtr* node_of(PyObject* obj) {
    if (Py_TYPE(obj) != node_type) return nullptr;
    auto v_h = reinterpret_cast<py::detail::instance*>(obj)->get_value_and_holder();
    if (!v_h.holder_constructed()) return nullptr;
    return &v_h.holder<NodePtr>();
}

// A plain float or int as the number rows would convert it (through a double,
// rounded to single precision); false for anything else, and for an int too
// large for a double, which the full rows deal with.
bool number_of(PyObject* obj, float& value) {
    double d;
    if (PyFloat_CheckExact(obj)) {
        d = PyFloat_AS_DOUBLE(obj);
    } else if (PyLong_CheckExact(obj)) {
        d = PyLong_AsDouble(obj);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    } else {
        return false;
    }
    value = static_cast<float>(d);
    return true;
}

template <class Operation>
PyObject* result_of(Operation&& operation) {
    try {
        return py::cast(operation()).release().ptr();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// A fast row's full overload chain and its method table entry, made at
// installation and kept for the life of the process.
struct Installed {
    PyObject* full = nullptr;  // owned
    std::string doc = {};
    PyMethodDef def = {};
};
std::array<Installed, kFastRows.size()> installed;

// Like pybind11's own methods, each row is a plain function wrapped as an
// instance method: args[0] is the receiver, which may be any object when the
// row is called through the class.
template <std::size_t I>
PyObject* method(PyObject*, PyObject* const* all_args, Py_ssize_t all_nargs, PyObject* kwnames) {
    constexpr FastRow row = kFastRows[I];
    if (all_nargs >= 1 && kwnames == nullptr) {
        if (const NodePtr* x = node_of(all_args[0])) {
            const Py_ssize_t nargs = all_nargs - 1;
            if constexpr (row.has_unary) {
                if (nargs == 0) return result_of([&] { return row.unary(*x); });
            } else if (nargs == 1) {
                PyObject* other = all_args[1];
                if constexpr (row.has_node) {
                    if (const NodePtr* y = node_of(other)) {
                        return result_of([&] { return row.with_node(*x, *y); });
                    }
                }
                if constexpr (row.has_number) {
                    if (float f; number_of(other, f)) {
                        return result_of([&] { return row.with_number(*x, f); });
                    }
                }
            }
        }
    }
    return PyObject_Vectorcall(installed[I].full, all_args, static_cast<size_t>(all_nargs),
                               kwnames);
}

template <std::size_t... I>
std::array<PyCFunction, sizeof...(I)> entries(std::index_sequence<I...>) {
    return {reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method<I>))...};
}

}  // namespace

void install_fast_paths(py::handle node_class) {
    node_type = reinterpret_cast<PyTypeObject*>(node_class.ptr());
    static const auto kEntries = entries(std::make_index_sequence<kFastRows.size()>{});
    for (std::size_t i = 0; i < kFastRows.size(); ++i) {
        const std::string name(kFastRows[i].name);
        Installed& row = installed[i];
        py::object full = node_class.attr(name.c_str());
        row.doc = py::str(full.attr("__doc__"));
        row.full = full.release().ptr();
        // The method table keeps the name's pointer: a string literal from the list.
        row.def = PyMethodDef{kFastRows[i].name.data(), kEntries[i], METH_FASTCALL | METH_KEYWORDS,
                              row.doc.c_str()};
        auto function = py::reinterpret_steal<py::object>(PyCFunction_New(&row.def, nullptr));
        if (!function) throw py::error_already_set();
        auto bound = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
        if (!bound) throw py::error_already_set();
        node_class.attr(name.c_str()) = bound;
    }
}

}  // namespace tovelix::binding
