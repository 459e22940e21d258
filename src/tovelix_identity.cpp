#include "tovelix_identity.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "node_storage.h"
#include "tovelix_workarounds.h"

namespace tovelix::binding {

namespace py = pybind11;

// Note [Node objects]
// A node that Python sees again (through prev(), parameters(), a layer's
// result) must come back as the object it already has, if it has one:
// `x.prev()[0] is x`. pybind11 keeps that identity for every class in one
// registry of all its instances, a hash multimap that allocates a node per
// entry; for Node, whose objects are made and freed by the million, that was
// the largest part of Node(v) and of every operation. So Node's objects are
// listed in a table of their own, from node to object:
//   - Node's type_info::init_instance, which pybind11 calls whenever an
//     object gets its node (Node(v), a subclass's __init__, a new object for
//     a result), is replaced by init_node_instance: it builds the holder as
//     pybind11 would and enters the object in the table. It still sets the
//     object's "registered" flag, which pybind11's constructor dispatch
//     reads to ignore a second __init__.
//   - Node's tp_dealloc first takes the object out of the table, while its
//     holder still keeps the node alive, and clears that flag (pybind11
//     would otherwise look for the object in its registry, fail and abort);
//     then it frees an object of exactly Node itself, and hands any other
//     to pybind11's deallocator.
//   - The caster of NodePtr (tovelix_casters.h) turns a node into its object
//     through object_for, so no path of pybind11's looks a node up in its
//     registry. Node itself is never cast by pointer or reference (its
//     caster refuses that when compiled), so every object gets its node
//     with a reference to it, never from a plain pointer.
// Node's tp_dealloc runs only for objects whose class has Node on its chain
// of primary bases (tp_base): exactly Node, and any Python subclass that
// names Node first among pybind11's classes. A class that names another one
// first, such as `class NeuronNode(Neuron, Node)`, is freed by that class's
// deallocator, pybind11's own, which knows nothing of the table. Objects of
// such classes are also entered in pybind11's registry, so that pybind11
// finds their Node part there when it frees them; and the type record's
// holder deallocator, which pybind11 calls for the Node part of every object
// it frees, is replaced by one that first takes the object out of the table.
// The table maps a node to at most one object, the first that got it (a
// node that already has an object is handed to Python as that object, so a
// second one can only come from a subclass's __init__ given the same node,
// which never happens). An object leaves the table only as itself.

namespace {

class ObjectTable {
public:
    // The object entered for `key`, or null.
    PyObject* find(const Node* key) const noexcept {
        if (count == 0) return nullptr;
        for (std::size_t i = home(key);; i = next(i)) {
            if (slots[i].key == key) return slots[i].object;
            if (slots[i].key == nullptr) return nullptr;
        }
    }

    // Makes room for one more entry. Throws std::bad_alloc, having changed
    // nothing.
    void reserve_one() {
        if (2 * (count + 1) <= capacity) return;
        const std::size_t bigger = capacity == 0 ? kMinCapacity : 2 * capacity;
        move_to(allocate(bigger), bigger);
    }

    // Enters `object` for `key` unless the key has one already; room for it
    // was reserved.
    void insert(const Node* key, PyObject* object) noexcept {
        std::size_t i = home(key);
        for (; slots[i].key != nullptr; i = next(i)) {
            if (slots[i].key == key) return;
        }
        slots[i] = {key, object};
        ++count;
    }

    // Takes out the entry of `key` if it is `object`. Linear probing without
    // tombstones: the entries after the hole that may move back into it do.
    void erase(const Node* key, const PyObject* object) noexcept {
        if (count == 0) return;
        std::size_t i = home(key);
        for (; slots[i].key != key; i = next(i)) {
            if (slots[i].key == nullptr) return;
        }
        if (slots[i].object != object) return;
        for (std::size_t j = next(i); slots[j].key != nullptr; j = next(j)) {
            // The entry at j stays if its home lies cyclically in (i, j].
            const std::size_t k = home(slots[j].key);
            const bool stays = i < j ? (i < k && k <= j) : (i < k || k <= j);
            if (!stays) {
                slots[i] = slots[j];
                i = j;
            }
        }
        slots[i] = {};
        --count;
        // A table an eighth full goes down to a quarter of its size, so the
        // memory of a million objects that are gone goes back. If that memory
        // cannot be had, the table just stays as it is.
        if (capacity > kMinCapacity && 8 * count < capacity) {
            const std::size_t smaller = capacity / 4;
            try {
                move_to(allocate(smaller), smaller);
            } catch (const std::bad_alloc&) {
            }
        }
    }

private:
    struct Slot {
        const Node* key = nullptr;
        PyObject* object = nullptr;
    };
    static constexpr std::size_t kMinCapacity = 1024;

