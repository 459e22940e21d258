// Workarounds for the binding library (pybind11 3.0.2 to 3.1). Each names
// what it works around and when it can go; tovelix.cpp uses them through the
// binding table. Note [What the module takes from pybind11's internals]
// lists every use of pybind11::detail and of its private instance layout in
// the module.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

// Note [What the module takes from pybind11's internals]
// pybind11::detail is not pybind11's public interface, and a release may
// change it without notice. Every use in src/ is listed here, by file and
// function. Each was checked against pybind11 3.0.2, the lowest release
// pyproject.toml accepts, and 3.1.0: the module builds with both and passes
// the test suite, and `struct instance`, `value_and_holder` and
// `type_info`, the private layout read below, are the same in both. 3.0.1
// and earlier lack ensure_internals (first item). A new pybind11 release is
// checked the same way before pyproject.toml and CMakeLists.txt admit it
// (today both admit 3.0.2 up to, not including, 3.2).
//
// The module entry (tovelix.cpp, PyInit__tovelix): the body of
// PYBIND11_MODULE_PYINIT written out: ensure_internals, slots_array,
// init_slots and PYBIND11_CATCH_INIT_EXCEPTIONS; the Py_mod_create entry
// that init_slots makes is replaced by the module's own create step, which
// refuses a second interpreter and then calls cached_create_module (see
// Note [One interpreter] in tovelix_state.h).
//
// NumPy's array header (tovelix.cpp, is_numpy_array, is_object_vector and
// the InputArray caster): npy_api::get().PyArray_Check_, array_proxy (its
// nd and descr) and array_descriptor_proxy (its kind).
//
// Argument casters (tovelix.cpp and tovelix_casters.h), pybind11's
// documented way to convert a type of one's own, which lives in detail:
// type_caster specialisations built on make_caster, cast_op, list_caster,
// copyable_holder_caster, type_caster_base and always_construct_holder, and
// isinstance_generic for AnyInstance.
//
// Objects whose __init__ never ran (this file, holds_no_native_object and
// argument_holds_no_native_object; tovelix.cpp's repr through it):
// values_and_holders, value_and_holder::holder_constructed, get_type_info
// by C++ type, and of the private layout instance::simple_layout and
// instance::simple_holder_constructed.
//
// __init__ re-entered (this file, def_init): value_and_holder,
// initimpl::construct, is_new_style_constructor and the value_and_holder's
// type_info.
//
// pybind11's base class (this file, guarded_object_new and
// guard_object_base): get_internals().instance_base, whose tp_new is
// replaced, all_type_info and try_translate_exceptions; guard_skips is set
// by tovelix_operators.cpp (install_fast_paths).
//
// Node's own object table (tovelix_identity.cpp and tovelix_identity.h, see
// Note [Node objects] there): get_type_info by Python type, all_type_info,
// instance_simple_holder_in_ptrs, type_info::holder_size_in_ptrs,
// type_info::init_instance (replaced), instance::get_value_and_holder, a
// value_and_holder made by hand for Node's simple layout, its value_ptr,
// holder, set_holder_constructed, instance_registered and
// set_instance_registered; register_instance, for the Node part of an object
// whose class has Node as a later base (pybind11's deallocator frees those);
// type_info::dealloc of Node replaced by dealloc_node_holder, which takes the
// object out of the table before pybind11's own runs; of the private layout
// instance::simple_layout, owned, weakrefs, has_patients,
// simple_holder_constructed and simple_value_holder (the value pointer, then
// the holder); and Node's tp_dealloc, pybind11's, wrapped. The set-once
// pointers these keep (type_info, the saved deallocators) are listed in
// Note [Module-wide state] in tovelix_state.h.
//
// Node's value caster (tovelix_casters.h) hides type_caster_base::cast, so
// that no node is ever cast by pointer or reference.
//
// Node's fast operator rows and accessors (tovelix_operators.cpp):
// try_translate_exceptions in result_of and backward_of.
//
// MLP's fast call on an array (tovelix.cpp, Note [Calling MLP on an array]):
// get_type_info by Python type, all_type_info,
// instance_simple_holder_in_ptrs and type_info::holder_size_in_ptrs (the
// layout check at installation); of the private layout
// instance::simple_holder_constructed and simple_value_holder (the value
// pointer) of an exact MLP object; npy_api::get().PyArray_Type_,
// array_proxy (its nd, dimensions, data and descr), array_descriptor_proxy
// (its type_num and byteorder), check_flags and npy_api::NPY_FLOAT_; and
// try_translate_exceptions.

