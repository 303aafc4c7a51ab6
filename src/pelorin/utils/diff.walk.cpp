// The object walk: two objects compared key by key; keys only one side has, nested pairs
// descended into, values that differ reported at their path.
//
// Equal plain subtrees. Most of two compared trees is usually alike. A pair of values made only of
// builtin dictionaries, lists, tuples and scalars (with texts, small integers, floats, booleans or
// None as keys) that compares equal gives the walk nothing to report, and walking it runs no code
// of the user's: the walk steps over such a pair whole, as long as nothing else it consults could
// tell the difference, that is while there is no callable exclusion, every exclusion is a text or
// one of our compiled patterns, the holder of the pair is a builtin container, and the access
// methods and item classes are our own.
#include "diff.hpp"

#include <algorithm>
#include <cstring>
#include <deque>

namespace pelorin::utils::diff {

namespace {

// ---------------------------------------------------------------------------------------------
// Plain values.

enum Plain { SCALAR, DICT, LIST, TUPLE, OTHER };

inline Plain plain_kind(PyObject *p) {
    PyTypeObject *t = Py_TYPE(p);
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || p == Py_None)
        return SCALAR;
    if (t == &PyDict_Type) return DICT;
    if (t == &PyList_Type) return LIST;
    if (t == &PyTuple_Type) return TUPLE;
    return OTHER;
}

inline bool numeric(PyTypeObject *t) { return t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type; }

// A key whose comparisons, hash and text run no user code and cannot fail (an integer too long
// for its text to be made would fail in a path).
inline bool plain_key(PyObject *k) {
    PyTypeObject *t = Py_TYPE(k);
    if (t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyBool_Type || k == Py_None) return true;
    if (t != &PyLong_Type) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(k, &overflow);
    return overflow == 0;
}

// The same key of two dictionaries met at the same place of their entries: the same object, or two
// equal texts.
inline bool same_key(PyObject *ka, PyObject *kb) {
    if (ka == kb) return true;
    if (!PyUnicode_CheckExact(ka) || !PyUnicode_CheckExact(kb)) return false;
    Py_hash_t ha = ((PyASCIIObject *)ka)->hash, hb = ((PyASCIIObject *)kb)->hash;
    if (ha != -1 && hb != -1 && ha != hb) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(ka);
    if (n != PyUnicode_GET_LENGTH(kb) || PyUnicode_KIND(ka) != PyUnicode_KIND(kb)) return false;
    return memcmp(PyUnicode_DATA(ka), PyUnicode_DATA(kb), (size_t)n * PyUnicode_KIND(ka)) == 0;
}

bool plain_equal(PyObject *a, PyObject *b, bool lists);

// One value of each side, compared as plain_equal compares them: the same plain object is equal
// without a look inside.
inline bool plain_equal_value(PyObject *a, PyObject *b, bool lists) {
    if (a == b) {
        Plain k = plain_kind(a);
        return k != OTHER && (lists || k != LIST);
    }
    return plain_equal(a, b, lists);
}

bool plain_dicts_equal(PyObject *a, PyObject *b, bool lists) {
    if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
    // Dictionaries built alike hold their keys in the same order: their entries are paired as they
    // come, without a lookup. From the first entry that differs on, b is searched by key, once
    // every key of b is known to be plain (a lookup compares keys, and must run no code of a key's).
    Py_ssize_t pa = 0, pb = 0;
    PyObject *ka, *va, *kb, *vb;
    bool paired = true;
    while (PyDict_Next(a, &pa, &ka, &va)) {
        if (!plain_key(ka)) return false;
        PyObject *w;
        if (paired && PyDict_Next(b, &pb, &kb, &vb) && same_key(ka, kb)) {
            w = vb;
        } else {
            if (paired) {
                paired = false;
                Py_ssize_t pos = 0;
                while (PyDict_Next(b, &pos, &kb, &vb))
                    if (!plain_key(kb)) return false;
            }
            w = PyDict_GetItemWithError(b, ka);
            if (!w) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
        }
        if (!plain_equal_value(va, w, lists)) return false;
    }
    return true;
}

// True when `a` and `b` are plain and equal all the way down, as the walk would find them: it then
// reports nothing for them. With `lists` false (list_order), any list makes the answer false: such
// lists go to the list comparison, which is left to run. Runs no code of the user's, so the
// entries it reads stay valid without references of its own.
bool plain_equal(PyObject *a, PyObject *b, bool lists) {
    Plain ka = plain_kind(a), kb = plain_kind(b);
    if (ka == OTHER || kb == OTHER || ka != kb) return false;
    if (!lists && ka == LIST) return false;
    if (a == b) return true;
    if (ka == SCALAR) {
        PyTypeObject *ta = Py_TYPE(a), *tb = Py_TYPE(b);
        if (ta != tb && !(numeric(ta) && numeric(tb))) return false;
        int ne = PyObject_RichCompareBool(a, b, Py_NE);
        if (ne < 0) throw py::error_already_set();
        return ne == 0;
    }
    pn::RecursionGuard guard(" while comparing objects");
    if (ka == DICT) return plain_dicts_equal(a, b, lists);
    Py_ssize_t n = Py_SIZE(a);
    if (n != Py_SIZE(b)) return false;
    PyObject **ia = ka == LIST ? ((PyListObject *)a)->ob_item : ((PyTupleObject *)a)->ob_item;
    PyObject **ib = ka == LIST ? ((PyListObject *)b)->ob_item : ((PyTupleObject *)b)->ob_item;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!plain_equal_value(ia[i], ib[i], lists)) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The walk.

struct Walk {
    py::handle self;
    Kinds k;
    obj mode, exclude, callables, verbose, list_order, config, Pattern;
    bool all_modes = true, want_add = true, want_remove = true, want_modified = true;
    bool verbose_b = false, list_order_b = false, exclude_fast = false;
    obj Added, Removed, Unchanged, Modified, DiffListCls_;
    bool f_keys, f_attr, f_convert, f_recursive, f_path, f_recurse;
    bool shortcut_allowed = false;  // the conditions of the shortcut that hold for the whole walk

