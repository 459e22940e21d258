#include "tovelix.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "mlp.h"
#include "net.h"
#include "node.h"
#include "node_call.h"
#include "tovelix_casters.h"
#include "tovelix_operators.h"
#include "tovelix_state.h"
#include "tovelix_workarounds.h"

namespace py = pybind11;
using tovelix::FloatArrayView;
using tovelix::Layer;
using tovelix::MLP;
using tovelix::Module;
using tovelix::Neuron;
using tovelix::Node;
using tovelix::NodeList;
using tovelix::NodePtr;

namespace {

constexpr const char* kCompiledFor =
    PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);

// A node list argument reaches us with a None item as an empty reference
// (pybind11 converts None to a null holder); no native member may see one.
const NodeList& checked(const NodeList& nodes) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!nodes[i]) {
            throw py::type_error("Input item " + std::to_string(i) + " is None; expected a Node");
        }
    }
    return nodes;
}

// True for a NumPy array, or an instance of a subclass, by its real type (a
// type that is merely called "numpy.ndarray" has no array header to read).
// NumPy need not be loaded for the answer: until something imported it, no
// array can exist, and the module stays free of NumPy until then. An entry
// of sys.modules that is not a module (None blocks an import) is no NumPy.
// Throws when NumPy is there but its array interface cannot be loaded.
bool is_numpy_array(py::handle obj) {
    static bool numpy_loaded = false;  // see Note [Module-wide state]
    if (!numpy_loaded) {
        auto loaded = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("numpy").ptr()));
        if (!loaded) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        if (!PyModule_Check(loaded.ptr())) return false;
        numpy_loaded = true;
    }
    return py::detail::npy_api::get().PyArray_Check_(obj.ptr());
}

// The same for a conversion that has no use for arrays and only steps aside
// for them: when the check itself fails, the conversion goes on as for any
// other sequence. The check's error is no concern of its; the array
// conversion, if it is tried next, meets it again and reports it.
bool is_numpy_array_if_loadable(py::handle obj) {
    try {
        return is_numpy_array(obj);
    } catch (py::error_already_set&) {
        return false;
    }
}

// Read straight from the array's header: this runs on every array call.
bool is_object_vector(py::handle array) {
    const auto* header = py::detail::array_proxy(array.ptr());
    return header->nd > 0 && py::detail::array_descriptor_proxy(header->descr)->kind == 'O';
}

// The receiver of __repr__: any instance of the class, also one whose __init__
// never ran. pybind11 writes the repr of every argument into the message of a
// failed call, so a repr that refused such an object would fail the same way
// again, until the native stack ran out; it gets a placeholder text instead.
template <typename T>
struct AnyInstance {
    py::handle self;
};

template <typename T, typename Text>
auto text_form(Text text) {
    return [text](AnyInstance<T> object) -> std::string {
        const py::handle self = object.self;
        if (py::detail::holds_no_native_object(self, typeid(T))) {
            return std::string("<") + Py_TYPE(self.ptr())->tp_name +
                   " object without a value: __init__ was not called>";
        }
        return text(self.cast<const T&>());
    };
}

py::list to_list(std::span<const NodePtr> nodes) {
    py::list result(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        result[i] = py::cast(nodes[i]);
    }
    return result;
}

}  // namespace

// The node-list argument of MLP.__call__. A NumPy array is a sequence too, and
// the plain list conversion would take an empty array as an empty input list
// (or fail on a zero-dimensional one) before the array overload is tried; so
// numeric arrays are left to the array overload, which reports their shape.
// An object array of nodes is a sequence of nodes like any other and stays
// here, as it does for Neuron and Layer.
struct NodeSequence {
    NodeList nodes;
};

namespace pybind11::detail {
template <typename T>
struct type_caster<AnyInstance<T>> {
    PYBIND11_TYPE_CASTER(AnyInstance<T>, make_caster<T>::name);

    bool load(handle src, bool) {
        if (!src || !isinstance_generic(src, typeid(T))) return false;
        value.self = src;
        return true;
    }
};
}  // namespace pybind11::detail

namespace pybind11::detail {
template <>
struct type_caster<NodeSequence> {
    PYBIND11_TYPE_CASTER(NodeSequence, make_caster<NodeList>::name);

