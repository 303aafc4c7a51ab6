// Leaves made together: consecutive leaves that read one output through the same first
// regular-expression key and store under its keys in the same attribute are built in one walk of
// that level, checked as it goes; where anything could differ from making them one by one, the
// walk is undone and the caller makes them one by one.
#include <pelorin/native/native.hpp>

#include "maker.hpp"

#include <deque>
#include <utility>

namespace pelorin::ops::base::maker {

pn::Holder LeafMakeFn;  // Leaf.make as the class defines it

namespace {

// A leaf whose make is this module's own, so that making it runs nothing else.
bool own_make(py::handle leaf) {
    PyTypeObject *t = Py_TYPE(leaf.ptr());
    if (t != reinterpret_cast<PyTypeObject *>(LeafCls.ptr())) return false;
    PyObject *defined = PyDict_GetItemWithError(t->tp_dict, PN_STR("make").ptr());
    if (defined != LeafMakeFn.ptr()) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    PyObject *attrs = PyObject_GenericGetDict(leaf.ptr(), nullptr);
    if (!attrs) throw py::error_already_set();
    obj held = pn::steal(attrs);
    if (!PyDict_CheckExact(attrs)) return false;
    PyObject *own = PyDict_GetItemWithError(attrs, PN_STR("make").ptr());
    if (!own && PyErr_Occurred()) throw py::error_already_set();
    return !own;
}

// What Leaf.make sets before it builds: the groups of the source that dest does not use.
void set_monitor_groups(py::handle leaf, py::handle src, py::handle dest) {
    obj src_groups = regex_groups(src), dest_groups = regex_groups(dest);
    leaf.attr(PN_STR("monitor_groups")) = pn::steal(PyNumber_Subtract(src_groups.ptr(), dest_groups.ptr()));
}

struct Member {
    obj leaf, cmd;
    DirectBuild build;
};

// The leaves from `first` on that can be made together: the same ops object, output and
// attribute, each planned for the direct build and keyed by the same first source level.
size_t plan_together(const std::vector<obj> &leaves, size_t first, std::deque<Member> &members, obj &name) {
    for (size_t i = first; i < leaves.size(); ++i) {
        const obj &leaf = leaves[i];
        try {
            if (!own_make(leaf)) break;
            obj src = leaf.attr(PN_STR("src")), dest = leaf.attr(PN_STR("dest"));
            set_monitor_groups(leaf, src, dest);
            if (obj(leaf.attr(PN_STR("action"))).ptr() != IdentityFn.ptr()) break;
            Walker w = walker_of(leaf);
            std::vector<obj> src_keys = vector_of(src), dest_keys = vector_of(dest);
            if (dest_keys.empty() || !PyUnicode_CheckExact(dest_keys.front().ptr())) break;
            Member m;
            m.leaf = leaf;
            m.cmd = leaf.attr(PN_STR("cmd"));
            if (!m.build.plan(w, src_keys, std::vector<obj>(dest_keys.begin() + 1, dest_keys.end())) ||
                !m.build.keyed_by_first_level())
                break;
            if (!members.empty()) {
                const Member &lead = members.front();
                if (w.parent.ptr() != obj(lead.leaf.attr(PN_STR("parent"))).ptr() ||
                    obj(leaf.attr(PN_STR("output"))).ptr() != obj(lead.leaf.attr(PN_STR("output"))).ptr() ||
                    !pn::equal(dest_keys.front(), name))
                    break;
                // the same keys up to the first regular-expression key, that key included
                size_t at = m.build.first_level();
                if (at != lead.build.first_level()) break;
                bool same = true;
                for (size_t k = 0; k <= at && same; ++k)
                    same = pn::equal(m.build.source()[k], lead.build.source()[k]);
                if (!same) break;
            } else {
                name = dest_keys.front();
            }
            members.push_back(std::move(m));
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            break;  // made on its own, which meets the error again
        }
    }
    return members.size();
}

// The walk of build_together; NotDirect where the leaves must be made one by one.
void walk_together(py::handle output, py::handle root, std::deque<Member> &members, InPlaceMerge &merge) {
    const DirectBuild &lead = members.front().build;
    obj level = pn::borrow(output);
    for (size_t i = 0; i < lead.first_level(); ++i) {
        if (!PyDict_CheckExact(level.ptr())) throw NotDirect();
        PyObject *next = PyDict_GetItemWithError(level.ptr(), lead.source()[i].ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            throw NotDirect();
        }
        level = pn::borrow(next);
    }
    if (!PyDict_CheckExact(level.ptr())) throw NotDirect();
    obj root_records = pn::getattr_opt(root, PN_STR("leaf_dict"));
    for (Member &m : members) m.build.start(root, merge, m.cmd);
    // held, since a comparison of the merge may run a value's own __eq__
    std::vector<std::pair<obj, obj>> entries;
    entries.reserve(PyDict_GET_SIZE(level.ptr()));
    PyObject *key, *value;
    Py_ssize_t at = 0;
    while (PyDict_Next(level.ptr(), &at, &key, &value))
        entries.emplace_back(pn::borrow(key), pn::borrow(value));
    // Below the attribute, each level belongs to one key of the walked level, so that it meets
    // the leaves in the same order either way. The attribute itself takes the keys in the order
    // of the leaf that adds each first: one by one, every key of the first leaf, then of the next;
    // here, key by key. The two agree while the leaf that adds a key is never an earlier one than
    // the leaf that added the key before.
    // Nothing is taken out of a dictionary here, so a key added shows as a larger size.
    auto added = [&] {
        Py_ssize_t n = PyDict_GET_SIZE(root.ptr());
        if (root_records && PyDict_Check(root_records.ptr())) n += PyDict_GET_SIZE(root_records.ptr());
        return n;
    };
    size_t last_adder = 0;
    for (size_t k = entries.size(); k-- > 0;) {
        for (size_t j = 0; j < members.size(); ++j) {
            Py_ssize_t before = added();
            merge.command(members[j].cmd);
            members[j].build.enter(entries[k].first, entries[k].second);
            if (added() == before) continue;
            if (j < last_adder) throw NotDirect();
            last_adder = j;
        }
    }
    // a leaf that joins nothing takes the long way, which says why
    for (const Member &m : members)
        if (!m.build.joined()) throw NotDirect();
}

}  // namespace

Together build_together(const std::vector<obj> &leaves, size_t first) {
    Together out;
    if (!run_open()) return out;
    std::deque<Member> members;
    obj name;
    if (plan_together(leaves, first, members, name) < 2) return out;
    out.count = members.size();
    const Member &lead = members.front();
    obj parent = lead.leaf.attr(PN_STR("parent"));
    // the attribute read and set with no code of the user's running
    obj current;
    if (Py_TYPE(parent.ptr())->tp_setattro != PyObject_GenericSetAttr ||
        !plain_attribute(parent, name, current))
        return out;
    if (current && !(run_made(current) && owned_type(current))) return out;
    obj root = current ? current : new_cmddict();
    InPlaceMerge merge(lead.cmd);
    merge.refuse_foreign();
    if (!current) merge.unlogged();  // a new root: dropping it undoes everything
    try {
        walk_together(lead.leaf.attr(PN_STR("output")), root, members, merge);
    } catch (NotDirect &) {
        merge.undo();
        return out;
    } catch (py::error_already_set &e) {
        merge.undo();
        if (!pn::is_exception(e)) throw;
        return out;
    }
    // what making each leaf on its own ends with: the first one sets the attribute when it was missing
    for (const Member &m : members)
        store_leaf(parent, name, root, m.leaf.attr(PN_STR("_keys")), bool(current) || &m != &members.front());
    out.made = true;
    return out;
}

}  // namespace pelorin::ops::base::maker