    explicit Walk(py::handle s) : self(s), k(kinds()) {
        mode = self.attr(PN_STR("mode"));
        exclude = self.attr(PN_STR("exclude"));
        callables = self.attr(PN_STR("_callables"));
        verbose = self.attr(PN_STR("verbose"));
        list_order = self.attr(PN_STR("list_order"));
        config = self.attr(PN_STR("config"));
        Pattern = pattern_type();
        all_modes = !pn::truthy(mode);
        if (!all_modes) {
            want_add = pn::contains(mode, PN_STR("add"));
            want_remove = pn::contains(mode, PN_STR("remove"));
            want_modified = pn::contains(mode, PN_STR("modified"));
        }
        verbose_b = pn::truthy(verbose);
        list_order_b = pn::truthy(list_order);
        exclude_fast = Py_TYPE(exclude.ptr()) == (PyTypeObject *)ExcludeListCls.ptr();
        if (exclude_fast) note_patterns();
        Added = G["AddedItem"];
        Removed = G["RemovedItem"];
        Unchanged = G["UnchangedItem"];
        Modified = G["ModifiedItem"];
        DiffListCls_ = G["DiffList"];
        f_keys = pn::is_own_method(self.ptr(), PN_STR("_get_keys").ptr(), GetKeysMethod.ptr());
        f_attr = pn::is_own_method(self.ptr(), PN_STR("_get_attr").ptr(), GetAttrMethod.ptr());
        f_convert = pn::is_own_method(self.ptr(), PN_STR("_convert").ptr(), ConvertMethod.ptr());
        f_recursive = pn::is_own_method(self.ptr(), PN_STR("_is_recursive").ptr(), IsRecursiveMethod.ptr());
        f_path = pn::is_own_method(self.ptr(), PN_STR("_get_path").ptr(), GetPathMethod.ptr());
        f_recurse = pn::is_own_method(self.ptr(), PN_STR("_findDiff_obj").ptr(), FindDiffObjMethod.ptr());
        shortcut_allowed = exclude_fast && f_keys && f_attr && f_convert && f_recursive && f_path &&
                           f_recurse && ours(Modified, ModifiedItemCls) &&
                           Pattern.ptr() == PatternCls.ptr() && PyList_CheckExact(callables.ptr());
    }