    bool load(handle src, bool convert) {
        if (is_numpy_array_if_loadable(src) && !is_object_vector(src)) return false;
        make_caster<NodeList> list;
        if (!list.load(src, convert)) return false;
        value.nodes = cast_op<NodeList&&>(std::move(list));
        return true;
    }
};
}  // namespace pybind11::detail

// The array argument of MLP.__call__: a float32 array, or anything NumPy can
// cast to one. NumPy would turn a None item of a list, tuple or object array
// into NaN, which the next step() would spread into every parameter; such an
// item is refused instead, naming its index as the node-list call does.
struct InputArray {
    py::array_t<float, py::array::forcecast> array;
};

namespace pybind11::detail {
template <>
struct type_caster<InputArray> {
    using Array = py::array_t<float, py::array::forcecast>;
    PYBIND11_TYPE_CASTER(InputArray, make_caster<Array>::name);

    bool load(handle src, bool convert) {
        if (convert) refuse_none_items(src);
        make_caster<Array> array;
        if (!array.load(src, convert)) return false;
        value.array = cast_op<Array&&>(std::move(array));
        return true;
    }

private:
    static void refuse_none_items(handle src) {
        const bool object_vector =
            is_numpy_array(src) && is_object_vector(src) && array_proxy(src.ptr())->nd == 1;
        if (!PyList_Check(src.ptr()) && !PyTuple_Check(src.ptr()) && !object_vector) return;
        const Py_ssize_t n = PySequence_Size(src.ptr());
        if (n < 0) throw error_already_set();
        for (Py_ssize_t i = 0; i < n; ++i) {
            auto item = reinterpret_steal<object>(PySequence_GetItem(src.ptr(), i));
            if (!item) throw error_already_set();
            if (item.is_none()) {
                throw type_error("Input item " + std::to_string(i) + " is None; expected a number");
            }
        }
    }
};
}  // namespace pybind11::detail

// Note [Calling MLP on an array]
// The training loop's forward call, `net(x)` on one float32 sample, is mostly
// pybind11's dispatch: the node-list overload is tried first and steps aside
// for the array, then the array caster checks and takes the array again, and
// the outputs go back through the list caster. MLP.__call__ is therefore
// replaced after registration by a plain CPython method (install_method in
// tovelix_operators.h) that serves one case directly: an initialised object
// of exactly MLP, called with one positional argument that is an exact NumPy
// array, one-dimensional, C-contiguous, of native float32, whose length is
// the network's input count (and not zero). For such an array the array
// overload converts nothing and succeeds, so the direct call reads the same
// values, builds the same graph and returns the same list of the same
// objects. Every other call (other dtypes or byte orders, strides, shapes,
// lengths, array subclasses, node lists, keywords, a subclass of MLP, an
// object whose __init__ never ran) goes to the registered overloads, kept
// aside, with their conversions and messages. Assigning MLP.__call__ replaces
// the fast path itself.

namespace {

tovelix::binding::Installed mlp_call;  // see Note [Module-wide state]
PyTypeObject* mlp_type = nullptr;      // see Note [Module-wide state]

// The network held by `obj` when it is an initialised object of exactly MLP,
// which has pybind11's simple layout (checked at installation); else null.
MLP* mlp_held_by(PyObject* obj) noexcept {
    if (Py_TYPE(obj) != mlp_type) return nullptr;
    auto* inst = reinterpret_cast<py::detail::instance*>(obj);
    if (!inst->simple_holder_constructed) return nullptr;
    return static_cast<MLP*>(inst->simple_value_holder[0]);
}

// `obj` as the view the array overload would make of it, when it is an exact,
// one-dimensional, C-contiguous array of native float32 of `length`
// elements; false for anything else.
bool direct_float_vector(PyObject* obj, std::int64_t length, FloatArrayView& view) {
    if (length <= 0 || !is_numpy_array_if_loadable(obj)) return false;
    const auto& api = py::detail::npy_api::get();
    if (Py_TYPE(obj) != api.PyArray_Type_) return false;
    const auto* header = py::detail::array_proxy(obj);
    const auto* descr = py::detail::array_descriptor_proxy(header->descr);
    if (header->nd != 1 || header->dimensions[0] != length ||
        descr->type_num != py::detail::npy_api::NPY_FLOAT_ || descr->byteorder != '=' ||
        !py::detail::check_flags(obj, py::array::c_style)) {
        return false;
    }
    view.present = true;
    view.data = header->data;
    view.ndim = 1;
    view.size = length;
    view.length = length;
    view.stride = sizeof(float);
    return true;
}

PyObject* mlp_call_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 2 && kwnames == nullptr) {
        if (MLP* net = mlp_held_by(args[0])) {
            FloatArrayView view;
            if (direct_float_vector(args[1], net->input_size(), view)) {
                try {
                    const NodeList outputs = (*net)(view);
                    py::list result(outputs.size());
                    for (std::size_t i = 0; i < outputs.size(); ++i) {
                        PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i),
                                        tovelix::binding::object_for(outputs[i]));
                    }
                    return result.release().ptr();
                } catch (...) {
                    py::detail::try_translate_exceptions();
                    return nullptr;
                }
            }
        }
    }
    return PyObject_Vectorcall(mlp_call.full, args, static_cast<size_t>(nargs), kwnames);
}

