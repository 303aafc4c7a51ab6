// Difference items (added, removed, unchanged), groups of them (ModifiedItem) and the list that
// holds a comparison's result (DiffList): construction and their two text forms.
#include "diff.hpp"

#include <algorithm>

namespace pelorin::utils::diff {

// ---------------------------------------------------------------------------------------------
// Construction.

namespace {

// Only tp_new runs, not `__init__`, so the caller must set each attribute that the text methods
// read later.
obj new_instance(py::handle cls) {
    PyTypeObject *t = (PyTypeObject *)cls.ptr();
    return pn::steal(t->tp_new(t, EmptyTuple.ptr(), nullptr));
}

// A null handle, None or any false value gives each object a new empty list, so no default is
// shared between items. A true value is stored as the same object the caller holds.
void set_exclude(py::handle self, py::handle exclude) {
    if (exclude && exclude.ptr() != Py_None && pn::truthy(exclude))
        set(self, PN_STR("exclude"), exclude);
    else
        set(self, PN_STR("exclude"), pn::steal(PyList_New(0)));
}

// Both make_item and the Python constructor end here, which keeps the two ways of building an item
// alike. The sign is not set here: the signed classes set it beforehand, and the signed text reads
// it.
void base_item_init(py::handle self, py::handle value, py::handle path, py::handle item, py::handle config,
                    py::handle exclude) {
    set(self, PN_STR("value"), value);
    set(self, PN_STR("path"), path);
    set(self, PN_STR("item"), item);
    set(self, PN_STR("config"), config);
    set_exclude(self, exclude);
}

// The address of the holder is compared, not the class inside it, so callers must pass the global
// holder itself and not a copy.
py::handle sign_of(const pn::Holder &h) {
    if (&h == &AddedItemCls) return PN_STR("+");
    if (&h == &RemovedItemCls) return PN_STR("-");
    return PN_STR(" ");
}

}  // namespace

// For our own class the attributes are set directly, which saves a Python call per item. A
// replacement is called with keywords, and a null `exclude` is left out so that its own default
// applies.
obj make_item(py::handle cls, const pn::Holder &h, py::handle item, py::handle path, py::handle value,
              py::handle exclude, py::handle config) {
    if (ours(cls, h)) {
        obj o = new_instance(cls);
        set(o, PN_STR("sign"), sign_of(h));
        base_item_init(o, value, path, item, config, exclude);
        return o;
    }
    py::dict kw;
    kw["item"] = item;
    kw["path"] = path;
    kw["value"] = value;
    if (exclude) kw["exclude"] = exclude;
    kw["config"] = config;
    return cls(**kw);
}

namespace {

// The shared path of a group: the lines that every member's path begins with.
obj common_path(py::handle items) {
    // the members as they are now: reading a member's path may run code that changes `items`
    obj members = pn::steal(PySequence_Tuple(items.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(members.ptr());
    // A group without members gets the empty path, which the renderers treat as having no path
    // lines.
    if (n == 0) return borrow(PN_STR(""));
    std::vector<obj> objs;
    objs.reserve((size_t)n);
    bool all_same = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle m = PyTuple_GET_ITEM(members.ptr(), i);
        objs.push_back(m.attr(PN_STR("path")));
        // Identity is tried before equality because members often share one path object. After the
        // first mismatch no more comparisons are made, but the loop still has to collect the
        // remaining paths.
        if (i && all_same && objs[(size_t)i].ptr() != objs[0].ptr() && !pn::equal(objs[(size_t)i], objs[0]))
            all_same = false;
    }
    // The first path is returned untouched, so a path that is no text keeps its type in this case.
    if (all_same) return objs[0];
    // The views in `prefix` point into these strings, so the vector must stay alive and unchanged
    // until the result is joined.
    std::vector<std::string> paths;
    paths.reserve((size_t)n);
    for (auto &p : objs) paths.push_back(to_str(p));
    std::vector<std::string_view> prefix = split_lines(paths[0]);
    for (size_t i = 1; i < paths.size() && !prefix.empty(); ++i) {
        std::vector<std::string_view> lines = split_lines(paths[i]);
        // Whole lines are compared: "a\nb\nc" and "a\nb\nd" keep "a\nb", whereas "ab" and "ac"
        // share nothing. The prefix can only shrink, and the outer loop stops once it is empty.
        size_t k = 0;
        while (k < prefix.size() && k < lines.size() && prefix[k] == lines[k]) ++k;
        prefix.resize(k);
    }
    std::string out;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (i) out += '\n';
        out.append(prefix[i]);
    }
    return from_utf8(out);
}

// The list is stored as given, but the common path is worked out once, here; members added later
// do not change it. The empty `item` serves as the sort key when this group is itself a member of
// another, placing it before named members.
void modified_init(py::handle self, py::handle items, py::handle exclude, py::handle config,
                   py::handle keep_order) {
    set(self, PN_STR("items"), items);
    set(self, PN_STR("config"), config);
    set(self, PN_STR("keep_order"), keep_order ? keep_order : py::handle(Py_False));
    set(self, PN_STR("path"), common_path(items));
    set(self, PN_STR("item"), PN_STR(""));
    set_exclude(self, exclude);
}

}  // namespace

// As with make_item, a replaced class is called through Python. Only `keep_order` is left out when
// null; `exclude` and `config` are passed on in either case, so those handles must not be null for
// a replacement.
obj make_group(py::handle cls, py::handle items, py::handle exclude, py::handle config,
               py::handle keep_order) {
    if (ours(cls, ModifiedItemCls)) {
        obj o = new_instance(cls);
        modified_init(o, items, exclude, config, keep_order);
        return o;
    }
    py::dict kw;
    kw["exclude"] = exclude;
    kw["config"] = config;
    if (keep_order) kw["keep_order"] = keep_order;
    return cls(items, **kw);
}

// ---------------------------------------------------------------------------------------------
// Texts.

namespace {

// The type must match exactly. A subclass is not ours here, so its own text methods are called.
bool is_our_item(PyObject *t) {
    return t == AddedItemCls.ptr() || t == RemovedItemCls.ptr() || t == UnchangedItemCls.ptr();
}

// Signed text (signed = true) or plain text of a single item, without its first `skip` lines
// (skip never exceeds the number of its path lines).
void render_item(std::string &out, py::handle self, bool signed_text, size_t skip = 0) {
    std::string sign = signed_text ? to_str(self.attr(PN_STR("sign"))) : std::string();
    bool config = pn::truthy(self.attr(PN_STR("config")));
    // Colons belong to the signed form without `config`; the plain form has none.
    bool colon = signed_text && !config;
    obj path = self.attr(PN_STR("path"));
    long depth = 0;
    bool any = false;
    if (!path_empty(path)) {
        std::string ps = to_str(path);
        for (auto line : split_lines(ps)) {
            // Skipped lines still count towards the depth, so what remains keeps its indentation.
            // With sign "+", path "a\nb", item "lr" and colons on, the text starts "+a:", "+ b:",
            // "+  lr: "; a skip of 1 drops only "+a:".
            if ((size_t)depth >= skip) {
                if (any) out += '\n';
                any = true;
                out += sign;
                out.append((size_t)depth, ' ');
                out.append(line);
                if (colon) out += ':';
            }
            ++depth;
        }
    }
    // If no path line was written, the item starts at once, as the caller has already placed any
    // separator.
    if (any) out += '\n';
    out += sign;
    out.append((size_t)depth, ' ');
    append_str(out, self.attr(PN_STR("item")));
    if (colon) out += ':';
    out += ' ';
    // A nested value is indented one step deeper than its item and repeats the same sign.
    expand_into(out, self.attr(PN_STR("value")), depth + 1, sign, colon);
}

std::string item_text(py::handle self, bool signed_text) {
    std::string out;
    render_item(out, self, signed_text);
    return out;
}

// The count must agree with split_lines, because render_any uses it to decide whether `skip` lines
// can be left out of the path alone.
size_t path_line_count(py::handle path) {
    if (path_empty(path)) return 0;
    PyObject *p = path.ptr();
    // ASCII text is valid UTF-8 as it stands, so its lines are counted in place without a copy.
    if (PyUnicode_CheckExact(p) && PyUnicode_IS_COMPACT_ASCII(p))
        return count_lines({(const char *)PyUnicode_1BYTE_DATA(p), (size_t)PyUnicode_GET_LENGTH(p)});
    return count_lines(to_str(path));
}

void render_any(std::string &out, py::handle o, size_t skip);

void render_group(std::string &out, py::handle self, size_t skip = 0) {
    bool config = pn::truthy(self.attr(PN_STR("config")));
    obj path = self.attr(PN_STR("path"));
    bool first = true;
    // This becomes the number of all path lines of the group, skipped ones included, and is what
    // members leave out in turn. With the group path "a", a member at "a\nb" starts at its "b"
    // line.
    size_t m = 0;
    if (!path_empty(path)) {
        std::string ps = to_str(path);
        auto pl = split_lines(ps);
        m = pl.size();
        for (size_t k = skip; k < pl.size(); ++k) {
            if (!first) out += '\n';
            first = false;
            // The extra space fills the column where items have their sign, which keeps both
            // aligned.
            out += ' ';
            out.append(k, ' ');
            out.append(pl[k]);
            if (!config) out += ':';
        }
    }
    obj members = pn::steal(PySequence_List(self.attr(PN_STR("items")).ptr()));  // a copy of our own
    Py_ssize_t n = PyList_GET_SIZE(members.ptr());
    std::vector<Py_ssize_t> order((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) order[(size_t)i] = i;
    // Members are sorted by the text of their `item`, so 10 comes before 9. The sort is stable: a
    // removed and an added item of the same name keep their order in the list.
    if (!pn::truthy(self.attr(PN_STR("keep_order"))) && n > 1) {
        std::vector<obj> texts;
        texts.reserve((size_t)n);
        for (Py_ssize_t i = 0; i < n; ++i)
            texts.push_back(pn::steal(
                PyObject_Str(py::handle(PyList_GET_ITEM(members.ptr(), i)).attr(PN_STR("item")).ptr())));
        bool failed = false;
        std::stable_sort(order.begin(), order.end(), [&](Py_ssize_t a, Py_ssize_t b) {
            int r = PyUnicode_Compare(texts[(size_t)a].ptr(), texts[(size_t)b].ptr());
            // -1 means both "less" and "error", so the indicator is checked too. The failure is
            // only noted here and thrown once the sort has finished.
            if (r == -1 && PyErr_Occurred()) failed = true;
            return r < 0;
        });
        if (failed) throw py::error_already_set();
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!first) out += '\n';
        first = false;
        size_t from = out.size();
        render_any(out, PyList_GET_ITEM(members.ptr(), order[(size_t)i]), m);
        // Only the text this member added is examined; what stands before `from` is left alone.
        if (needs_normalising(out, from)) normalise(out, from);
    }
}

// The signed text of any member without its first `skip` lines: our own classes are rendered
// here, others through str().
void render_any(std::string &out, py::handle o, size_t skip) {
    PyObject *t = (PyObject *)Py_TYPE(o.ptr());
    // Groups nest through render_group and this function calling each other, so the depth is
    // guarded here against a group that contains itself.
    pn::RecursionGuard guard(" while printing a diff");
    bool item = is_our_item(t);
    if (item || t == ModifiedItemCls.ptr()) {
        // a member with fewer path lines than `skip` (in a group built by hand) is cut by lines
        // like any other text
        if (skip == 0 || path_line_count(o.attr(PN_STR("path"))) >= skip) {
            if (item) return render_item(out, o, true, skip);
            return render_group(out, o, skip);
        }
    }
    // The full text goes to a buffer of its own first, because cutting lines directly in `out`
    // would disturb what earlier members wrote.
    std::string text;
    if (item)
        render_item(text, o, true);
    else if (t == ModifiedItemCls.ptr())
        render_group(text, o);
    else
        text = to_str(o);
    auto tl = split_lines(text);
    for (size_t k = skip; k < tl.size(); ++k) {
        if (k > skip) out += '\n';
        out.append(tl[k]);
    }
}

// A member's text may change the list: its length is read afresh and each member is held while
// it is printed.
std::string list_text(py::handle list) {
    std::string out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        if (i) out += '\n';
        obj o = borrow(PyList_GET_ITEM(list.ptr(), i));
        PyObject *t = (PyObject *)Py_TYPE(o.ptr());
        // Our own classes are written straight into the buffer; anything else, subclasses
        // included, is asked for its str().
        if (is_our_item(t))
            render_item(out, o, true);
        else if (t == ModifiedItemCls.ptr())
            render_group(out, o);
        else
            append_str(out, o);
    }
    return out;
}

// Only direct elements with a matching `sign` are listed. The constructor of a group sets no sign,
// so a group, and with it its members, is passed over unless someone gave it one.
obj list_diff_string(py::handle self, py::handle diff_type) {
    if (!pn::equal(diff_type, PN_STR("+")) && !pn::equal(diff_type, PN_STR("-")))
        pn::raise(PyExc_ValueError, "diff_type must be either '+' or '-'.");
    std::string out;
    bool first = true;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self.ptr()); ++i) {
        obj it = borrow(PyList_GET_ITEM(self.ptr(), i));
        obj sign = pn::getattr_opt(it, PN_STR("sign"));
        if (!sign || !pn::equal(sign, diff_type)) continue;
        std::string piece;
        // The plain form has no sign in front of its lines. Other classes must offer a diff_string
        // method, which is called without arguments.
        if (is_our_item((PyObject *)Py_TYPE(it.ptr())))
            piece = item_text(it, false);
        else
            piece = to_str(it.attr(PN_STR("diff_string"))());
        if (!first) out += '\n';
        first = false;
        out += piece;
    }
    return from_utf8(out);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Classes.

