// The direct build of a leaf.
//
// The common leaf (regular-expression keys that name their groups, plain keys, no action, parser
// output made of dictionaries, lists and atoms, a structure that the running build made) is joined
// straight into the structure as the source walk finds its branches: the walk goes through every
// level from its last key to its first, so the branches come in the order in which the long way
// joins them (the last first), and none is kept. Whatever the long way would do differently (raise,
// skip, call code of the user's, meet a conflict) makes the direct build put the structure back as
// it was and hand the leaf to the long way, before it has run anything that a user could observe.
#include <pelorin/native/native.hpp>

#include "maker.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace pelorin::ops::base::maker {

namespace {

// The bound match of a compiled key, or null when the key accepts every text.
obj matcher(const Compiled &c) { return c.matches_all ? obj() : c.pattern.attr(PN_STR("match")); }

bool accepts(const obj &match, PyObject *key) {
    if (!match) return true;
    // a key of another type is matched through its text form, which may run code of the user's
    if (!PyUnicode_CheckExact(key)) throw NotDirect();
    return pn::steal(PyObject_CallOneArg(match.ptr(), key)).ptr() != Py_None;
}

}  // namespace

bool DirectBuild::plan(const Walker &w, const std::vector<obj> &src, const std::vector<obj> &dest) {
    if (dest.empty()) return false;
    try {
        for (size_t i = 0; i < src.size(); ++i) {
            const obj &key = src[i];
            if (!PyUnicode_CheckExact(key.ptr()) || starts_with(key, "{")) return false;
            if (!starts_with(key, "(")) continue;
            Compiled c = compile_key(key, PyExc_Exception);
            if (!c.var || c.func) return false;
            // a group that dest does not use may take one key only: the long way counts them
            int monitored = PySequence_Contains(w.monitor.ptr(), c.var.ptr());
            if (monitored != 0) {
                if (monitored < 0) throw py::error_already_set();
                return false;
            }
            levels_.push_back({i, c.var, matcher(c)});
        }
        if (levels_.empty()) return false;
        for (const obj &key : dest) {
            if (!PyUnicode_CheckExact(key.ptr()) || starts_with(key, "{")) return false;
            Part part;
            if (!starts_with(key, "(?")) {
                part.word = key;
                dest_.push_back(std::move(part));
                continue;
            }
            Compiled c = compile_key(key, PyExc_ValueError);
            if (!c.var || c.func) return false;
            for (size_t j = 0; j < levels_.size() && part.level < 0; ++j)
                if (pn::equal(levels_[j].var, c.var)) part.level = (long)j;
            if (part.level < 0) return false;
            part.match = matcher(c);
            dest_.push_back(std::move(part));
        }
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        return false;
    }
    src_ = src;
    taken_.assign(levels_.size(), obj());
    entries_.resize(levels_.size());
    return true;
}

size_t DirectBuild::run(py::handle output, py::handle root, InPlaceMerge &merge, py::handle cmd) {
    root_ = root;
    cmd_ = cmd;
    merge_ = &merge;
    count_ = 0;
    // a key that the output lacks before the first regular-expression key fails the whole walk
    if (walk(output, 0, 0) == MISSED) throw NotDirect();
    return count_;
}

void DirectBuild::start(py::handle root, InPlaceMerge &merge, py::handle cmd) {
    root_ = root;
    cmd_ = cmd;
    merge_ = &merge;
    count_ = 0;
}

void DirectBuild::enter(const obj &key, py::handle value) {
    // a key that is None is one that the level did not take
    if (key.is_none() || !accepts(levels_.front().match, key.ptr())) return;
    taken_.front() = key;
    walk(value, levels_.front().pos + 1, 1);  // a key that the walk below misses is skipped
}