void install_mlp_call(py::handle mlp_class) {
    auto* const type = reinterpret_cast<PyTypeObject*>(mlp_class.ptr());
    py::detail::simple_layout_info(type, "MLP");
    mlp_type = type;
    tovelix::binding::install_method(
        mlp_class, "__call__",
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&mlp_call_entry)), mlp_call);
}

}  // namespace

extern "C" int tovelix_interpreter_supported(const char* version) {
    const std::size_t n = std::strlen(kCompiledFor);
    if (version == nullptr || std::strncmp(version, kCompiledFor, n) != 0) return 0;
    return !(version[n] >= '0' && version[n] <= '9');
}

#ifdef TOVELIX_DEBUG_COUNTERS
extern "C" int tovelix_live_nodes(void) { return tovelix::live_nodes(); }
extern "C" int tovelix_chain_calls(int chain) {
    return std::exchange(tovelix::always_chain, chain != 0) ? 1 : 0;
}
#endif

namespace {

void register_node(py::module_& m) {
    using tovelix::binding::def_overload;
    auto node = py::class_<Node, NodePtr>(m, "Node");
    tovelix::binding::install_identity(node);
    py::detail::def_init<float>(node, [](float data) { return Node::make(data); });
    node.def("__repr__", text_form<Node>([](const Node& n) { return n.print(); }))
        .def("backward", &Node::backward);
    def_overload(node, tovelix::binding::kRelu);
    node.def("data", &Node::get_data)
        .def("clear_prev", &Node::clear_prev)
        .def("grad", &Node::get_grad)
        .def("prev", [](Node& self) { return to_list(self.get_prev()); })
        .def("op", &Node::get_op);
    for (const auto& overload : tovelix::binding::kOperators) def_overload(node, overload);
    tovelix::binding::install_fast_paths(node);
}

void register_network(py::module_& m) {
    py::class_<Module, std::shared_ptr<Module>>(m, "Module")
        .def("zero_grad", &Module::zero_grad)
        .def("parameters", &Module::parameters);

    py::class_<Neuron, Module, std::shared_ptr<Neuron>> neuron(m, "Neuron");
    py::detail::def_init<std::int32_t, bool>(
        neuron, [](std::int32_t nin, bool nonlin) { return new Neuron(nin, nonlin); },
        py::arg("nin"), py::arg("nonlin") = true);
    neuron
        .def("__call__", [](Neuron& self, const NodeList& x) { return NodePtr(self(checked(x))); })
        .def("parameters", &Neuron::parameters)
        .def("clear_weights", &Neuron::clear_weights)
        .def("__repr__", text_form<Neuron>([](const Neuron& n) { return n.display_params(); }));

    py::class_<Layer, Module, std::shared_ptr<Layer>> layer(m, "Layer");
    py::detail::def_init<std::int32_t, std::int32_t>(
        layer, [](std::int32_t nin, std::int32_t nout) { return new Layer(nin, nout); });
    layer
        .def("__call__",
             [](Layer& self, const NodeList& x) -> NodeList& { return self(checked(x)); })
        .def("parameters", &Layer::parameters)
        .def("clear_neurons", &Layer::clear_neurons)
        .def("size", &Layer::size)
        .def("input_size", &Layer::input_size)
        .def("__repr__", text_form<Layer>([](const Layer& l) { return l.display_params(); }));

    py::class_<MLP, Module, std::shared_ptr<MLP>> mlp(m, "MLP");
    py::detail::def_init<std::int32_t, std::vector<std::int32_t>>(
        mlp, [](std::int32_t nin, const std::vector<std::int32_t>& nouts) {
            return new MLP(nin, nouts);
        });
    mlp.def("__call__",
            [](MLP& self, const NodeSequence& x) -> NodeList& { return self(checked(x.nodes)); })
        .def("__call__",
             [](MLP& self, const InputArray& input) {
                 const auto& a = input.array;
                 FloatArrayView view;
                 if (a) {
                     view.present = true;
                     view.data = reinterpret_cast<const char*>(a.data());
                     view.ndim = a.ndim();
                     view.size = a.size();
                     if (a.ndim() > 0) {
                         view.length = a.shape(0);
                         view.stride = a.strides(0);
                     }
                 }
                 return self(view);
             })
        .def("step", &MLP::step, py::arg("lr"), "Performs a step of gradient descent.")
        .def("parameters", &MLP::parameters)
        .def("__repr__", text_form<MLP>([](const MLP& net) { return net.display_params(); }));
    install_mlp_call(mlp);
}

}  // namespace

