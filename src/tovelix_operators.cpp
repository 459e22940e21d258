#include "tovelix_operators.h"

#include "tovelix_identity.h"

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>

namespace tovelix::binding {

namespace {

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

// The Python object for a node that an operation returns: a node the
// operation has just made has no object yet, so the table is not searched.
PyObject* wrap_result(NodePtr node) {
    return node.use_count() == 1 ? new_object_for(node) : object_for(node);
}

template <class Operation>
PyObject* result_of(Operation&& operation) {
    try {
        return wrap_result(operation());
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

std::array<Installed, kFastRows.size()> installed;

// Like pybind11's own methods, each row is a plain function wrapped as an
// instance method: args[0] is the receiver, which may be any object when the
// row is called through the class.
template <std::size_t I>
PyObject* method(PyObject*, PyObject* const* all_args, Py_ssize_t all_nargs, PyObject* kwnames) {
    constexpr FastRow row = kFastRows[I];
    if (all_nargs >= 1 && kwnames == nullptr) {
        if (const NodePtr* x = node_held_by(all_args[0])) {
            const Py_ssize_t nargs = all_nargs - 1;
            if constexpr (row.has_unary) {
                if (nargs == 0) return result_of([&] { return row.unary(*x); });
            } else if (nargs == 1) {
                PyObject* other = all_args[1];
                if constexpr (row.has_node) {
                    if (const NodePtr* y = node_held_by(other)) {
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

// Note [Accessor fast paths]
// `x.data()`, `x.grad()` and `x.backward()` are called once per parameter
// and per step by the toolkit, and pybind11's dispatch of a method with no
// arguments (converting the receiver through the holder caster, the call
// policies, the result caster) costs many times the call itself. Like the
// operator rows, each of these methods is replaced after registration by a
// plain CPython method: an initialised object of exactly Node called with no
// arguments is served directly, with the result pybind11 would make (a float
// from the single-precision value; None after backward(), whose errors are
// translated as the dispatcher translates them); every other call (a
// subclass instance, an object whose __init__ never ran, arguments,
// keywords, a call through the class on something else) goes to the
// registered method, kept aside, with its own conversions and messages. A
// method assigned on the class replaces the fast path itself, and a
// subclass's own method hides it, so both take the path they take today.

PyObject* data_of(const NodePtr& node) { return PyFloat_FromDouble(node->get_data()); }
PyObject* grad_of(const NodePtr& node) { return PyFloat_FromDouble(node->get_grad()); }
PyObject* backward_of(const NodePtr& node) {
    try {
        node->backward();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
    Py_RETURN_NONE;
}

struct Accessor {
    std::string_view name;
    PyObject* (*fast)(const NodePtr&);
};
inline constexpr Accessor kAccessors[] = {
    {"data", data_of}, {"grad", grad_of}, {"backward", backward_of}};
std::array<Installed, std::size(kAccessors)> installed_accessors;

template <std::size_t I>
PyObject* accessor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 1 && kwnames == nullptr) {
        if (const NodePtr* x = node_held_by(args[0])) return kAccessors[I].fast(*x);
    }
    return PyObject_Vectorcall(installed_accessors[I].full, args, static_cast<size_t>(nargs),
                               kwnames);
}

template <std::size_t... I>
std::array<PyCFunction, sizeof...(I)> accessor_entries(std::index_sequence<I...>) {
    return {reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&accessor<I>))...};
}

// Note [Number slots]
// `a * b` does not look at Node.__mul__ directly: the interpreter calls the
// type's number slot, and the slot that a heap type gets for a method defined
// in Python terms looks `__mul__` up by name, makes a bound method and calls
// it; that costs as much again as the operation. So Node's own slots call the
// rows above directly, in the order the generic slot would:
//
// - With a Node on the left, the row of the operation (`__mul__`), whatever
//   the right operand is; its NotImplemented is returned as it is.
// - Otherwise the Node is on the right, and the reflected row (`__rmul__`)
//   runs with the operands swapped, or NotImplemented when there is none.
//
// Only Node itself has these slots. A subclass made in Python gets the
// generic ones again (the interpreter derives them from the names it finds),
// and so does Node should anyone assign one of its operator methods. When
// exactly one operand is a subclass instance, the interpreter gives the
// subclass's generic slot its turn as it always does; the generic slot then
// skips the Node's side, which is left to the slot here. Each method is
// still called at most once per operation, and only after the methods that
// the interpreter would have called before it.

PyObject* call_full_row(PyObject* row, PyObject* self, PyObject* other) {
    if (row == nullptr) Py_RETURN_NOTIMPLEMENTED;
    PyObject* args[2] = {self, other};
    return PyObject_Vectorcall(row, args, 2, nullptr);
}

// The row `name` called as self.name(other): its fast path when it has one,
// else the registered row (null: no such row).
template <std::size_t Fast>
PyObject* call_row(PyObject* full, PyObject* self, PyObject* other) {
    if constexpr (Fast < kFastRows.size()) {
        PyObject* args[2] = {self, other};
        return method<Fast>(nullptr, args, 2, nullptr);
    } else {
        return call_full_row(full, self, other);
    }
}

struct BinarySlot {
    std::string_view name, reflected;
};
inline constexpr BinarySlot kBinarySlots[] = {
    {"__add__", "__radd__"},         {"__sub__", "__rsub__"}, {"__mul__", "__rmul__"},
    {"__truediv__", "__rtruediv__"}, {"__pow__", "__rpow__"},
};
// The rows of each slot's two names as the class holds them (null where the
// class has no such row); called when a row has no fast path.
std::array<PyObject*, 2 * std::size(kBinarySlots)> full_rows{};

template <std::size_t S>
PyObject* binary_slot(PyObject* a, PyObject* b) {
    constexpr BinarySlot slot = kBinarySlots[S];
    if (Py_TYPE(a) == state.node_type) {
        return call_row<fast_row_index(slot.name)>(full_rows[2 * S], a, b);
    }
    return call_row<fast_row_index(slot.reflected)>(full_rows[2 * S + 1], b, a);
}

// pow(a, b) arrives here with c None; a three-argument pow has no row, and the
// Node's `__pow__` gives the same refusal the generic slot would have.
PyObject* power_slot(PyObject* a, PyObject* b, PyObject* c) {
    constexpr std::size_t kPow = 4;
    static_assert(kBinarySlots[kPow].name == "__pow__");
    if (c == Py_None) return binary_slot<kPow>(a, b);
    if (Py_TYPE(a) != state.node_type) Py_RETURN_NOTIMPLEMENTED;
    PyObject* args[3] = {a, b, c};
    return PyObject_Vectorcall(full_rows[2 * kPow], args, 3, nullptr);
}

PyObject* negative_slot(PyObject* a) {
    constexpr std::size_t kNeg = fast_row_index("__neg__");
    static_assert(kNeg < kFastRows.size());
    return method<kNeg>(nullptr, &a, 1, nullptr);
}

// Node's tp_init: pybind11's, called as it is. It is Node's own only so that
// call_slot can tell whether Node's __init__ is still the registered one:
// assigning Node.__init__ puts the interpreter's generic slot back, the very
// function pybind11's __init__ has in that place, so only a slot of the
// module's own shows that nothing was assigned (Note [Calling Node]).
int init_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    return state.pybind11_init(self, args, kwargs);
}

// Note [Calling Node]
// `Node(v)` calls the type object. pybind11's metaclass implements that in
// its tp_call, so CPython first packs the arguments into a tuple; the
// metaclass then runs tp_new and tp_init and checks that __init__ set the
// object up. For exactly Node, called with one plain number while Node's own
// __new__ and __init__ are in place, all of that comes to making a leaf and
// wrapping it as an operation's result is wrapped, so Node's tp_vectorcall
// does just that and passes every other call to the metaclass as it was.
// Node's own __new__ and __init__ are in place while its tp_new is the one it
// had when the call was installed and its tp_init is init_slot (the
// interpreter replaces them when anyone assigns Node.__new__ or
// Node.__init__). A call of the metaclass itself, such as
// `type.__call__(Node, 3.0)`, takes the general way, through init_slot to
// pybind11's constructor dispatch. CPython uses a type object's tp_vectorcall
// only when its metaclass has Py_TPFLAGS_HAVE_VECTORCALL, which pybind11's
// metaclass does
// not inherit (it defines its own tp_call), so the flag is set on it. No
// other class of that metaclass has a tp_vectorcall (the field is never
// inherited, not even by Node's subclasses), so CPython calls their tp_call
// as before.

// A call as the metaclass takes it: the arguments in a tuple, the keywords in
// a dict.
PyObject* call_through_metaclass(PyObject* type, PyObject* const* args, std::size_t nargsf,
                                 PyObject* kwnames) {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    auto tuple = py::reinterpret_steal<py::object>(PyTuple_New(n));
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(tuple.ptr(), i, Py_NewRef(args[i]));
    py::object kwargs;
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        kwargs = py::reinterpret_steal<py::object>(PyDict_New());
        if (!kwargs) return nullptr;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            if (PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(kwnames, k), args[n + k]) < 0) {
                return nullptr;
            }
        }
    }
    return Py_TYPE(type)->tp_call(type, tuple.ptr(), kwargs.ptr());
}

PyObject* call_slot(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    float value;
    PyTypeObject* const node_type = state.node_type;
    if (type == reinterpret_cast<PyObject*>(node_type) && PyVectorcall_NARGS(nargsf) == 1 &&
        (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) && node_type->tp_init == init_slot &&
        node_type->tp_new == state.pybind11_new && number_of(args[0], value)) {
        return result_of([&] { return Node::make(value); });
    }
    return call_through_metaclass(type, args, nargsf, kwnames);
}

void install_slots(PyTypeObject* type) {
    for (std::size_t s = 0; s < std::size(kBinarySlots); ++s) {
        for (std::size_t side = 0; side < 2; ++side) {
            const std::string name(side == 0 ? kBinarySlots[s].name : kBinarySlots[s].reflected);
            PyObject* row = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name.c_str());
            if (row == nullptr) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
            }
            full_rows[2 * s + side] = row;  // kept for the life of the process
        }
    }
    PyNumberMethods* number = type->tp_as_number;
    number->nb_add = binary_slot<0>;
    number->nb_subtract = binary_slot<1>;
    number->nb_multiply = binary_slot<2>;
    number->nb_true_divide = binary_slot<3>;
    number->nb_power = power_slot;
    number->nb_negative = negative_slot;
    state.pybind11_init = type->tp_init;
    type->tp_init = init_slot;
    // Only where the metaclass looks for the call where CPython's own type does.
    if (Py_TYPE(type)->tp_vectorcall_offset ==
        static_cast<Py_ssize_t>(offsetof(PyTypeObject, tp_vectorcall))) {
        state.pybind11_new = type->tp_new;
        type->tp_vectorcall = call_slot;
        Py_TYPE(type)->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
    }
}

}  // namespace