namespace pybind11::detail {

// ---- objects whose __init__ never ran ------------------------------------
//
// An object made by `cls.__new__(cls)` whose __init__ never ran (or a subclass
// instance whose __init__ failed after storing `self` somewhere) holds no
// native object. pybind11 would hand such an argument to native code as fresh
// uninitialised storage; it is refused instead, so the call raises TypeError.
// Upstream: pybind/pybind11#6153 (and #4549); it can go once the pybind11
// release this module builds with refuses such loads itself.

inline bool holds_no_native_object(handle src, const std::type_info& type) {
    if (!src || !isinstance_generic(src, type)) return false;
    for (const value_and_holder& v_h : values_and_holders(reinterpret_cast<instance*>(src.ptr()))) {
        if (!v_h.holder_constructed()) return true;
    }
    return false;
}

// The same test as an argument check. It runs for every argument, and for
// every item of a node list, so an object of exactly the class (by far the
// common case) is looked at directly; subclass instances take the general way.
template <typename T>
bool argument_holds_no_native_object(handle src) {
    // Classes are registered before any call can pass one of their objects.
    static PyTypeObject* const exact = get_type_info(typeid(T))->type;
    if (src && Py_TYPE(src.ptr()) == exact) {
        const auto* inst = reinterpret_cast<const instance*>(src.ptr());
        if (inst->simple_layout) return !inst->simple_holder_constructed;
    }
    return holds_no_native_object(src, typeid(T));
}

template <typename T>
class initialised_value_caster : public type_caster_base<T> {
public:
    // pybind11 loads None as a null pointer when converting, and passes it as
    // the receiver of a bound member function, which then runs on no object
    // at all (pybind11 3.1, cpp_function for member function pointers: only
    // a receiver with an argument record refuses None, and methods without
    // named arguments have none). No argument of the module takes a T by
    // pointer, so None is refused here, and such a call fails as for any
    // other wrong receiver. Not reported upstream; it can go once pybind11
    // refuses None for the receiver itself.
    bool load(handle src, bool convert) {
        return !src.is_none() && !argument_holds_no_native_object<T>(src) &&
               type_caster_base<T>::load(src, convert);
    }
};

template <typename T, typename Holder>
class initialised_holder_caster : public copyable_holder_caster<T, Holder> {
public:
    bool load(handle src, bool convert) {
        return !argument_holds_no_native_object<T>(src) &&
               copyable_holder_caster<T, Holder>::load(src, convert);
    }
};

// T's own caster and its holder's refuse objects whose __init__ never ran;
// tovelix_casters.h applies it to the five classes.
#define TOVELIX_INITIALISED_ONLY(T, Holder)                       \
    template <>                                                   \
    class type_caster<T> : public initialised_value_caster<T> {}; \
    template <>                                                   \
    class type_caster<Holder> : public initialised_holder_caster<T, Holder> {};

// ---- __init__ re-entered while converting its own arguments ---------------
//
// pybind11's constructor dispatch checks whether the object is already
// initialised before it converts the arguments. Converting one can run Python
// code (a __float__ or __index__ method) that calls __init__ on the same
// object; the outer call then stores a second native object over the first,
// and deallocation aborts the process ("Tried to deallocate unregistered
// instance!"). The constructors below check again once the arguments are
// converted, and refuse the second initialisation with a TypeError; the object
// keeps the first one. Not reported upstream (pybind11 3.1,
// cpp_function::dispatcher); it can go once the dispatcher checks after
// converting.
//
// def_init<Args...>(cls, make) registers __init__ exactly as py::init would
// (same signature and docstring): `make(args...)` returns a raw pointer or
// the class's holder of the new object.
template <typename... Args, typename Class, typename Make, typename... Extra>
void def_init(Class& cls, Make make, const Extra&... extra) {
    cls.def(
        "__init__",
        [make](value_and_holder& v_h, Args... args) {
            if (v_h.holder_constructed()) {
                throw type_error(std::string(v_h.type->type->tp_name) +
                                 ".__init__() was called again on the same object while its "
                                 "arguments were being converted; the object keeps its "
                                 "first initialisation");
            }
            initimpl::construct<Class>(v_h, make(std::forward<Args>(args)...), false);
        },
        is_new_style_constructor(), extra...);
}

// ---- calling pybind11's base class itself ---------------------------------
//
// pybind11_object(), reached as `Node.__base__()` or by pickle and copy with
// protocol 0 or 1 (copyreg calls the first non-Python base with the object),
// throws a C++ exception out of the type's tp_new, a C function, and the
// process aborts ("instance allocation failed: new instance has no
// pybind11-registered base types"). Upstream: pybind/pybind11#3745. The base
// class is shared by every pybind11 module of the interpreter; its tp_new is
// wrapped once so that a type without registered classes gets a TypeError,
// and every other type the original behaviour. Classes created earlier copied
// the original tp_new and are unaffected; classes created later inherit the
// wrapper (the interpreter refuses `Cls.__new__(Cls)` when a class's tp_new
// differs from its base's). Node's objects are made by the million, so Node,
// set once it exists, skips the lookup. It can go once pybind11 raises there.
inline newfunc original_object_new = nullptr;
inline PyTypeObject* guard_skips = nullptr;

extern "C" inline PyObject* guarded_object_new(PyTypeObject* type, PyObject* args,
                                               PyObject* kwargs) {
    if (type == guard_skips) return original_object_new(type, args, kwargs);
    try {
        if (all_type_info(type).empty()) {
            PyErr_Format(PyExc_TypeError,
                         "cannot create '%s' instances: it is the binding library's base class "
                         "(objects of its subclasses cannot be pickled or copied)",
                         type->tp_name);
            return nullptr;
        }
    } catch (...) {
        try_translate_exceptions();
        return nullptr;
    }
    return original_object_new(type, args, kwargs);
}

inline void guard_object_base() {
    auto* base = reinterpret_cast<PyTypeObject*>(get_internals().instance_base);
    if (base->tp_new == guarded_object_new) return;
    original_object_new = base->tp_new;
    base->tp_new = guarded_object_new;
}

// ---- the simple layout ---------------------------------------------------
//
// The direct paths of Node and MLP read an object's value pointer and holder
// at fixed places, as pybind11 lays them out for a class with one registered
// C++ type and a small holder. Checked once, when the path is installed;
// returns the class's type_info.
inline type_info* simple_layout_info(PyTypeObject* type, const char* what) {
    auto* const info = get_type_info(type);
    if (all_type_info(type).size() != 1 ||
        info->holder_size_in_ptrs > instance_simple_holder_in_ptrs()) {
        pybind11_fail(std::string(what) + " objects are expected to have pybind11's simple layout");
    }
    return info;
}

}  // namespace pybind11::detail