// The entry is PYBIND11_MODULE_PYINIT's, written out for two reasons: its
// version check calls tovelix_interpreter_supported, which tests can try on
// other version strings, where the macro's check is inline and cannot be
// reached; and its create step refuses every interpreter but the one that
// loaded the module, where the interpreter itself refuses only isolated ones
// (Note [One interpreter] in tovelix_state.h). The interpreter keeps the
// definition the entry returns, and need not run the entry again for another
// interpreter; it runs the create and exec steps in every interpreter that
// imports the module. The exec step, which registers the classes, is the
// library's own (below).
static int pybind11_exec__tovelix(PyObject*);

namespace {

// The module's create step: pybind11's, in the interpreter that loaded the
// module first; an ImportError in any other, before anything is set up.
// `found` is what the import system found for the module (its name and
// origin), passed on unchanged.
PyObject* create_module(PyObject* found, PyModuleDef* definition) {
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter < 0) return nullptr;
    std::int64_t& owner = tovelix::binding::state.interpreter;
    if (owner < 0) owner = interpreter;
    if (owner != interpreter) {
        PyErr_Format(PyExc_ImportError,
                     "module _tovelix does not support subinterpreters: interpreter %lld of "
                     "this process loaded it first, and only that interpreter can import it",
                     static_cast<long long>(owner));
        return nullptr;
    }
    return py::detail::cached_create_module(found, definition);
}

}  // namespace

extern "C" TOVELIX_EXPORT PyObject* PyInit__tovelix() {
    const char* running = Py_GetVersion();
    if (!tovelix_interpreter_supported(running)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, "
                     "but the interpreter version is incompatible: %s.",
                     kCompiledFor, running);
        return nullptr;
    }
    try {
        py::detail::ensure_internals();
        static py::detail::slots_array slots = [] {
            auto made = py::detail::init_slots(&pybind11_exec__tovelix,
                                               py::multiple_interpreters::not_supported());
            if (made[0].slot != Py_mod_create) {
                py::pybind11_fail(
                    "the module definition is expected to begin with its create step");
            }
            made[0].value = reinterpret_cast<void*>(&create_module);
            return made;
        }();
        static PyModuleDef definition{PyModuleDef_HEAD_INIT,
                                      "_tovelix",
                                      nullptr,  // the docstring is set by the exec slot
                                      0,
                                      nullptr,
                                      slots.data(),
                                      nullptr,
                                      nullptr,
                                      nullptr};
        return PyModuleDef_Init(&definition);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

PYBIND11_MODULE_EXEC(_tovelix, m) {
    m.doc() = "Automatic differentation module written in C++";
    py::detail::guard_object_base();
    register_node(m);
    register_network(m);
}