void install_method(py::handle cls, std::string_view name, PyCFunction entry, Installed& row) {
    const std::string key(name);
    py::object full = cls.attr(key.c_str());
    row.doc = py::str(full.attr("__doc__"));
    row.full = full.release().ptr();
    // The method table keeps the name's pointer: a string literal from a list.
    row.def = PyMethodDef{name.data(), entry, METH_FASTCALL | METH_KEYWORDS, row.doc.c_str()};
    auto function = py::reinterpret_steal<py::object>(PyCFunction_New(&row.def, nullptr));
    if (!function) throw py::error_already_set();
    auto bound = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!bound) throw py::error_already_set();
    cls.attr(key.c_str()) = bound;
}

void install_fast_paths(py::handle node_class) {
    py::detail::guard_skips = state.node_type;
    static const auto kEntries = entries(std::make_index_sequence<kFastRows.size()>{});
    for (std::size_t i = 0; i < kFastRows.size(); ++i) {
        install_method(node_class, kFastRows[i].name, kEntries[i], installed[i]);
    }
    static const auto kAccessorEntries =
        accessor_entries(std::make_index_sequence<std::size(kAccessors)>{});
    for (std::size_t i = 0; i < std::size(kAccessors); ++i) {
        install_method(node_class, kAccessors[i].name, kAccessorEntries[i], installed_accessors[i]);
    }
    // Last: assigning the rows above reset the slots to the generic ones.
    install_slots(state.node_type);
}

}  // namespace tovelix::binding
