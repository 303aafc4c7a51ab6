// Ops branches: CmdDict (a dictionary that records, per leaf key, the command that supplied the
// value) and the functions that make, copy and merge branches.
#include <pelorin/native/native.hpp>

#include "maker.hpp"

#include <unordered_map>

namespace pelorin::ops::base::maker {

namespace {

obj leaf_dict_of(py::handle level) { return level.attr(PN_STR("leaf_dict")); }

bool is_dict(py::handle o) { return PyDict_Check(o.ptr()); }

// Values that a deep copy returns unchanged.
bool is_atom(py::handle o) {
    PyTypeObject *t = Py_TYPE(o.ptr());
    return o.is_none() || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type ||
           t == &PyFloat_Type || t == &PyBytes_Type || t == &PyComplex_Type || PyType_Check(o.ptr());
}

// A deep copy of a learned value: CmdDict levels with their records, plain containers, and
// copy.deepcopy for anything else; atoms are shared. It keeps copy.deepcopy's memo, so a
// structure that holds itself is copied with its cycle, and a level held twice is copied once.
obj deep_copy(py::handle value);

obj CmdDict_init(pn::Call &c) {
    py::handle self = c.self();
    pn::call(py::handle(reinterpret_cast<PyObject *>(&PyDict_Type)).attr("__init__"),
             pn::prepend(self, c.args()), c.kwargs());
    self.attr(PN_STR("leaf_dict")) = py::dict();
    return py::none();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// What a build run made

namespace {

thread_local BuildRun *open_run = nullptr;

}  // namespace

namespace {

uintptr_t page_of(PyObject *level) { return reinterpret_cast<uintptr_t>(level) >> 12; }
unsigned bit_of(PyObject *level) { return (reinterpret_cast<uintptr_t>(level) >> 4) & 255; }

}  // namespace

BuildRun::BuildRun() : pages_(256), shift_(64 - 8), outer_(open_run) { open_run = this; }

BuildRun::~BuildRun() {
    open_run = outer_;
    for (PyObject *level : held_) Py_DECREF(level);
}

BuildRun::Page *BuildRun::find(uintptr_t page) {
    size_t mask = pages_.size() - 1;
    size_t at = (page * 0x9E3779B97F4A7C15ull) >> shift_;
    while (pages_[at].page && pages_[at].page != page) at = (at + 1) & mask;
    return &pages_[at];
}

void BuildRun::grow() {
    std::vector<Page> old(pages_.size() * 2);
    old.swap(pages_);
    --shift_;
    for (const Page &p : old)
        if (p.page) *find(p.page) = p;
}

bool BuildRun::marked(PyObject *level) {
    const Page *entry = find(page_of(level));
    return entry->page && (entry->bits[bit_of(level) / 64] >> (bit_of(level) % 64) & 1);
}

void BuildRun::mark(PyObject *level) {
    Page *entry = find(page_of(level));
    if (!entry->page) {
        entry->page = page_of(level);
        if (++used_ * 2 > pages_.size()) {
            grow();
            entry = find(page_of(level));
        }
    }
    uint64_t &word = entry->bits[bit_of(level) / 64], bit = uint64_t(1) << (bit_of(level) % 64);
    if (word & bit) return;
    word |= bit;
    Py_INCREF(level);
    held_.push_back(level);
}

bool run_open() { return open_run != nullptr; }

void BuildRun::made_by_run(py::handle level) {
    if (open_run) open_run->mark(level.ptr());
}

// Marks are never taken away: a level handed out keeps its mark and is listed as handed out,
// which is what a lookup asks.
void handed_out(py::handle level) {
    BuildRun *run = open_run;
    if (!run || !run->marked(level.ptr())) return;
    run->handed_.push_back(level.ptr());
}

bool run_made(py::handle level) {
    BuildRun *run = open_run;
    if (!run || !run->marked(level.ptr())) return false;
    for (PyObject *out : run->handed_)
        if (out == level.ptr()) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------

obj new_cmddict(obj *records) {
    PyTypeObject *t = reinterpret_cast<PyTypeObject *>(CmdDictCls.ptr());
    obj d = pn::steal(t->tp_new(t, py::tuple().ptr(), nullptr));
    py::dict ld;
    if (PyObject_SetAttr(d.ptr(), PN_STR("leaf_dict").ptr(), ld.ptr()) < 0) throw py::error_already_set();
    if (records) *records = std::move(ld);
    BuildRun::made_by_run(d);
    return d;
}

void record(py::handle level, py::handle key, py::handle cmd) {
    obj ld = leaf_dict_of(level);
    if (PyObject_SetItem(ld.ptr(), key.ptr(), cmd.ptr()) < 0) throw py::error_already_set();
}

namespace {

obj keep_going(py::handle output, py::handle cmd) {
    pn::RecursionGuard guard(" while copying an ops branch");
    obj copy = new_cmddict();
    if (PyDict_Merge(copy.ptr(), output.ptr(), 1) < 0) throw py::error_already_set();
    obj ld = leaf_dict_of(copy);
    obj items = pn::steal(PyDict_Items(copy.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        py::handle pair = PyList_GET_ITEM(items.ptr(), i);
        py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0), value = PyTuple_GET_ITEM(pair.ptr(), 1);
        if (is_dict(value)) {
            obj sub = keep_going(value, cmd);
            if (PyDict_SetItem(copy.ptr(), key.ptr(), sub.ptr()) < 0) throw py::error_already_set();
        } else if (PyObject_SetItem(ld.ptr(), key.ptr(), cmd.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return copy;
}

obj list_to_dict(py::handle path, py::handle output, py::handle cmd) {
    obj ret = new_cmddict();
    for (py::handle keys : path) {
        obj klist = pn::steal(PySequence_List(keys.ptr()));
        Py_ssize_t n = PyList_GET_SIZE(klist.ptr());
        obj level = ret;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle key = PyList_GET_ITEM(klist.ptr(), i);
            if (i + 1 < n) {
                int has = PySequence_Contains(level.ptr(), key.ptr());
                if (has < 0) throw py::error_already_set();
                if (!has && PyObject_SetItem(level.ptr(), key.ptr(), new_cmddict().ptr()) < 0)
                    throw py::error_already_set();
                level = pn::steal(PyObject_GetItem(level.ptr(), key.ptr()));
                continue;
            }
            if (is_dict(output)) {
                obj sub = keep_going(output, cmd);
                if (PyObject_SetItem(level.ptr(), key.ptr(), sub.ptr()) < 0) throw py::error_already_set();
            } else {
                if (PyObject_SetItem(level.ptr(), key.ptr(), output.ptr()) < 0) throw py::error_already_set();
                record(level, key, cmd);
            }
        }
    }
    return ret;
}

}  // namespace

void merge_conflict(py::handle key, py::handle existing) {
    py::handle ty(reinterpret_cast<PyObject *>(Py_TYPE(existing.ptr())));
    pn::raise(PyExc_Exception,
              py::str(pn::concat_str({key, " cannot be merged as it already exists with type ", ty, "."})));
}

void merge_dict(py::handle a, py::handle b) {
    pn::RecursionGuard guard(" while merging ops branches");
    obj keys = pn::steal(PySequence_List(b.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        obj key = pn::borrow(PyList_GET_ITEM(keys.ptr(), i));
        obj bv = pn::steal(PyObject_GetItem(b.ptr(), key.ptr()));
        int has = PySequence_Contains(a.ptr(), key.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) {
            obj av = pn::steal(PyObject_GetItem(a.ptr(), key.ptr()));
            if (is_dict(av) && is_dict(bv)) {
                merge_dict(av, bv);
            } else if (!pn::truthy(pn::rich_compare(av, bv, Py_EQ))) {
                merge_conflict(key, av);
            }
            continue;
        }
        if (PyObject_SetItem(a.ptr(), key.ptr(), bv.ptr()) < 0) throw py::error_already_set();
        obj bld = leaf_dict_of(b);
        int recorded = PySequence_Contains(bld.ptr(), key.ptr());
        if (recorded < 0) throw py::error_already_set();
        if (recorded) record(a, key, obj(pn::steal(PyObject_GetItem(bld.ptr(), key.ptr()))));
    }
}

namespace {

// Raise the conflict that merge_dict(a, b) would meet, changing nothing.
void check_merge(py::handle a, py::handle b) {
    pn::RecursionGuard guard(" while merging ops branches");
    if (!owned_type(a) || !owned_type(b)) {
        obj keys = pn::steal(PySequence_List(b.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
            obj key = pn::borrow(PyList_GET_ITEM(keys.ptr(), i));
            int has = PySequence_Contains(a.ptr(), key.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has) continue;
            obj av = pn::steal(PyObject_GetItem(a.ptr(), key.ptr()));
            obj bv = pn::steal(PyObject_GetItem(b.ptr(), key.ptr()));
            if (is_dict(av) && is_dict(bv))
                check_merge(av, bv);
            else if (!pn::truthy(pn::rich_compare(av, bv, Py_EQ)))
                merge_conflict(key, av);
        }
        return;
    }
    // b is a branch just built, which no one else holds: walked without a snapshot of its keys
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(b.ptr(), &pos, &key, &value)) {
        obj k = pn::borrow(key), bv = pn::borrow(value);
        PyObject *found = PyDict_GetItemWithError(a.ptr(), key);
        if (!found) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        obj av = pn::borrow(found);
        if (is_dict(av) && is_dict(bv))
            check_merge(av, bv);
        else if (!(av.ptr() == bv.ptr() && !PyFloat_Check(av.ptr()) && is_atom(av)) &&
                 !pn::truthy(pn::rich_compare(av, bv, Py_EQ)))
            merge_conflict(k, av);
    }
}

// Merge b into a level that the running build made, changing it in place; a nested level that
// the run did not make is merged into a deep copy of it instead. Conflicts have
// been ruled out by check_merge, so equal leaves are left as they are.
void merge_in_place(py::handle a, py::handle b) {
    pn::RecursionGuard guard(" while merging ops branches");
    obj bld, ald;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(b.ptr(), &pos, &key, &value)) {
        obj k = pn::borrow(key), bv = pn::borrow(value);
        PyObject *found = PyDict_GetItemWithError(a.ptr(), key);
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) {
            obj av = pn::borrow(found);
            if (!is_dict(av) || !is_dict(bv)) continue;
            if (run_made(av) && owned_type(av) && owned_type(bv)) {
                merge_in_place(av, bv);
            } else {
                obj copy = deep_copy(av);
                merge_dict(copy, bv);
                if (PyDict_SetItem(a.ptr(), key, copy.ptr()) < 0) throw py::error_already_set();
            }
            continue;
        }
        if (PyDict_SetItem(a.ptr(), key, bv.ptr()) < 0) throw py::error_already_set();
        if (!bld) bld = leaf_dict_of(b);
        PyObject *cmd = PyDict_Check(bld.ptr()) ? PyDict_GetItemWithError(bld.ptr(), key) : nullptr;
        if (!cmd && PyErr_Occurred()) throw py::error_already_set();
        if (!cmd) continue;
        if (!ald) ald = leaf_dict_of(a);
        if (PyObject_SetItem(ald.ptr(), key, cmd) < 0) throw py::error_already_set();
    }
}

}  // namespace

bool owned_type(py::handle level) {
    PyTypeObject *t = Py_TYPE(level.ptr());
    return t == reinterpret_cast<PyTypeObject *>(CmdDictCls.ptr()) || t == &PyDict_Type;
}

obj merge_into_copy(py::handle current, py::handle ret) {
    check_merge(current, ret);
    if (run_made(current) && owned_type(current) && owned_type(ret)) {
        merge_in_place(current, ret);
        return pn::borrow(current);
    }
    obj copy = deep_copy(current);
    merge_dict(copy, ret);
    return copy;
}

// ---------------------------------------------------------------------------------------------
// Deep copies

namespace {

// One deep copy: copy.deepcopy's memo (what each original became), kept in C++ until a value of
// a foreign type needs copy.deepcopy itself; from then on the real memo, filled with what was
// noted so far, serves both.
class DeepCopy {
public:
    // plain: only atoms, exact dictionaries and lists are copied; NotDirect for anything else
    explicit DeepCopy(bool plain = false) : plain_(plain) {}
    obj copy(py::handle value);
    // keep_going(value, cmd) deep-copied, made in one pass over an exact dictionary
    obj recorded(py::handle value, py::handle cmd);

private:
    obj seen(py::handle value);
    void note(py::handle value, py::handle copy);
    obj memo();
    obj copy_dict(py::handle value, PyTypeObject *t);

    std::unordered_map<PyObject *, PyObject *> seen_;  // original -> copy, both held by kept_
    std::vector<obj> kept_;
    obj memo_;
    bool plain_;
};

obj DeepCopy::seen(py::handle value) {
    if (!memo_) {
        auto hit = seen_.find(value.ptr());
        return hit == seen_.end() ? obj() : pn::borrow(hit->second);
    }
    obj id = pn::steal(PyLong_FromVoidPtr(value.ptr()));
    PyObject *hit = PyDict_GetItemWithError(memo_.ptr(), id.ptr());
    if (!hit && PyErr_Occurred()) throw py::error_already_set();
    return hit ? pn::borrow(hit) : obj();
}

// The original is kept alive as long as the copy runs, as copy.deepcopy keeps it, so that its
// address cannot come back as another object's.
void DeepCopy::note(py::handle value, py::handle copy) {
    kept_.push_back(pn::borrow(value));
    kept_.push_back(pn::borrow(copy));
    if (!memo_) {
        seen_[value.ptr()] = copy.ptr();
        return;
    }
    obj id = pn::steal(PyLong_FromVoidPtr(value.ptr()));
    if (PyDict_SetItem(memo_.ptr(), id.ptr(), copy.ptr()) < 0) throw py::error_already_set();
}

obj DeepCopy::memo() {
    if (memo_) return memo_;
    py::dict memo;
    for (auto &entry : seen_) {
        obj id = pn::steal(PyLong_FromVoidPtr(entry.first));
        if (PyDict_SetItem(memo.ptr(), id.ptr(), entry.second) < 0) throw py::error_already_set();
    }
    seen_.clear();
    memo_ = memo;
    return memo_;
}

obj DeepCopy::copy(py::handle value) {
    if (is_atom(value)) return pn::borrow(value);
    pn::RecursionGuard guard(" while copying an ops branch");
    PyTypeObject *t = Py_TYPE(value.ptr());
    bool mine = t == reinterpret_cast<PyTypeObject *>(CmdDictCls.ptr()) || t == &PyDict_Type;
    if (plain_ && t != &PyDict_Type && t != &PyList_Type) throw NotDirect();
    if (!mine && t != &PyList_Type) return G["copy"].attr(PN_STR("deepcopy"))(value, memo());
    if (obj before = seen(value)) return before;
    if (mine) return copy_dict(value, t);
    py::list copy;
    note(value, copy);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
        obj item = pn::borrow(PyList_GET_ITEM(value.ptr(), i));
        obj copied = this->copy(item);
        if (PyList_Append(copy.ptr(), copied.ptr()) < 0) throw py::error_already_set();
    }
    return copy;
}

obj DeepCopy::copy_dict(py::handle value, PyTypeObject *t) {
    bool cmddict = t != &PyDict_Type;
    obj copy = cmddict ? new_cmddict() : obj(py::dict());
    if (!cmddict) BuildRun::made_by_run(copy);
    // noted before the values are copied, so that a value holding this level finds the copy
    note(value, copy);
    obj items = pn::steal(PyDict_Items(value.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        py::handle pair = PyList_GET_ITEM(items.ptr(), i);
        obj v = this->copy(PyTuple_GET_ITEM(pair.ptr(), 1));
        if (PyDict_SetItem(copy.ptr(), PyTuple_GET_ITEM(pair.ptr(), 0), v.ptr()) < 0)
            throw py::error_already_set();
    }
    if (cmddict) {
        // every instance attribute, leaf_dict included, copied the same way
        obj attrs = pn::steal(PyObject_GenericGetDict(value.ptr(), nullptr));
        obj pairs = pn::steal(PyDict_Items(attrs.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
            py::handle pair = PyList_GET_ITEM(pairs.ptr(), i);
            obj v = this->copy(PyTuple_GET_ITEM(pair.ptr(), 1));
            if (PyObject_SetAttr(copy.ptr(), PyTuple_GET_ITEM(pair.ptr(), 0), v.ptr()) < 0)
                throw py::error_already_set();
        }
    }
    return copy;
}

obj DeepCopy::recorded(py::handle value, py::handle cmd) {
    if (!PyDict_CheckExact(value.ptr())) {
        if (plain_) throw NotDirect();
        return copy(keep_going(value, cmd));
    }
    pn::RecursionGuard guard(" while copying an ops branch");
    obj records;
    obj out = new_cmddict(&records);
    if (plain_) {
        // nothing runs code of the user's here, so the source is read as it stands: both tables
        // start as a clone of its own (same keys, same order), then the values that need it change
        if (PyDict_Update(out.ptr(), value.ptr()) < 0 || PyDict_Update(records.ptr(), value.ptr()) < 0)
            throw py::error_already_set();
        PyObject *key, *v;
        Py_ssize_t at = 0;
        while (PyDict_Next(value.ptr(), &at, &key, &v)) {
            if (PyDict_Check(v)) {
                obj copied = recorded(v, cmd);
                if (PyDict_SetItem(out.ptr(), key, copied.ptr()) < 0 ||
                    PyDict_DelItem(records.ptr(), key) < 0)
                    throw py::error_already_set();
                continue;
            }
            if (!is_atom(v)) {
                obj copied = copy(v);
                if (PyDict_SetItem(out.ptr(), key, copied.ptr()) < 0) throw py::error_already_set();
            }
            if (PyDict_SetItem(records.ptr(), key, cmd.ptr()) < 0) throw py::error_already_set();
        }
        return out;
    }
    obj items = pn::steal(PyDict_Items(value.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        py::handle pair = PyList_GET_ITEM(items.ptr(), i);
        py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0), v = PyTuple_GET_ITEM(pair.ptr(), 1);
        obj copied = PyDict_Check(v.ptr()) ? recorded(v, cmd) : copy(v);
        if (PyDict_SetItem(out.ptr(), key.ptr(), copied.ptr()) < 0) throw py::error_already_set();
        if (!PyDict_Check(v.ptr()) && PyDict_SetItem(records.ptr(), key.ptr(), cmd.ptr()) < 0)
            throw py::error_already_set();
    }
    return out;
}

obj deep_copy(py::handle value) { return DeepCopy().copy(value); }

}  // namespace

obj stored_copy(py::handle value, py::handle cmd) {
    if (is_atom(value)) return pn::borrow(value);
    try {
        return PyDict_Check(value.ptr()) ? DeepCopy().recorded(value, cmd) : deep_copy(value);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
    }
    // a value that cannot be copied is stored itself, its dictionaries recorded
    return PyDict_Check(value.ptr()) ? keep_going(value, cmd) : pn::borrow(value);
}

obj plain_stored_copy(py::handle value, py::handle cmd) {
    if (is_atom(value)) return pn::borrow(value);
    if (PyDict_CheckExact(value.ptr())) return DeepCopy(true).recorded(value, cmd);
    if (PyList_CheckExact(value.ptr())) return DeepCopy(true).copy(value);
    throw NotDirect();
}

// ---------------------------------------------------------------------------------------------
// Joining in place

namespace {

bool same_value(py::handle av, py::handle bv) {
    if (av.ptr() == bv.ptr() && !PyFloat_Check(av.ptr()) && is_atom(av)) return true;
    return pn::truthy(pn::rich_compare(av, bv, Py_EQ));
}

}  // namespace

// target[key] = value on a dictionary, remembering what was there.
void InPlaceMerge::put(py::handle target, py::handle key, py::handle value) {
    PyObject *old = PyDict_GetItemWithError(target.ptr(), key.ptr());
    if (!old && PyErr_Occurred()) throw py::error_already_set();
    note(target, key, old);
    if (PyDict_SetItem(target.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void InPlaceMerge::add(py::handle target, py::handle key, py::handle value) {
    if (PyDict_SetItem(target.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    note(target, key, nullptr);
}

// Record `cmd` for `key` in the level's leaf_dict (`records`, looked up when null).
bool InPlaceMerge::remember(py::handle level, obj &records, py::handle key, py::handle cmd) {
    if (!records) {
        if (last_level_.ptr() != level.ptr()) {
            last_records_ = level.attr(PN_STR("leaf_dict"));
            last_level_ = pn::borrow(level);
        }
        records = last_records_;
    }
    if (!PyDict_CheckExact(records.ptr())) return false;
    // one lookup: the entry is nearly always new
    Py_ssize_t size = PyDict_GET_SIZE(records.ptr());
    PyObject *had = PyDict_SetDefault(records.ptr(), key.ptr(), cmd.ptr());
    if (!had) throw py::error_already_set();
    if (PyDict_GET_SIZE(records.ptr()) != size) {
        note(records, key, nullptr);
    } else if (had != cmd.ptr()) {
        obj old = pn::borrow(had);
        if (PyDict_SetItem(records.ptr(), key.ptr(), cmd.ptr()) < 0) throw py::error_already_set();
        note(records, key, old.ptr());
    }
    return true;
}

// Go down from `level` to the level under `key`, making it when missing and copying it when the
// running build did not make it; false when the key holds no dictionary this can change itself.
bool InPlaceMerge::below(obj &level, obj &records, py::handle key) {
    PyObject *got = PyDict_GetItemWithError(level.ptr(), key.ptr());
    if (!got) {
        if (PyErr_Occurred()) throw py::error_already_set();
        obj fresh = new_cmddict(&records);
        add(level, key, fresh);
        level = std::move(fresh);
        return true;
    }
    if (!owned_type(got)) return false;
    records = obj();
    if (run_made(got)) {
        level = pn::borrow(got);
        return true;
    }
    if (refuse_foreign_) return false;
    obj copy = deep_copy(got);
    put(level, key, copy);
    level = std::move(copy);
    return true;
}

// Merge the new branch `b` into `a`, as merge_dict does.
bool InPlaceMerge::merge(py::handle a, py::handle b) {
    pn::RecursionGuard guard(" while merging ops branches");
    if (!owned_type(b)) return false;
    obj b_records, a_records;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // b is a branch just built, which no one else holds: walked without a snapshot of its keys
    while (PyDict_Next(b.ptr(), &pos, &key, &value)) {
        obj k = pn::borrow(key), bv = pn::borrow(value);
        PyObject *found = PyDict_GetItemWithError(a.ptr(), key);
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) {
            if (PyDict_Check(found) && PyDict_Check(value)) {
                obj level = pn::borrow(a), records;
                if (!below(level, records, k) || !merge(level, bv)) return false;
            } else if (!same_value(py::handle(found), bv)) {
                return false;
            }
            continue;
        }
        add(a, k, bv);
        if (!b_records) b_records = b.attr(PN_STR("leaf_dict"));
        PyObject *cmd =
            PyDict_Check(b_records.ptr()) ? PyDict_GetItemWithError(b_records.ptr(), key) : nullptr;
        if (!cmd && PyErr_Occurred()) throw py::error_already_set();
        if (cmd && !remember(a, a_records, k, cmd)) return false;
    }
    return true;
}

bool InPlaceMerge::insert(py::handle root, const Keys &path, py::handle value) {
    size_t n = path.size();
    if (n == 0) return true;
    obj level = pn::borrow(root), records;
    for (size_t i = 0; i + 1 < n; ++i)
        if (!below(level, records, path[i])) return false;
    const obj &key = path[n - 1];
    // one lookup: the key is nearly always new
    Py_ssize_t size = PyDict_GET_SIZE(level.ptr());
    PyObject *got = PyDict_SetDefault(level.ptr(), key.ptr(), value.ptr());
    if (!got) throw py::error_already_set();
    if (PyDict_GET_SIZE(level.ptr()) != size) {
        note(level, key, nullptr);
        return PyDict_Check(value.ptr()) || remember(level, records, key, cmd_);
    }
    if (PyDict_Check(got) && PyDict_Check(value.ptr()))
        return below(level, records, key) && merge(level, value);
    return same_value(py::handle(got), value);
}

void InPlaceMerge::note(py::handle target, py::handle key, PyObject *old) {
    if (!logged_) return;
    changes_.push_back({pn::borrow(target), pn::borrow(key),
                        old ? pn::borrow(old) : obj()});
}

void InPlaceMerge::undo() {
    for (size_t i = changes_.size(); i-- > 0;) {
        Change &c = changes_[i];
        int failed = c.old ? PyDict_SetItem(c.target.ptr(), c.key.ptr(), c.old.ptr())
                           : PyDict_DelItem(c.target.ptr(), c.key.ptr());
        if (failed < 0) throw py::error_already_set();
    }
    changes_.clear();
}

// ---------------------------------------------------------------------------------------------

void register_branches(py::module_ m) {
    {
        pn::ClassBuilder b(m, "CmdDict",
                           py::make_tuple(py::handle(reinterpret_cast<PyObject *>(&PyDict_Type))));
        b.def("__init__", "(self, *args, **kwargs)", CmdDict_init);
        CmdDictCls.set(b.finish());
    }
    pn::def_function(
        m, "keep_going", "(output, cmd)", [](pn::Call &c) { return keep_going(c["output"], c["cmd"]); },
        "A CmdDict copy of `output` that records `cmd` for every leaf key, level by level.");
    pn::def_function(
        m, "_list_to_dict", "(path, output, cmd)",
        [](pn::Call &c) { return list_to_dict(c["path"], c["output"], c["cmd"]); },
        "One branch holding `output` at the end of every key list of `path`.");
    pn::def_function(
        m, "_merge_dict", "(a, b, path=None)",
        [](pn::Call &c) {
            merge_dict(c["a"], c["b"]);
            return pn::borrow(c["a"]);
        },
        "Merge branch `b` into branch `a` level by level; a conflicting leaf raises.");
}

}  // namespace pelorin::ops::base::maker
