// pelorin.ops.base.deltamap: the difference of two nested dictionaries of learned state, as add,
// remove and change items that print like a line diff ("+" newer, "-" older).
//
// The walk holds the compared values by reference and copies nothing. Plain dictionaries are
// walked with the dict C API; a top-level mapping of another type goes through its keys() and
// lookup by key. While the class's own _findDiff is in force the recursion stays in C++; a
// subclass that overrides _findDiff is called through the object, as Python code would be.
#include <pelorin/native/prelude.hpp>

#include <cstddef>
#include <string>

namespace {

pn::Holder DiffListCls, AddItemCls, RemoveItemCls, DiffItemCls, FindDiffFn;

bool is_empty_text(py::handle o) {
    return PyUnicode_CheckExact(o.ptr()) && PyUnicode_GET_LENGTH(o.ptr()) == 0;
}

// "{path}['{item}']", each part in its text form.
obj sub_path(py::handle path, py::handle item) { return pn::concat_str({path, "['", item, "']"}); }

// ---------------------------------------------------------------------------------------------
// DiffList

obj DiffList_str(pn::Call &c) {
    py::handle self = c.self();
    py::list parts;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self.ptr()); ++i) {
        obj item = pn::borrow(PyList_GET_ITEM(self.ptr(), i));
        parts.append(pn::steal(PyObject_Str(item.ptr())));
    }
    return pn::steal(PyUnicode_Join(py::str("\n").ptr(), parts.ptr()));
}

void register_difflist(py::module_ m) {
    pn::ClassBuilder b(m, "DiffList", py::make_tuple(py::handle(reinterpret_cast<PyObject *>(&PyList_Type))));
    b.doc("A list of difference items whose text form is one item per line.");
    b.def_of(py::handle(reinterpret_cast<PyObject *>(&PyList_Type)), "__str__", "(self)",
             pn::guarded(" while getting the str of a DiffList", DiffList_str));
    DiffListCls.set(b.finish());
}

// ---------------------------------------------------------------------------------------------
// Items

// An item's value may hold the item itself (or a list of items holding it): str() re-enters.
constexpr const char *STR_WHERE = " while getting the str of a difference item";

obj Item_init(pn::Call &c) {
    py::handle self = c.self();
    self.attr(PN_STR("item")) = c["item"];
    self.attr(PN_STR("_path")) = c["path"];
    self.attr(PN_STR("value")) = c["value"];
    return py::none();
}

obj path_of(py::handle self) { return self.attr(PN_STR("path")); }

// Ordered by path; equality is identity, so the derived orderings follow total_ordering's rules.
obj Item_lt(pn::Call &c) { return pn::rich_compare(path_of(c.self()), path_of(c["other"]), Py_LT); }
bool item_lt(py::handle a, py::handle b) { return pn::truthy(a.attr(PN_STR("__lt__"))(b)); }
obj Item_gt(pn::Call &c) { return py::bool_(!item_lt(c.self(), c["other"]) && !c.self().is(c["other"])); }
obj Item_le(pn::Call &c) { return py::bool_(item_lt(c.self(), c["other"]) || c.self().is(c["other"])); }
obj Item_ge(pn::Call &c) { return py::bool_(!item_lt(c.self(), c["other"])); }

// An add or remove item: the key itself at the top level, "{path}['{item}']" below it.
obj side_init(pn::Call &c, py::handle base) {
    py::handle self = c.self();
    pn::super(base, self).attr("__init__")(c["value"], c["path"], c["item"]);
    py::handle path = c["path"];
    if (path.is_none() || is_empty_text(path))
        self.attr(PN_STR("path")) = c["item"];
    else
        self.attr(PN_STR("path")) = sub_path(path, c["item"]);
    return py::none();
}

obj side_str(py::handle self, const char *sign) {
    return pn::concat_str({sign, path_of(self), ": ", self.attr(PN_STR("value"))});
}

obj DiffItem_init(pn::Call &c) {
    py::handle self = c.self();
    pn::super(DiffItemCls.get(), self).attr("__init__")(c["value"], c["path"], c["item"]);
    self.attr(PN_STR("new_value")) = self.attr(PN_STR("value"));
    self.attr(PN_STR("old_value")) = c["old_value"];
    if (PyObject_DelAttr(self.ptr(), PN_STR("value").ptr()) < 0) throw py::error_already_set();
    self.attr(PN_STR("path")) = c["path"];
    return py::none();
}

obj DiffItem_str(pn::Call &c) {
    py::handle self = c.self();
    obj path = path_of(self);
    return pn::concat_str({" +", path, ": ", self.attr(PN_STR("new_value")), "\n -", path, ": ",
                           self.attr(PN_STR("old_value"))});
}