    obj keys(py::handle o) { return f_keys ? get_keys(k, o) : self.attr(PN_STR("_get_keys"))(o); }
    obj attr(py::handle o, py::handle n) {
        return f_attr ? get_attr(k, o, n) : self.attr(PN_STR("_get_attr"))(o, n);
    }
    obj conv(py::handle o, py::handle v) {
        return f_convert ? convert(o, v) : self.attr(PN_STR("_convert"))(o, v);
    }
    bool recursive(py::handle a, py::handle b) {
        return f_recursive ? is_recursive(k, a, b) : pn::truthy(self.attr(PN_STR("_is_recursive"))(a, b));
    }
    obj path_of(py::handle o, py::handle p, py::handle key) {
        return f_path ? get_path(k, o, p, key) : self.attr(PN_STR("_get_path"))(o, p, key);
    }

    // The conditions of the shortcut that user code met on the way could have changed: no callable
    // exclusion, and exclusions that are texts or our compiled patterns.
    bool shortcut_now() {
        if (!shortcut_allowed || PyList_GET_SIZE(callables.ptr()) != 0) return false;
        PyTypeObject *pattern = (PyTypeObject *)PatternCls.ptr();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(exclude.ptr()); ++i) {
            PyTypeObject *t = Py_TYPE(PyList_GET_ITEM(exclude.ptr(), i));
            if (t != &PyUnicode_Type && t != pattern) return false;
        }
        return true;
    }