namespace {

obj DiffList_str(pn::Call &c) {
    // The pause is tied to this scope, so it ends on return and also when a member's text raises.
    pn::GCPause pause;
    return from_utf8(list_text(list_receiver(c.self(), "__str__")));
}

obj DiffList_diff_string(pn::Call &c) {
    return list_diff_string(list_receiver(c.self(), "diff_string"), c["diff_type"]);
}

}  // namespace

void register_DiffList(py::module_ m) {
    pn::ClassBuilder b(m, "DiffList", py::make_tuple(py::handle((PyObject *)&PyList_Type)));
    b.doc("List with a modified __str__ to print each item of the diff")
        .def("__str__", "(self)", pn::guarded(" while printing a diff", DiffList_str))
        .def("diff_string", "(self, diff_type)", DiffList_diff_string);
    // The holder keeps the class alive and lets later code tell it from a replacement under the
    // same module name.
    DiffListCls.set(b.finish());
}

namespace {

obj BaseItem_init(pn::Call &c) {
    base_item_init(c.self(), c["value"], c["path"], c["item"], c["config"], c["exclude"]);
    return py::none();
}
obj BaseItem_str(pn::Call &c) { return from_utf8(item_text(c.self(), true)); }
obj BaseItem_diff_string(pn::Call &c) { return from_utf8(item_text(c.self(), false)); }

obj ModifiedItem_init(pn::Call &c) {
    modified_init(c.self(), c["items"], c["exclude"], c["config"], c["keep_order"]);
    return py::none();
}
// With no skip given, a group printed by itself shows its whole path; inside another group the
// shared lines are left out.
obj ModifiedItem_str(pn::Call &c) {
    std::string out;
    render_group(out, c.self());
    return from_utf8(out);
}

}  // namespace