    // Fibonacci hashing: nodes lie 32 bytes apart, and the multiplication
    // spreads neighbours over the whole table.
    std::size_t home(const Node* key) const noexcept {
        return static_cast<std::size_t>(
            (reinterpret_cast<std::uintptr_t>(key) * UINT64_C(0x9E3779B97F4A7C15)) >> shift);
    }
    std::size_t next(std::size_t i) const noexcept { return (i + 1) & (capacity - 1); }

    // Empty slots in scratch memory: a large table is mapped on its own, so
    // that growing and shrinking it leaves the heap's own thresholds alone
    // (freeing a large heap block makes the C library keep later ones).
    static Slot* allocate(std::size_t size) {
        auto* fresh = static_cast<Slot*>(allocate_scratch(size * sizeof(Slot)));
        std::uninitialized_value_construct_n(fresh, size);
        return fresh;
    }

    // Enters every entry into `fresh` (empty, `size` slots, a power of two)
    // and makes it the table.
    void move_to(Slot* fresh, std::size_t size) noexcept {
        Slot* const old = slots;
        const std::size_t old_capacity = capacity;
        slots = fresh;
        capacity = size;
        shift = 64 - static_cast<unsigned>(__builtin_ctzll(size));
        count = 0;
        for (std::size_t i = 0; i < old_capacity; ++i) {
            if (old[i].key != nullptr) insert(old[i].key, old[i].object);
        }
        if (old != nullptr) deallocate_scratch(old, old_capacity * sizeof(Slot));
    }

    Slot* slots = nullptr;
    std::size_t capacity = 0;  // a power of two, or 0
    unsigned shift = 64;
    std::size_t count = 0;
};

// Constant-initialised and trivially destructible: objects that die during
// process exit still find it (see Note [Module-wide state]).
constinit ObjectTable table;
ObjectTable& objects() { return table; }

// Note [Spare Node objects]
// A training step makes and frees a Python object for every operation
// written in Python (a loss term, a product of two nodes), a few thousand
// per step, most of them temporaries that die within their expression.
// Making one through tp_alloc costs an allocation, zeroing it and a reference
// to the type; freeing it, the reverse: together about as much as the
// operation itself. So node_dealloc keeps up to kSpares freed objects of
// exactly Node, and new_object_for takes the last one kept before asking
// tp_alloc. A kept object is memory, not an object: the interpreter counted
// it as gone when node_dealloc ran (its type reference was dropped, its
// holder destroyed, its value pointer cleared). Taking it back sets it up as
// tp_alloc would: the fields after the header zeroed, then PyObject_Init,
// which sets the type, takes the type reference and starts the reference
// count, as the interpreter's own free lists do. Only objects freed by the
// fast path of node_dealloc are kept (no weak references, no patients, a
// holder that was built), and the list is never emptied. It keeps 512: a
// step also holds many objects at once and then lets them all go (the
// demo's 100 scores, its 337 parameters for the penalty), and with fewer
// every step would make most of them again. 512 objects of 56 bytes, 28
// KiB, stay with the process.
class SpareObjects {
public:
    // A kept object, or null.
    PyObject* take() noexcept { return count == 0 ? nullptr : items[--count]; }
    // Keeps `self` if there is room; false when the caller must free it.
    bool keep(PyObject* self) noexcept {
        if (count == kSpares) return false;
        items[count++] = self;
        return true;
    }

private:
    static constexpr int kSpares = 512;
    PyObject* items[kSpares] = {};
    int count = 0;
};

constinit SpareObjects spare_objects;

// The value and holder of Node in `inst`. An object of exactly Node has the
// simple layout (checked at installation), so pybind11's search of the
// object's classes is skipped for it.
py::detail::value_and_holder node_part(py::detail::instance* inst) {
    if (Py_TYPE(inst) == state.node_type) return {inst, state.node_info, 0, 0};
    return inst->get_value_and_holder(state.node_info);
}

// Whether objects of `type` are freed by node_dealloc (see Note [Node
// objects]): the interpreter frees an object of a Python class with the
// deallocator of the first class on its tp_base chain that is not a Python
// class, and no class but Python's own comes between a subclass and Node.
bool freed_by_node_dealloc(const PyTypeObject* type) noexcept {
    for (; type != nullptr; type = type->tp_base) {
        if (type == state.node_type) return true;
    }
    return false;
}

// Node's type_info::init_instance (see Note [Node objects]): the object's
// value pointer is set; its holder is built from `holder`, a NodePtr to the
// same node, and the object is entered in the table, and in pybind11's
// registry too when pybind11 will free it. When memory runs out first, the
// object is left without a value again: pybind11 would take a value without
// a holder for one it must delete when it frees the object, but the node
// belongs to its references.
void init_node_instance(py::detail::instance* inst, const void* holder) {
    auto v_h = node_part(inst);
    Node* node = v_h.value_ptr<Node>();
    try {
        objects().reserve_one();
        if (Py_TYPE(inst) != state.node_type && !freed_by_node_dealloc(Py_TYPE(inst))) {
            py::detail::register_instance(inst, node, state.node_info);
        }
    } catch (...) {
        v_h.value_ptr() = nullptr;
        throw;
    }
    new (std::addressof(v_h.holder<NodePtr>())) NodePtr(*static_cast<const NodePtr*>(holder));
    v_h.set_holder_constructed();
    objects().insert(node, reinterpret_cast<PyObject*>(inst));
    // The flag pybind11 sets on registering: its constructor dispatch reads
    // it to ignore a second __init__, as it does for every class.
    v_h.set_instance_registered();
}

// Node's type_info::dealloc, which pybind11's deallocator calls for the Node
// part of every object it frees: the object leaves the table (if it is still
// there) before its holder lets go of the node.
void dealloc_node_holder(py::detail::value_and_holder& v_h) {
    if (v_h && v_h.holder_constructed()) {
        objects().erase(v_h.value_ptr<Node>(), reinterpret_cast<PyObject*>(v_h.inst));
    }
    state.pybind11_holder_dealloc(v_h);
}

// Takes the object out of the table, and clears the flag that would make
// pybind11 look for it in its registry; then the object is deallocated. An
// object of exactly Node that holds its node (by far the most common) is
// deallocated here as pybind11 would for this type (no garbage-collector
// tracking, no managed dict, no weak references, no kept-alive patients,
// checked at installation or below), without its type lookups; any other
// goes to pybind11.
extern "C" void node_dealloc(PyObject* self) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    try {
        auto v_h = node_part(inst);
        if (v_h && v_h.instance_registered()) {
            objects().erase(v_h.value_ptr<Node>(), self);
            v_h.set_instance_registered(false);
        }
    } catch (...) {
        // No Node part in this object: nothing was entered for it.
    }
    PyTypeObject* const node_type = state.node_type;
    if (Py_TYPE(self) == node_type && inst->simple_holder_constructed &&
        inst->weakrefs == nullptr && !inst->has_patients) {
        reinterpret_cast<NodePtr*>(&inst->simple_value_holder[1])->~NodePtr();
        inst->simple_holder_constructed = false;
        inst->simple_value_holder[0] = nullptr;
        if (!spare_objects.keep(self)) node_type->tp_free(self);
        Py_DECREF(node_type);
        return;
    }
    state.pybind11_dealloc(self);
}

}  // namespace