    // Whether the exclusion list holds compiled patterns, noted again whenever its length changes.
    Py_ssize_t exclude_len = -1;
    bool exclude_patterns = true;
    void note_patterns() {
        exclude_patterns = false;
        // an element's class test may run code that changes the list
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(exclude.ptr()); ++i) {
            obj el = borrow(PyList_GET_ITEM(exclude.ptr(), i));
            if (isinst(el, Pattern)) exclude_patterns = true;
        }
        exclude_len = PyList_GET_SIZE(exclude.ptr());
    }

    obj path_kwname;  // ("_path",): the keyword names of a call of a callable exclusion
    bool excluded(py::handle key, py::handle path) {
        if (exclude_fast && PyList_GET_SIZE(exclude.ptr()) != exclude_len) note_patterns();
        if (exclude_fast ? exclude_contains(exclude, key, Pattern, exclude_patterns)
                         : pn::contains(exclude, key))
            return true;
        Py_ssize_t n = PyList_Check(callables.ptr()) ? PyList_GET_SIZE(callables.ptr()) : -1;
        if (n == 0) return false;
        if (!path_kwname) path_kwname = pn::steal(PyTuple_Pack(1, PN_STR("_path").ptr()));
        obj seq = pn::steal(PySequence_List(callables.ptr()));  // the callables as they are now
        n = PyList_GET_SIZE(seq.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle c = PyList_GET_ITEM(seq.ptr(), i);
            PyObject *args[] = {key.ptr(), path.ptr()};
            obj r = pn::steal(PyObject_Vectorcall(c.ptr(), args, 1, path_kwname.ptr()));
            if (pn::truthy(r)) return true;
        }
        return false;
    }

    // One key of a level, with its values when they were read while the keys were split.
    struct Entry {
        obj key, v1, v2;
    };
    // Key lists of each depth, kept between levels to save allocations.
    struct Buffers {
        std::vector<Entry> added, removed, common;
    };
    std::deque<Buffers> pool;  // a deque: growing it keeps references to earlier depths valid
    size_t depth = 0;

    static bool all_exact_str(const std::vector<Entry> &v) {
        for (auto &e : v)
            if (!PyUnicode_CheckExact(e.key.ptr())) return false;
        return true;
    }

    // Ascending key order; keys that cannot be ordered keep their order (which is not defined).
    static void sort_entries(std::vector<Entry> &v) {
        if (v.size() < 2) return;
        if (all_exact_str(v)) {
            std::sort(v.begin(), v.end(), [](const Entry &a, const Entry &b) {
                PyObject *x = a.key.ptr(), *y = b.key.ptr();
                if (PyUnicode_IS_COMPACT_ASCII(x) && PyUnicode_IS_COMPACT_ASCII(y)) {
                    Py_ssize_t lx = PyUnicode_GET_LENGTH(x), ly = PyUnicode_GET_LENGTH(y);
                    int r =
                        memcmp(PyUnicode_1BYTE_DATA(x), PyUnicode_1BYTE_DATA(y), (size_t)std::min(lx, ly));
                    return r < 0 || (r == 0 && lx < ly);
                }
                return PyUnicode_Compare(x, y) < 0;
            });
            return;
        }
        obj lst = pn::steal(PyList_New((Py_ssize_t)v.size()));
        for (size_t i = 0; i < v.size(); ++i) {
            Py_INCREF(v[i].key.ptr());
            PyList_SET_ITEM(lst.ptr(), (Py_ssize_t)i, v[i].key.ptr());
        }
        if (PyList_Sort(lst.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            return;
        }
        // reorder by the sorted keys (keys are distinct objects of one set)
        std::vector<Entry> out;
        out.reserve(v.size());
        std::vector<bool> used(v.size(), false);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lst.ptr()); ++i) {
            PyObject *key = PyList_GET_ITEM(lst.ptr(), i);
            for (size_t j = 0; j < v.size(); ++j)
                if (!used[j] && v[j].key.ptr() == key) {
                    used[j] = true;
                    out.push_back(std::move(v[j]));
                    break;
                }
        }
        v.swap(out);
    }

    static void from_iterable(py::handle it, std::vector<Entry> &v) {
        for (py::handle key : it) v.push_back(Entry{borrow(key), obj(), obj()});
    }

    obj new_list() {
        if (ours(DiffListCls_, DiffListCls))
            return pn::steal(
                PyType_GenericNew((PyTypeObject *)DiffListCls_.ptr(), EmptyTuple.ptr(), nullptr));
        return pn::steal(PyObject_CallNoArgs(DiffListCls_.ptr()));
    }

    // Added, removed and common keys of two builtin dictionaries, with their values.
    static void split_dicts(PyObject *d1, PyObject *d2, std::vector<Entry> &added,
                            std::vector<Entry> &removed, std::vector<Entry> &common) {
        Py_ssize_t pos = 0;
        PyObject *key, *val;
        common.reserve((size_t)PyDict_GET_SIZE(d1));
        while (PyDict_Next(d1, &pos, &key, &val)) {
            obj k = borrow(key), v = borrow(val);  // held across the key's own __eq__
            PyObject *other = PyDict_GetItemWithError(d2, key);
            if (other)
                common.push_back(Entry{std::move(k), std::move(v), borrow(other)});
            else if (PyErr_Occurred())
                throw py::error_already_set();
            else
                added.push_back(Entry{std::move(k), std::move(v), obj()});
        }
        if ((Py_ssize_t)common.size() == PyDict_GET_SIZE(d2)) return;  // every key of d2 is common
        pos = 0;
        while (PyDict_Next(d2, &pos, &key, &val)) {
            obj k = borrow(key), v = borrow(val);
            int r = PyDict_Contains(d1, key);
            if (r < 0) throw py::error_already_set();
            if (!r) removed.push_back(Entry{std::move(k), obj(), std::move(v)});
        }
    }

    // The same for two builtin lists or two builtin tuples: positions, already in order.
    static void split_sequences(PyObject *s1, PyObject *s2, std::vector<Entry> &added,
                                std::vector<Entry> &removed, std::vector<Entry> &common) {
        Py_ssize_t n1 = Py_SIZE(s1), n2 = Py_SIZE(s2), n = std::min(n1, n2);
        auto at = [](PyObject *s, Py_ssize_t i) {
            return borrow(PyList_Check(s) ? PyList_GET_ITEM(s, i) : PyTuple_GET_ITEM(s, i));
        };
        common.reserve((size_t)n);
        for (Py_ssize_t i = 0; i < n; ++i)
            common.push_back(Entry{pn::steal(PyLong_FromSsize_t(i)), at(s1, i), at(s2, i)});
        for (Py_ssize_t i = n; i < n1; ++i)
            added.push_back(Entry{pn::steal(PyLong_FromSsize_t(i)), at(s1, i), obj()});
        for (Py_ssize_t i = n; i < n2; ++i)
            removed.push_back(Entry{pn::steal(PyLong_FromSsize_t(i)), obj(), at(s2, i)});
    }

    static void append(obj &list, py::handle item, Walk *w) {
        if (!list) list = w->new_list();
        if (PyList_Check(list.ptr())) {
            if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
        } else {  // whatever an overridden list comparison gave back
            list.attr(PN_STR("append"))(item);
        }
    }

    static bool is_empty(py::handle list) {
        if (PyList_Check(list.ptr())) return PyList_GET_SIZE(list.ptr()) == 0;
        Py_ssize_t n = PyObject_Length(list.ptr());
        if (n < 0) throw py::error_already_set();
        return n == 0;
    }

    obj item_name(py::handle holder, py::handle name) {
        return is_list_or_tuple(holder) ? index_text(name) : borrow(name);
    }

    // Steps over a common key whose pair gives nothing (see the top of this file). Returns true
    // when the key is done; `flag` is the level's iterable flag, raised as the walk would raise it.
    bool step_over(const Entry &e, py::handle path, bool &flag) {
        // a path of another kind than text (given to _findDiff_obj by hand) is consulted by the walk
        if (!e.v1 || !e.v2 || !PyUnicode_CheckExact(path.ptr())) return false;
        PyObject *v1 = e.v1.ptr(), *v2 = e.v2.ptr();
        Plain kind = plain_kind(v1);
        if (kind == OTHER || kind != plain_kind(v2)) return false;
        if (kind == SCALAR && verbose_b) return false;  // an equal value may be listed as unchanged
        if (!shortcut_now() || !plain_equal(v1, v2, !list_order_b)) return false;
        bool raises_flag = (kind == LIST || kind == TUPLE) && !(kind == LIST && list_order_b);
        if (raises_flag && !flag) {
            // an excluded key leaves the flag as it is
            if (excluded(e.key, path)) return true;
            flag = true;
        }
        return true;
    }

    // One level of the walk. With `lazy`, a level that finds nothing returns a null object
    // instead of an empty list (used for nested levels, whose empty result is dropped anyway).
    obj level(py::handle obj1, py::handle obj2, py::handle path, bool iterable_parent, bool lazy = false) {
        pn::RecursionGuard guard(" while comparing objects");
        obj items;
        if (obj1.ptr() == obj2.ptr()) return lazy ? obj() : new_list();
        if (pool.size() <= depth) pool.resize(depth + 1);
        struct Slot {
            Walk *w;
            Slot(Walk *w_) : w(w_) { ++w->depth; }
            ~Slot() {
                --w->depth;
                auto &b = w->pool[w->depth];
                b.added.clear();
                b.removed.clear();
                b.common.clear();
            }
        } slot(this);
        std::vector<Entry> &added = pool[depth - 1].added, &removed = pool[depth - 1].removed,
                           &common = pool[depth - 1].common;
        PyObject *p1 = obj1.ptr(), *p2 = obj2.ptr();
        bool plain_holder = false;
        if (f_keys && f_attr && Py_TYPE(p1) == Py_TYPE(p2) &&
            (PyList_CheckExact(p1) || PyTuple_CheckExact(p1))) {
            split_sequences(p1, p2, added, removed, common);  // positions come in order
            plain_holder = true;
        } else {
            if (f_keys && f_attr && PyDict_CheckExact(p1) && PyDict_CheckExact(p2)) {
                split_dicts(p1, p2, added, removed, common);
                plain_holder = true;
            } else {
                obj k1 = keys(obj1), k2 = keys(obj2);
                obj s1 = pn::steal(PySet_New(k1.ptr())), s2 = pn::steal(PySet_New(k2.ptr()));
                from_iterable(obj(pn::steal(PyNumber_Subtract(s1.ptr(), s2.ptr()))), added);
                from_iterable(obj(pn::steal(PyNumber_Subtract(s2.ptr(), s1.ptr()))), removed);
                from_iterable(obj(pn::steal(PyNumber_And(s1.ptr(), s2.ptr()))), common);
            }
            sort_entries(added);
            sort_entries(removed);
            sort_entries(common);
        }

        // keys that only one side has; the value is read under the key itself
        auto one_side = [&](std::vector<Entry> &keys_, py::handle holder, py::handle cls, const pn::Holder &h,
                            bool want, bool first_side) {
            if (!want) return;
            for (auto &e : keys_) {
                if (excluded(e.key, path)) continue;
                obj name = conv(holder, e.key);
                obj text = item_name(holder, name);
                obj value =
                    first_side ? (e.v1 ? e.v1 : attr(holder, e.key)) : (e.v2 ? e.v2 : attr(holder, e.key));
                append(items, make_item(cls, h, text, path, value, exclude, config), this);
            }
        };
        one_side(added, obj1, Added, AddedItemCls, all_modes || want_add, true);
        one_side(removed, obj2, Removed, RemovedItemCls, all_modes || want_remove, false);

        bool flag = iterable_parent;
        bool is_different = false;
        bool holder_seq = is_list_or_tuple(obj1);
        for (auto &e : common) {
            if (plain_holder && step_over(e, path, flag)) continue;
            py::handle key = e.key;
            if (excluded(key, path)) continue;
            obj v1 = e.v1 ? e.v1 : attr(obj1, key);
            obj v2 = e.v2 ? e.v2 : attr(obj2, key);
            if (recursive(v1, v2)) {
                obj name = conv(obj1, key);
                obj temp_path = path_of(obj1, path, name);
                if (list_order_b && is_list(v1) && is_list(v2)) {
                    if (!items) items = new_list();
                    items =
                        self.attr(PN_STR("_diff_of_lists_with_list_indices_move"))(v1, v2, items, temp_path);
                    continue;
                }
                flag = flag || is_list_or_tuple(v1);
                obj ret;
                bool empty;
                if (f_recurse) {
                    ret = level(v1, v2, temp_path, flag, /*lazy=*/true);
                    empty = !ret;
                    if (empty && !ours(Modified, ModifiedItemCls)) ret = new_list();
                } else {
                    ret = self.attr(PN_STR("_findDiff_obj"))(py::arg("obj1") = v1, py::arg("obj2") = v2,
                                                             py::arg("path") = temp_path,
                                                             py::arg("iterable_parent") = py::bool_(flag));
                    empty = is_empty(ret);
                }
                if (empty && ours(Modified, ModifiedItemCls)) continue;  // nothing differs below
                obj keep = verbose_b ? obj(py::bool_(flag)) : verbose;
                obj grp = make_group(Modified, ret, exclude, config, keep);
                if (!empty || !path_empty(grp.attr(PN_STR("path")))) append(items, grp, this);
                continue;
            }
            int ne = PyObject_RichCompareBool(v1.ptr(), v2.ptr(), Py_NE);
            if (ne < 0) throw py::error_already_set();
            if (ne) {
                if (!(all_modes || want_modified)) continue;
                obj t1, t2;
                if (holder_seq) {
                    t1 = t2 = index_text(key);
                } else {
                    t1 = conv(obj1, key);
                    t2 = conv(obj2, key);
                }
                obj add = make_item(Added, AddedItemCls, t1, path, v1, obj(), config);
                obj rem = make_item(Removed, RemovedItemCls, t2, path, v2, exclude, config);
                obj pair = pn::steal(PyList_New(2));
                PyList_SET_ITEM(pair.ptr(), 0, rem.release().ptr());
                PyList_SET_ITEM(pair.ptr(), 1, add.release().ptr());
                append(items, make_group(Modified, pair, exclude, config, obj()), this);
                is_different = true;
            } else if (verbose_b && flag) {
                obj t = holder_seq ? index_text(key) : conv(obj1, key);
                append(items, make_item(Unchanged, UnchangedItemCls, t, path, v1, obj(), config), this);
            }
        }
        if (!items) return lazy ? obj() : new_list();
        // the list comparison hands back the level's list even when it added nothing to it
        if (lazy && is_empty(items)) return obj();
        if (verbose_b && !is_different) {
            obj out;
            obj seq = pn::steal(PySequence_List(items.ptr()));
            Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                py::handle it = PyList_GET_ITEM(seq.ptr(), i);
                if (!isinst(it, Unchanged)) append(out, it, this);
            }
            if (!out) return lazy ? obj() : new_list();
            return out;
        }
        return items;
    }
};

}  // namespace

obj find_diff_obj(py::handle self, py::handle obj1, py::handle obj2, py::handle path, bool iterable_parent) {
    Walk w(self);
    pn::GCPause pause;
    return w.level(obj1, obj2, path, iterable_parent);
}

}  // namespace pelorin::utils::diff
