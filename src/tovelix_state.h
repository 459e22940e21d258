// Module-wide state: the one list of everything this module keeps beyond a
// single call (Note [Module-wide state]), and the binding layer's own part
// of it, which is defined here.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace tovelix::binding {

// Note [Module-wide state]
// Everything below lives as long as the process, is set up or used on a
// thread that holds the interpreter lock (no entry point releases it, see
// Note [Node ownership] in node.h), and belongs to the one interpreter that
// loaded the module (Note [One interpreter]). Nothing else in the module
// outlives a call.
//
// Set once, while the module is loaded, then only read:
//   - `state` (below): the interpreter that loaded the module, Node's type,
//     its pybind11 type record, and the slots of Node that pybind11 made and
//     the module replaced. Written by PyInit__tovelix (the interpreter), by
//     install_identity and install_fast_paths (the rest); read by every call
//     that takes or makes a Node object, and by every Node deallocation.
//   - The slots replaced, as they are after loading: Node's tp_dealloc
//     (node_dealloc), tp_init, tp_vectorcall and number slots, and the
//     init_instance and dealloc entries of Node's pybind11 type record
//     (tovelix_identity.cpp, tovelix_operators.cpp); the vectorcall flag of
//     pybind11's metaclass (Note [Calling Node]); the tp_new of pybind11's
//     base class, shared by every pybind11 module of the interpreter, and
//     the type that skips its check (original_object_new, guard_skips in
//     tovelix_workarounds.h).
//   - The module's definition and its slots (PyInit__tovelix), which the
//     interpreter keeps.
//   - The fast operator rows (`installed` in tovelix_operators.cpp): for each
//     row with a fast path, the full pybind11 overload chain it hands other
//     calls to, its docstring and method table entry; the functions of those
//     entries (`kEntries`); and the rows each number slot calls
//     (`full_rows`). Made by install_fast_paths, owned for the life of the
//     process (method objects point into them).
//   - The fast accessors of Node (`installed_accessors` and
//     `kAccessorEntries` in tovelix_operators.cpp, Note [Accessor fast
//     paths]) and MLP's fast call (`mlp_call` and `mlp_type` in tovelix.cpp,
//     Note [Calling MLP on an array]): the same, made by install_fast_paths
//     and install_mlp_call.
//   - The exact type of each class for the argument check of objects whose
//     __init__ never ran (argument_holds_no_native_object in
//     tovelix_workarounds.h), fixed at its first call; the operation labels
//     Python reads (Node::get_op, node.cpp), made at their first read.
//
// Changed by calls, always with the lock held:
//   - The node-object table (`table` in tovelix_identity.cpp): for each node
//     that has a Python object, that object (Note [Node objects]). Entered
//     when an object gets its node, erased when the object is deallocated;
//     searched whenever a node goes to Python.
//   - The spare Node objects (`spare_objects` in tovelix_identity.cpp, Note
//     [Spare Node objects]): up to 512 freed objects of exactly Node, kept by
//     node_dealloc and taken back by new_object_for.
//   - Whether NumPy is loaded (is_numpy_array in tovelix.cpp): set the first
//     time an argument is checked for being an array after NumPy was
//     imported; never cleared.
//   - The live-node counter (`node_blocks_in_use`, node_storage.cpp): up by
//     the blocks taken from the storage (a run of them at a time from a
//     chunk), one down per block given back; blocks_in_use() takes off the
//     blocks of the run not handed out yet, which leaves one per node made
//     and not destroyed. Read only by checking builds' tests.
//   - The released-operand tables (`released_table` and `watchers`,
//     node.cpp): entries for nodes whose operands clear_prev dropped while
//     their step still needs them (Note [Released operands]). Written by
//     clear_prev and by the destruction of such nodes and of their operands;
//     read by their local steps. Never destroyed: nodes may die during
//     process exit, after the file's other statics.
//   - Node storage (`node_chunks`, node_storage.cpp): the chunks nodes are
//     taken from, and a reserve of empty ones. Used by every node made or
//     destroyed; constant-initialised and never destroyed, for the same
//     reason.
//   - Record storage (`record_lists`, node_storage.cpp; Note [Record
//     storage]): the free blocks kept for neurons' call records and the
//     lists of inputs and weights they share. Taken from by every call made
//     as one node, given back to by the teardown of such calls; at most
//     kRecordReserve bytes, never given back to the system. Constant-
//     initialised and never destroyed, as node storage is.
//   - The serial number of the last neuron's call made as one node
//     (`last_serial`, node_call.cpp; Note [A neuron's call as one node]):
//     up by one per such call, never down. Beside it the switch that makes
//     every call its chain (`always_chain`), which only a checking build's
//     export sets, for the differential tests.
//   - The backward pass's scratch lists (`graph` in Node::backward,
//     node_backward.cpp): the order and its path. Used by every backward();
//     they keep their first entries' memory between passes.
//   - The static result objects of Neuron, Layer and MLP (net.cpp, mlp.cpp):
//     each class's last result of parameters() and of a forward call,
//     shared by every instance and replaced by the next such call; they keep
//     that result's graph alive until then.

// Note [One interpreter]
// Everything in Note [Module-wide state] is one per process, while the
// module's setup runs once per interpreter that loads it. A second
// interpreter of the same process (a subinterpreter, isolated or sharing the
// lock) would register classes of its own and overwrite Node's type, its
// pybind11 record and the replaced slots, so that the first interpreter's
// objects no longer pass Node's checks and go to a deallocator that cannot
// free them. So the module belongs to the first interpreter that loads it:
// PyInit__tovelix records that interpreter's ID (IDs are never reused in a
// process), and refuses any other with an ImportError before it touches
// anything. The same interpreter may import the module again (after it was
// taken out of sys.modules), and gets the same module object.

struct BindingState {
    // The ID of the interpreter that loaded the module; -1 before the first
    // import.
    std::int64_t interpreter = -1;
    // Node's Python type and its pybind11 type record.
    PyTypeObject* node_type = nullptr;
    pybind11::detail::type_info* node_info = nullptr;
    // What pybind11 made for Node, kept when the module replaced it: the
    // type's deallocator (Note [Node objects]), its type record's holder
    // deallocator, and its tp_init, which init_slot calls. Node's tp_new as
    // it was when Node's call was installed (Note [Calling Node]).
    destructor pybind11_dealloc = nullptr;
    void (*pybind11_holder_dealloc)(pybind11::detail::value_and_holder&) = nullptr;
    initproc pybind11_init = nullptr;
    newfunc pybind11_new = nullptr;
};

inline constinit BindingState state;

}  // namespace tovelix::binding