void install_identity(py::handle node_class) {
    auto* const node_type = reinterpret_cast<PyTypeObject*>(node_class.ptr());
    // new_object_for lays out objects of exactly Node the way pybind11's
    // allocate_layout does for one class with a small holder.
    auto* const node_info = py::detail::simple_layout_info(node_type, "Node");
    if (PyType_HasFeature(node_type, Py_TPFLAGS_HAVE_GC) ||
        PyType_HasFeature(node_type, Py_TPFLAGS_MANAGED_DICT)) {
        py::pybind11_fail("Node objects are expected to have no garbage-collector support");
    }
    state.node_type = node_type;
    state.node_info = node_info;
    node_info->init_instance = init_node_instance;
    state.pybind11_holder_dealloc = node_info->dealloc;
    node_info->dealloc = dealloc_node_holder;
    state.pybind11_dealloc = node_type->tp_dealloc;
    node_type->tp_dealloc = node_dealloc;
}

void give_node(py::detail::instance* inst, const NodePtr& node) {
    node_part(inst).value_ptr() = node.get();
    init_node_instance(inst, &node);
}

PyObject* new_object_for(const NodePtr& node) {
    PyTypeObject* const node_type = state.node_type;
    PyObject* self = spare_objects.take();
    if (self != nullptr) {
        // Set up as tp_alloc would (Note [Spare Node objects]).
        std::memset(reinterpret_cast<char*>(self) + sizeof(PyObject), 0,
                    static_cast<std::size_t>(node_type->tp_basicsize) - sizeof(PyObject));
        PyObject_Init(self, node_type);
    } else {
        self = node_type->tp_alloc(node_type, 0);
        if (self == nullptr) throw py::error_already_set();
    }
    auto object = py::reinterpret_steal<py::object>(self);
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    // Zeroed: no value, no holder yet.
    inst->simple_layout = true;
    inst->owned = true;
    give_node(inst, node);
    return object.release().ptr();
}

PyObject* object_for(const NodePtr& node) {
    if (!node) return Py_NewRef(Py_None);
    if (PyObject* existing = objects().find(node.get())) return Py_NewRef(existing);
    return new_object_for(node);
}

}  // namespace tovelix::binding