// BaseItem must be finished first, because its holder supplies the base of the three signed
// classes.
void register_items(py::module_ m) {
    {
        pn::ClassBuilder b(m, "BaseItem");
        b.doc("Parent for Add/Remove for dictionary comparison ")
            .def("__init__", "(self, value, path, item, config, exclude=None)", BaseItem_init)
            .def("__str__", "(self)", pn::guarded(" while printing a diff", BaseItem_str))
            .def("diff_string", "(self)", BaseItem_diff_string);
        BaseItemCls.set(b.finish());
    }
    // The three signed items: each sets its sign, then runs BaseItem's constructor as it is now.
    struct Signed {
        const char *name;
        const char *sign;
        pn::Holder *cls;
    } items[] = {{"UnchangedItem", " ", &UnchangedItemCls},
                 {"AddedItem", "+", &AddedItemCls},
                 {"RemovedItem", "-", &RemovedItemCls}};
    for (auto &s : items) {
        pn::ClassBuilder b(m, s.name, py::make_tuple(BaseItemCls.obj()));
        py::str sign(s.sign);
        // The lambda keeps its own reference to the sign, since the table it came from is gone
        // once registration ends.
        b.def("__init__", "(self, *args, **kwargs)", [sign](pn::Call &c) -> obj {
            set(c.self(), PN_STR("sign"), sign);
            BaseItemCls.obj().attr(PN_STR("__init__"))(c.self(), *c.args(), **c.kwargs());
            return py::none();
        });
        // From here on is_our_item and make_item recognise the class through this holder.
        s.cls->set(b.finish());
    }
    // A group gets no BaseItem base, so it inherits neither that constructor nor diff_string.
    pn::ClassBuilder b(m, "ModifiedItem");
    b.doc("Diff Add/Remove/Diff objects together")
        .def("__init__", "(self, items, exclude=None, config=False, keep_order=False)", ModifiedItem_init)
        .def("__str__", "(self)", pn::guarded(" while printing a diff", ModifiedItem_str));
    ModifiedItemCls.set(b.finish());
}

}  // namespace pelorin::utils::diff