void register_items(py::module_ m) {
    obj base;
    {
        pn::ClassBuilder b(m, "DictDiffItem");
        b.doc("One difference between two dictionaries, ordered by its path.");
        b.def("__init__", "(self, value, path, item=None)", Item_init);
        b.def("__lt__", "(self, other)", Item_lt);
        b.def("__gt__", "(self, other)", Item_gt);
        b.def("__le__", "(self, other)", Item_le);
        b.def("__ge__", "(self, other)", Item_ge);
        base = b.finish();
    }
    {
        pn::ClassBuilder b(m, "DictDiffAddItem", py::make_tuple(base));
        b.doc("A key that only the newer dictionary has.");
        b.def("__init__", "(self, value, path, item=None)",
              [](pn::Call &c) { return side_init(c, AddItemCls.get()); });
        b.def("__str__", "(self)",
              pn::guarded(STR_WHERE, [](pn::Call &c) { return side_str(c.self(), " +"); }));
        AddItemCls.set(b.finish());
    }
    {
        pn::ClassBuilder b(m, "DictDiffRemoveItem", py::make_tuple(base));
        b.doc("A key that only the older dictionary has.");
        b.def("__init__", "(self, value, path, item=None)",
              [](pn::Call &c) { return side_init(c, RemoveItemCls.get()); });
        b.def("__str__", "(self)",
              pn::guarded(STR_WHERE, [](pn::Call &c) { return side_str(c.self(), " -"); }));
        RemoveItemCls.set(b.finish());
    }
    {
        pn::ClassBuilder b(m, "DictDiffDiffItem", py::make_tuple(base));
        b.doc("A key of both dictionaries whose values differ.");
        b.def("__init__", "(self, old_value, value, path, item=None)", DiffItem_init);
        b.def("__str__", "(self)", pn::guarded(STR_WHERE, DiffItem_str));
        DiffItemCls.set(b.finish());
    }
}

// ---------------------------------------------------------------------------------------------
// The walk

// The keys of a compared mapping, in its own order, and a container to test membership in.
struct Keys {
    obj list;  // a list of the keys
    obj set;   // the dict itself, or a set of the keys
};

Keys keys_of(py::handle d) {
    Keys k;
    if (PyDict_CheckExact(d.ptr())) {
        k.list = pn::steal(PyDict_Keys(d.ptr()));
        k.set = pn::borrow(d);
    } else {
        k.list = pn::steal(PySequence_List(d.attr(PN_STR("keys"))().ptr()));
        k.set = pn::steal(PySet_New(k.list.ptr()));
    }
    return k;
}

bool has(const Keys &k, py::handle key) {
    int r = PySequence_Contains(k.set.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r;
}

obj lookup(py::handle d, py::handle key) {
    if (PyDict_CheckExact(d.ptr())) {
        PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (v) return pn::borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return pn::steal(PyObject_GetItem(d.ptr(), key.ptr()));
}

obj make_item(py::handle cls, py::dict kw) { return pn::call(cls, py::tuple(), kw); }

void find_diff(py::handle self, py::handle d1, py::handle d2, py::handle path, py::list &out, bool native);

obj findDiff_call(py::handle self, py::handle d1, py::handle d2, py::handle path) {
    py::dict kw;
    kw["d1"] = d1;
    kw["d2"] = d2;
    kw["path"] = path;
    return pn::call(self.attr(PN_STR("_findDiff")), py::tuple(), kw);
}

// `d1` is the newer dictionary, `d2` the older: its add items, then its remove items, then per
// common key the nested items or one change item.
void find_diff(py::handle self, py::handle d1, py::handle d2, py::handle path, py::list &out, bool native) {
    pn::RecursionGuard guard(" in DeltaMap._findDiff");
    Keys k1 = keys_of(d1), k2 = keys_of(d2);
    py::list common;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(k1.list.ptr()); ++i) {
        obj key = pn::borrow(PyList_GET_ITEM(k1.list.ptr(), i));
        if (has(k2, key)) {
            common.append(key);
            continue;
        }
        py::dict kw;
        kw["item"] = key;
        kw["path"] = path;
        kw["value"] = lookup(d1, key);
        out.append(make_item(AddItemCls.get(), kw));
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(k2.list.ptr()); ++i) {
        obj key = pn::borrow(PyList_GET_ITEM(k2.list.ptr(), i));
        if (has(k1, key)) continue;
        py::dict kw;
        kw["item"] = key;
        kw["path"] = path;
        kw["value"] = lookup(d2, key);
        out.append(make_item(RemoveItemCls.get(), kw));
    }
    // The paths of the items agree with those of add and remove items: no path (None or the empty
    // text) is the top level.
    bool top = path.is_none() || is_empty_text(path) || pn::equal(path, PN_STR(""));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(common.ptr()); ++i) {
        obj key = pn::borrow(PyList_GET_ITEM(common.ptr(), i));
        obj v1 = lookup(d1, key), v2 = lookup(d2, key);
        bool both_dicts = PyDict_CheckExact(v1.ptr()) && PyDict_CheckExact(v2.ptr());
        if (!both_dicts) {
            obj ne = pn::steal(PyObject_RichCompare(v1.ptr(), v2.ptr(), Py_NE));
            if (!pn::truthy(ne)) continue;
        }
        // A key below the top level is written into the path in its text form, whatever its type,
        // the same way the add and remove items write theirs.
        obj ppath = top ? key : sub_path(path, key);
        if (both_dicts) {
            if (native) {
                find_diff(self, v1, v2, ppath, out, true);
            } else {
                obj sub = findDiff_call(self, v1, v2, ppath);
                for (py::handle item : sub) out.append(item);
            }
            continue;
        }
        py::dict kw;
        kw["value"] = v1;
        kw["old_value"] = v2;
        kw["path"] = ppath;
        out.append(make_item(DiffItemCls.get(), kw));
    }
}