// The source from key `pos` on, `depth` regular-expression levels down.
DirectBuild::Walked DirectBuild::walk(py::handle cur, size_t pos, size_t depth) {
    obj level = pn::borrow(cur);
    for (size_t i = pos; i < src_.size(); ++i) {
        if (!PyDict_CheckExact(level.ptr())) throw NotDirect();
        if (depth < levels_.size() && levels_[depth].pos == i) {
            // the levels below use their own entries: these stay as they are while they run
            auto &entries = entries_[depth];
            entries.clear();
            entries.reserve(PyDict_GET_SIZE(level.ptr()));
            PyObject *key, *value;
            Py_ssize_t at = 0;
            while (PyDict_Next(level.ptr(), &at, &key, &value))
                entries.emplace_back(pn::borrow(key), pn::borrow(value));
            for (size_t k = entries.size(); k-- > 0;) {
                const obj &taken = entries[k].first;
                // a key that is None is one that the level did not take
                if (taken.is_none() || !accepts(levels_[depth].match, taken.ptr())) continue;
                taken_[depth] = taken;
                walk(entries[k].second, i + 1, depth + 1);  // a key that the walk below misses is skipped
            }
            return FOUND;
        }
        PyObject *next = PyDict_GetItemWithError(level.ptr(), src_[i].ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return MISSED;
        }
        level = pn::borrow(next);
    }
    branch(level);
    return FOUND;
}

void DirectBuild::branch(py::handle value) {
    Keys path;
    for (const Part &part : dest_) {
        if (part.level < 0) {
            path.push_back(part.word);
            continue;
        }
        const obj &key = taken_[part.level];
        if (!accepts(part.match, key.ptr())) return;  // a branch that dest leaves out
        path.push_back(key);
    }
    obj stored = plain_stored_copy(value, cmd_);
    if (!merge_->insert(root_, path, stored)) throw NotDirect();
    ++count_;
}

bool plain_attribute(py::handle parent, py::handle name, obj &value) {
    PyTypeObject *t = Py_TYPE(parent.ptr());
    if (t->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_CheckExact(name.ptr()) || !t->tp_mro)
        return false;
    for (py::handle base : pn::borrow<py::tuple>(t->tp_mro)) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(base.ptr())->tp_dict;
        if (!dict) return false;
        if (PyDict_GetItemWithError(dict, name.ptr())) return false;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject *attrs = PyObject_GenericGetDict(parent.ptr(), nullptr);
    if (!attrs) {
        py::error_already_set e;
        if (!pn::is_exception(e)) throw e;
        return false;
    }
    obj held = pn::steal(attrs);
    if (!PyDict_CheckExact(attrs)) return false;
    PyObject *found = PyDict_GetItemWithError(attrs, name.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    value = found ? pn::borrow(found) : obj();
    return true;
}

void store_leaf(py::handle parent, py::handle name, py::handle root, py::handle keys, bool replacing) {
    try {
        if (PyObject_SetAttr(parent.ptr(), name.ptr(), root.ptr()) < 0) throw py::error_already_set();
        keys.attr(PN_STR("append"))(name);
    } catch (py::error_already_set &e) {
        if (!replacing || !pn::is_exception(e)) throw;
        pn::raise_from(PyExc_ValueError, pn::concat_str({"Cannot set ", name, " to the object"}), e.value());
    }
}

bool build_directly(py::handle leaf, const Walker &w, const std::vector<obj> &src,
                    const std::vector<obj> &dest) {
    if (dest.empty()) return false;
    obj action = leaf.attr(PN_STR("action"));
    if (action.ptr() != IdentityFn.ptr()) return false;
    DirectBuild build;
    if (!build.plan(w, src, std::vector<obj>(dest.begin() + 1, dest.end()))) return false;
    const obj &name = dest.front();
    obj current;
    if (!plain_attribute(w.parent, name, current)) return false;
    // a leaf made on its own builds a new attribute as a run of its own: the levels it makes are
    // reachable only from the new branch until it is stored
    std::optional<BuildRun> own;
    if (!run_open()) own.emplace();
    obj root;
    if (!current) {
        root = new_cmddict();
    } else if (run_made(current) && owned_type(current)) {
        root = current;
    } else {
        return false;
    }
    obj cmd = leaf.attr(PN_STR("cmd"));
    InPlaceMerge merge(cmd);
    size_t joined = 0;
    try {
        joined = build.run(leaf.attr(PN_STR("output")), root, merge, cmd);
    } catch (NotDirect &) {
        joined = 0;
    } catch (py::error_already_set &e) {
        merge.undo();
        if (!pn::is_exception(e)) throw;
        return false;
    }
    if (!joined) {  // the long way, from the structure as it was
        merge.undo();
        return false;
    }
    store_leaf(w.parent, name, root, leaf.attr(PN_STR("_keys")), bool(current));
    return true;
}

}  // namespace pelorin::ops::base::maker