// True while type(self)._findDiff is this module's own function.
bool native_walk(py::handle self) {
    obj found = pn::getattr_opt(py::type::handle_of(self), PN_STR("_findDiff"));
    return found.ptr() == FindDiffFn.ptr();
}

obj DeltaMap_init(pn::Call &c) {
    c.self().attr(PN_STR("d1")) = c["d1"];
    c.self().attr(PN_STR("d2")) = c["d2"];
    return py::none();
}

obj DeltaMap_findDiff(pn::Call &c) {
    py::handle self = c.self();
    // the starting path is concatenated into every sub-path: a text, or the interpreter's own
    // TypeError for `path + "['"` before anything is compared (diffs stays as it was)
    py::handle path = c["path"];
    if (!PyUnicode_Check(path.ptr())) pn::steal(PyNumber_Add(path.ptr(), PN_STR("['").ptr()));
    obj d1 = self.attr(PN_STR("d1")), d2 = self.attr(PN_STR("d2"));
    obj diffs = findDiff_call(self, d2, d1, path);
    self.attr(PN_STR("diffs")) = diffs;
    return py::none();
}

obj DeltaMap__findDiff(pn::Call &c) {
    py::handle self = c.self();
    py::list items;
    find_diff(self, c["d1"], c["d2"], c["path"], items, native_walk(self));
    return DiffListCls.obj()(items);
}

// The items of one kind, sorted by path (a stable sort), in a new DiffList.
obj select_sorted(py::handle self, py::handle kind) {
    obj diffs = self.attr(PN_STR("diffs"));
    py::list picked;
    for (py::handle item : diffs)
        if (pn::is_instance(item, kind)) picked.append(item);
    if (PyList_Sort(picked.ptr()) < 0) throw py::error_already_set();
    return G["DiffList"](picked);
}

void register_deltamap(py::module_ m) {
    pn::ClassBuilder b(m, "DeltaMap");
    b.doc("Take two dictionary, and create a diff\n\nOutput is very similar to Linux diff");
    b.def("__init__", "(self, d1, d2)", DeltaMap_init, "Accepts two dictionary");
    b.def("findDiff", "(self, path='', **kwargs)", DeltaMap_findDiff, "Figure out the difference");
    b.def("added", "(self)", [](pn::Call &c) { return select_sorted(c.self(), AddItemCls.get()); });
    b.def("removed", "(self)", [](pn::Call &c) { return select_sorted(c.self(), RemoveItemCls.get()); });
    b.def("modified", "(self)", [](pn::Call &c) { return select_sorted(c.self(), DiffItemCls.get()); });
    b.def("__str__", "(self)", pn::guarded(" while getting the str of a DeltaMap", [](pn::Call &c) {
              return pn::steal(PyObject_Str(c.self().attr("diffs").ptr()));
          }));
    b.def("_findDiff", "(self, d1, d2, path='')", DeltaMap__findDiff);
    FindDiffFn.set(b.ns()["_findDiff"]);
    b.finish();
}

}  // namespace

PN_MODULE(deltamap, m) {
    G.bind(m);
    register_difflist(m);
    register_items(m);
    register_deltamap(m);
}
