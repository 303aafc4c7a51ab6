// pelorin.conf.base.cli: CliConfigBuilder, the list of device configuration command lines that
// configuration builders fill: lines, blocks, nested submodes with exit lines, and an
// unconfiguration mode that negates lines with "no ".
//
// Submodes: entering one puts the current line list aside and makes a fresh list the builder's
// `data`; leaving it writes the command, the collected lines (one indent deeper) and the exit line
// into the restored list. Each line therefore gains one indent prefix per level it passes through:
// the cost of a line grows linearly with its depth.
#include <pelorin/native/prelude.hpp>

namespace {

pn::Holder UserListAppendFn;    // collections.UserList.append (the plain function)
pn::Holder UserListExtendFn;    // collections.UserList.extend
pn::Holder CancelExc;           // CliConfigBuilder.SubmodeCancelException
pn::Holder UnconfigExc;         // CliConfigBuilder.SubmodeUnconfigException
pn::Holder AppendLineFn;        // our own append_line / append_block functions, to tell
pn::Holder AppendBlockFn;       // when a subclass overrides them
pn::Holder NoPrefix;            // "no "
pn::Holder SubmodeContextType;  // the context manager type returned by submode_context
pn::Holder BuilderCls;          // CliConfigBuilder itself (the defining class, for super())

// ---------------------------------------------------------------------------------------------
// Emptiness: None, False, zero, an empty text or an empty list; anything else is non-empty.
bool is_empty(PyObject *o) {
    if (o == Py_None || o == Py_False) return true;
    if (o == Py_True) return false;
    if (PyUnicode_Check(o)) return PyUnicode_GET_LENGTH(o) == 0;
    if (PyList_Check(o)) return PyList_GET_SIZE(o) == 0;
    if (PyLong_Check(o)) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(o, &overflow);
        return overflow == 0 && v == 0;
    }
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o) == 0.0;
    return false;
}

// `prefix + line`: the text fast path, the host's + otherwise (its TypeError for non-texts).
py::object concat(PyObject *prefix, PyObject *line) {
    if (PyUnicode_CheckExact(prefix) && PyUnicode_CheckExact(line))
        return pn::steal(PyUnicode_Concat(prefix, line));
    return pn::steal(PyNumber_Add(prefix, line));
}

py::object get_data(py::handle self) { return self.attr(PN_STR("data")); }

// The builder's own append: UserList.append appends to data; a subclass override is called.
void builder_append(py::handle self, py::handle line) {
    if (pn::is_own_method(self.ptr(), PN_STR("append").ptr(), UserListAppendFn.ptr())) {
        PyObject *data = PyObject_GetAttr(self.ptr(), PN_STR("data").ptr());
        if (!data) throw py::error_already_set();
        int r;
        if (PyList_CheckExact(data)) {
            r = PyList_Append(data, line.ptr());
        } else {
            PyObject *res = PyObject_CallMethodOneArg(data, PN_STR("append").ptr(), line.ptr());
            r = res ? 0 : -1;
            Py_XDECREF(res);
        }
        Py_DECREF(data);
        if (r < 0) throw py::error_already_set();
        return;
    }
    self.attr(PN_STR("append"))(line);
}

// The builder's own extend with a list of lines.
void builder_extend(py::handle self, py::handle lines) {
    if (pn::is_own_method(self.ptr(), PN_STR("extend").ptr(), UserListExtendFn.ptr()) &&
        PyList_CheckExact(lines.ptr())) {
        py::object data = get_data(self);
        if (PyList_CheckExact(data.ptr())) {
            Py_ssize_t n = PyList_GET_SIZE(data.ptr());
            if (PyList_SetSlice(data.ptr(), n, n, lines.ptr()) < 0) throw py::error_already_set();
            return;
        }
    }
    self.attr(PN_STR("extend"))(lines);
}

// ---------------------------------------------------------------------------------------------
// append_line(item, unconfig_cmd=None, raw=False)
void append_line_impl(py::handle self, py::handle item, py::handle unconfig_cmd, py::handle raw) {
    if (is_empty(item.ptr())) return;
    PyObject *u = PyObject_GetAttr(self.ptr(), PN_STR("unconfig").ptr());
    if (!u) throw py::error_already_set();
    int unconfig = PyObject_IsTrue(u);
    Py_DECREF(u);
    if (unconfig < 0) throw py::error_already_set();
    if (!unconfig || !is_empty(raw.ptr())) {
        builder_append(self, item);
    } else if (unconfig_cmd.is_none()) {
        py::object line = concat(NoPrefix.ptr(), item.ptr());
        if (!is_empty(line.ptr())) builder_append(self, line);
    } else if (!is_empty(unconfig_cmd.ptr())) {
        builder_append(self, unconfig_cmd);
    }
}

// Lines with `prefix` before every non-empty one (empty lines stay as they are).
py::object indent_lines(py::handle lines, py::handle prefix) {
    // A tuple snapshot: `prefix + line` may run Python code, which can change no tuple; and the
    // result grows by appends, so it never shows an unfilled slot to that code.
    py::object seq = pn::steal(PySequence_Tuple(lines.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    py::object out = pn::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *l = PyTuple_GET_ITEM(seq.ptr(), i);
        int r;
        if (is_empty(l)) {
            r = PyList_Append(out.ptr(), l);
        } else {
            r = PyList_Append(out.ptr(), concat(prefix.ptr(), l).ptr());
        }
        if (r < 0) throw py::error_already_set();
    }
    return out;
}

// append_block(items, indent=None)
void append_block_impl(py::handle self, py::handle items, py::handle indent) {
    py::object lines;
    py::object builder_cls = G["CliConfigBuilder"];
    if (pn::is_instance(items, builder_cls)) {
        lines = get_data(items);
    } else {
        py::object cli_config = G["CliConfig"];
        if (pn::is_instance(items, cli_config))
            lines = py::str(items).attr(PN_STR("splitlines"))();
        else if (PyUnicode_Check(items.ptr()))
            lines = pn::steal(PyUnicode_Splitlines(items.ptr(), 0));
        else
            lines = pn::borrow(items);
    }
    if (!is_empty(indent.ptr())) {
        py::object prefix = pn::borrow(indent);
        if (indent.ptr() == Py_True) prefix = self.attr(PN_STR("indent"));
        lines = indent_lines(lines, prefix);  // None: the host's "'NoneType' object is not iterable"
    }
    if (lines.is_none()) pn::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    builder_extend(self, lines);
}

// Dispatch to append_line / append_block through the object when a subclass overrides them. The
// calls pass only the arguments the submode writer names, by keyword (`append_line(cmd, raw=True)`,
// `append_line(cmd, unconfig_cmd=...)`, `append_block(lines, indent=True)`, `append_block(lines)`),
// so an override with its own parameter list sees exactly those.
void call_append_line(py::handle self, py::handle item, py::handle unconfig_cmd, py::handle raw) {
    if (pn::is_own_method(self.ptr(), PN_STR("append_line").ptr(), AppendLineFn.ptr())) {
        append_line_impl(self, item, unconfig_cmd, raw);
        return;
    }
    py::object method = self.attr(PN_STR("append_line"));
    if (raw.ptr() == Py_True)
        method(item, py::arg("raw") = py::handle(Py_True));
    else
        method(item, py::arg("unconfig_cmd") = unconfig_cmd);
}

void call_append_block(py::handle self, py::handle items, py::handle indent) {
    if (pn::is_own_method(self.ptr(), PN_STR("append_block").ptr(), AppendBlockFn.ptr())) {
        append_block_impl(self, items, indent);
        return;
    }
    py::object method = self.attr(PN_STR("append_block"));
    if (indent.is_none())
        method(items);
    else
        method(items, py::arg("indent") = indent);
}

// A left submode's lines with `prefix` before every non-empty one, in a new list (the submode's
// list is never changed: a caller may still hold it). `prefix + line` of a line that is not a plain
// text runs Python code, which may reach the submode's list and change it: the list is read
// afresh at every step, as a Python loop over it would read it, and each line is held meanwhile.
py::object indent_submode_lines(py::handle lines, py::handle prefix) {
    PyObject *src = lines.ptr();
    Py_ssize_t n = PyList_GET_SIZE(src);
    bool plain = PyUnicode_CheckExact(prefix.ptr());
    for (Py_ssize_t i = 0; i < n && plain; ++i) plain = PyUnicode_CheckExact(PyList_GET_ITEM(src, i));
    if (plain) {
        // texts only: no Python code runs, the new list is filled slot by slot
        py::object out = pn::steal(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *l = PyList_GET_ITEM(src, i);
            PyObject *t = PyUnicode_GET_LENGTH(l) == 0 ? Py_NewRef(l) : PyUnicode_Concat(prefix.ptr(), l);
            if (!t) throw py::error_already_set();
            PyList_SET_ITEM(out.ptr(), i, t);
        }
        return out;
    }
    py::object out = pn::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(src); ++i) {
        py::object line = pn::borrow(PyList_GET_ITEM(src, i));
        int r = is_empty(line.ptr()) ? PyList_Append(out.ptr(), line.ptr())
                                     : PyList_Append(out.ptr(), concat(prefix.ptr(), line.ptr()).ptr());
        if (r < 0) throw py::error_already_set();
    }
    return out;
}

// Write a left submode into the (restored) current level: the command, its lines one indent
// deeper, and the exit line; an empty command merges the lines unindented.
void write_submode(py::handle self, py::handle cmd, py::handle lines, py::handle exit_cmd) {
    if (is_empty(cmd.ptr())) {
        call_append_block(self, lines, Py_None);
        return;
    }
    bool plain = pn::is_own_method(self.ptr(), PN_STR("append_line").ptr(), AppendLineFn.ptr()) &&
                 pn::is_own_method(self.ptr(), PN_STR("append_block").ptr(), AppendBlockFn.ptr()) &&
                 pn::is_own_method(self.ptr(), PN_STR("append").ptr(), UserListAppendFn.ptr()) &&
                 pn::is_own_method(self.ptr(), PN_STR("extend").ptr(), UserListExtendFn.ptr()) &&
                 PyList_CheckExact(lines.ptr());
    if (plain) {
        py::object data = get_data(self);
        py::object prefix = self.attr(PN_STR("indent"));
        if (PyList_CheckExact(data.ptr()) && PyUnicode_CheckExact(prefix.ptr())) {
            // Straight into the enclosing list: the command, then the indented lines (built in
            // full before they are added, so a line that cannot be indented adds none of them),
            // then the exit line.
            PyObject *d = data.ptr();
            if (PyList_Append(d, cmd.ptr()) < 0) throw py::error_already_set();
            if (PyUnicode_GET_LENGTH(prefix.ptr()) == 0) {
                Py_ssize_t end = PyList_GET_SIZE(d);
                if (PyList_SetSlice(d, end, end, lines.ptr()) < 0) throw py::error_already_set();
                if (!is_empty(exit_cmd.ptr()) && PyList_Append(d, exit_cmd.ptr()) < 0)
                    throw py::error_already_set();
                return;
            }
            py::object indented = indent_submode_lines(lines, prefix);
            // Indenting may have run Python code that changed `d`: its end is read now.
            Py_ssize_t end = PyList_GET_SIZE(d);
            if (PyList_SetSlice(d, end, end, indented.ptr()) < 0) throw py::error_already_set();
            if (!is_empty(exit_cmd.ptr())) {
                py::object s = concat(prefix.ptr(), exit_cmd.ptr());
                if (PyList_Append(d, s.ptr()) < 0) throw py::error_already_set();
            }
            return;
        }
    }
    call_append_line(self, cmd, Py_None, Py_True);
    call_append_block(self, lines, Py_True);
    if (!is_empty(exit_cmd.ptr())) {
        py::list one;
        one.append(exit_cmd);
        call_append_block(self, one, Py_True);
    }
}

// ---------------------------------------------------------------------------------------------
// The context manager that submode_context returns.
struct SubmodeContext {
    PyObject_HEAD PyObject *builder;
    PyObject *submode_cmd;
    PyObject *unconfig_cmd;
    PyObject *cancel_empty;
    PyObject *exit_cmd;
    PyObject *parent_data;  // the enclosing level's lines while the submode is open
    Py_ssize_t depth;       // length of submode_stack right after this submode was pushed
    int state;              // 0 not entered, 1 open, 2 left
};

int ctx_traverse(PyObject *o, visitproc visit, void *arg) {
    auto *s = reinterpret_cast<SubmodeContext *>(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(s->builder);
    Py_VISIT(s->submode_cmd);
    Py_VISIT(s->unconfig_cmd);
    Py_VISIT(s->cancel_empty);
    Py_VISIT(s->exit_cmd);
    Py_VISIT(s->parent_data);
    return 0;
}

int ctx_clear(PyObject *o) {
    auto *s = reinterpret_cast<SubmodeContext *>(o);
    Py_CLEAR(s->builder);
    Py_CLEAR(s->submode_cmd);
    Py_CLEAR(s->unconfig_cmd);
    Py_CLEAR(s->cancel_empty);
    Py_CLEAR(s->exit_cmd);
    Py_CLEAR(s->parent_data);
    return 0;
}

void ctx_dealloc(PyObject *o) {
    PyTypeObject *tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    ctx_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

// The command as the messages show it: its repr, kept as Python text (a lone surrogate included),
// or "?" when its repr() fails.
py::object cmd_text(PyObject *cmd) {
    PyObject *r = PyObject_Repr(cmd);
    if (r) return pn::own(r);
    PyErr_Clear();
    return py::str("?");
}

// Small owned-reference holder for the raw hot paths below.
struct Ref {
    PyObject *p = nullptr;
    Ref() = default;
    explicit Ref(PyObject *o) : p(o) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(p); }
    PyObject *get() const { return p; }
    PyObject *release() {
        PyObject *r = p;
        p = nullptr;
        return r;
    }
};

PyObject *ctx_enter(PyObject *o, PyObject *) {
    auto *s = reinterpret_cast<SubmodeContext *>(o);
    if (s->state != 0) {
        PyErr_Format(PyExc_RuntimeError, "submode context %U was already entered",
                     cmd_text(s->submode_cmd).ptr());
        return nullptr;
    }
    PyObject *self = s->builder;
    if (s->cancel_empty == Py_None) {
        PyObject *u = PyObject_GetAttr(self, PN_STR("unconfig").ptr());
        if (!u) return nullptr;
        Py_SETREF(s->cancel_empty, u);
    }
    Ref parent(PyObject_GetAttr(self, PN_STR("data").ptr()));
    if (!parent.get()) return nullptr;
    Ref stack(PyObject_GetAttr(self, PN_STR("submode_stack").ptr()));
    if (!stack.get()) return nullptr;
    Ref fresh(PyList_New(0));
    if (!fresh.get() || PyObject_SetAttr(self, PN_STR("data").ptr(), fresh.get()) < 0) return nullptr;
    int pushed;
    if (PyList_CheckExact(stack.get())) {
        pushed = PyList_Append(stack.get(), s->submode_cmd);
    } else {
        PyObject *r = PyObject_CallMethodOneArg(stack.get(), PN_STR("append").ptr(), s->submode_cmd);
        pushed = r ? 0 : -1;
        Py_XDECREF(r);
    }
    if (pushed < 0) {
        // the push's error is the one reported; the builder's data is put back all the same
        pn::cleanup(
            [&] {
                if (PyObject_SetAttr(self, PN_STR("data").ptr(), parent.get()) < 0)
                    throw py::error_already_set();
            },
            pn::InDestructor);
        return nullptr;
    }
    Py_ssize_t depth = PyObject_Length(stack.get());
    if (depth < 0) PyErr_Clear();
    s->depth = depth;
    Py_XSETREF(s->parent_data, parent.release());
    s->state = 1;
    Py_RETURN_NONE;
}

bool exc_matches(PyObject *type, PyObject *value, PyObject *cls) {
    if (value && value != Py_None) return pn::is_instance(value, cls);
    if (type && type != Py_None && PyType_Check(type)) return pn::is_subclass(type, cls);
    return false;
}

int set_fresh_data(PyObject *self) {
    PyObject *fresh = PyList_New(0);
    if (!fresh) return -1;
    int r = PyObject_SetAttr(self, PN_STR("data").ptr(), fresh);
    Py_DECREF(fresh);
    return r;
}

PyObject *ctx_exit(PyObject *o, PyObject *const *args, Py_ssize_t nargs) {
    auto *s = reinterpret_cast<SubmodeContext *>(o);
    PyObject *type = nargs > 0 ? args[0] : Py_None;
    PyObject *value = nargs > 1 ? args[1] : Py_None;
    if (s->state != 1) {
        PyErr_Format(PyExc_RuntimeError, "submode context %U is not open", cmd_text(s->submode_cmd).ptr());
        return nullptr;
    }
    PyObject *self = s->builder;
    return pn::slot_call([&]() -> PyObject * {
        Ref stack(PyObject_GetAttr(self, PN_STR("submode_stack").ptr()));
        if (!stack.get()) return nullptr;
        Py_ssize_t len = PyObject_Length(stack.get());
        if (len < 0) PyErr_Clear();
        if (s->depth >= 0 && len > s->depth) {
            // A submode opened inside this one is still open: leaving now would file its lines
            // under the wrong command. Refuse and change nothing, so it can still be closed.
            Ref inner(PySequence_GetItem(stack.get(), len - 1));
            if (!inner.get()) return nullptr;
            PyErr_Format(PyExc_RuntimeError,
                         "submode %U was entered but never closed before leaving submode %U",
                         cmd_text(inner.get()).ptr(), cmd_text(s->submode_cmd).ptr());
            return nullptr;
        }
        bool suppress = false;
        if (type != Py_None || value != Py_None) {
            if (exc_matches(type, value, CancelExc.ptr())) {
                if (set_fresh_data(self) < 0) return nullptr;
                Py_INCREF(Py_True);
                Py_SETREF(s->cancel_empty, Py_True);
                suppress = true;
            } else if (exc_matches(type, value, UnconfigExc.ptr())) {
                if (set_fresh_data(self) < 0) return nullptr;
                Py_INCREF(Py_False);
                Py_SETREF(s->cancel_empty, Py_False);
                suppress = true;
            }
        }
        Ref cmd;
        if (PyList_CheckExact(stack.get()) && len > 0 && PyList_GET_SIZE(stack.get()) == len) {
            cmd.p = PyList_GET_ITEM(stack.get(), len - 1);
            Py_INCREF(cmd.p);
            if (PyList_SetSlice(stack.get(), len - 1, len, nullptr) < 0) return nullptr;
        } else {
            cmd.p = PyObject_CallMethodNoArgs(stack.get(), PN_STR("pop").ptr());
            if (!cmd.p) return nullptr;
        }
        Ref lines(PyObject_GetAttr(self, PN_STR("data").ptr()));
        if (!lines.get()) return nullptr;
        Ref parent(s->parent_data);
        s->parent_data = nullptr;
        s->state = 2;
        if (PyObject_SetAttr(self, PN_STR("data").ptr(), parent.get()) < 0) return nullptr;

        py::handle h_self(self), h_cmd(cmd.get()), h_lines(lines.get()), exit_cmd(s->exit_cmd);
        if (!is_empty(lines.get())) {
            write_submode(h_self, h_cmd, h_lines, exit_cmd);
        } else if (is_empty(s->cancel_empty)) {
            Ref u(PyObject_GetAttr(self, PN_STR("unconfig").ptr()));
            if (!u.get()) return nullptr;
            int t = PyObject_IsTrue(u.get());
            if (t < 0) return nullptr;
            if (!t)
                write_submode(h_self, h_cmd, h_lines, exit_cmd);
            else
                call_append_line(h_self, h_cmd, s->unconfig_cmd, Py_False);
        }
        if (suppress) Py_RETURN_TRUE;
        Py_RETURN_FALSE;
    });
}

PyMethodDef ctx_methods[] = {
    {"__enter__", (PyCFunction)ctx_enter, METH_NOARGS,
     "Open the submode: lines appended from now on go into it."},
    {"__exit__", (PyCFunction)(void (*)(void))ctx_exit, METH_FASTCALL,
     "Close the submode and write it into the enclosing level."},
    {nullptr, nullptr, 0, nullptr},
};

py::object make_context_type() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, (void *)ctx_dealloc},
        {Py_tp_traverse, (void *)ctx_traverse},
        {Py_tp_clear, (void *)ctx_clear},
        {Py_tp_methods, (void *)ctx_methods},
        {Py_tp_doc, (void *)"Context of one submode of a CliConfigBuilder."},
        {0, nullptr},
    };
    static PyType_Spec type_def = {
        "pelorin.conf.base.cli._SubmodeContext",
        sizeof(SubmodeContext),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    return pn::steal(PyType_FromSpec(&type_def));
}

py::object new_context(py::handle builder, py::handle cmd, py::handle unconfig_cmd, py::handle cancel_empty,
                       py::handle exit_cmd) {
    auto *tp = reinterpret_cast<PyTypeObject *>(SubmodeContextType.ptr());
    auto *s = PyObject_GC_New(SubmodeContext, tp);
    if (!s) throw py::error_already_set();
    s->builder = pn::borrow(builder).release().ptr();
    s->submode_cmd = pn::borrow(cmd).release().ptr();
    s->unconfig_cmd = pn::borrow(unconfig_cmd).release().ptr();
    s->cancel_empty = pn::borrow(cancel_empty).release().ptr();
    s->exit_cmd = pn::borrow(exit_cmd).release().ptr();
    s->parent_data = nullptr;
    s->depth = -1;
    s->state = 0;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(s));
    return pn::own(reinterpret_cast<PyObject *>(s));
}

// ---------------------------------------------------------------------------------------------
// Method bodies.
py::object CliConfigBuilder_init(pn::Call &c) {
    py::handle self = c.self();
    pn::super(BuilderCls.get(), self).attr("__init__")();
    self.attr(PN_STR("unconfig")) = c["unconfig"];
    self.attr(PN_STR("submode_stack")) = py::list();
    self.attr(PN_STR("device")) = c["device"];
    return py::none();
}

py::object CliConfigBuilder_append_line(pn::Call &c) {
    append_line_impl(c.self(), c["item"], c["unconfig_cmd"], c["raw"]);
    return py::none();
}

py::object CliConfigBuilder_append_block(pn::Call &c) {
    append_block_impl(c.self(), c["items"], c["indent"]);
    return py::none();
}

py::object CliConfigBuilder_submode_context(pn::Call &c) {
    return new_context(c.self(), c["submode_cmd"], c["unconfig_cmd"], c["cancel_empty"], c["exit_cmd"]);
}

// The innermost open submode's command, or a RuntimeError naming the caller.
py::object innermost(py::handle self, const char *who) {
    py::object stack = self.attr(PN_STR("submode_stack"));
    if (is_empty(stack.ptr()) || !pn::truthy(stack))
        pn::raise(PyExc_RuntimeError, std::string(who) + " called outside a submode context");
    return stack[py::int_(-1)];
}

py::object CliConfigBuilder_submode_cancel(pn::Call &c) {
    py::handle self = c.self();
    py::object last = innermost(self, "submode_cancel");
    py::object exc = self.attr("SubmodeCancelException")(last);
    pn::raise_exc(exc);
}

py::object CliConfigBuilder_submode_unconfig(pn::Call &c) {
    py::handle self = c.self();
    py::object last = innermost(self, "submode_unconfig");
    if (!pn::truthy(self.attr(PN_STR("unconfig"))))
        pn::raise(PyExc_RuntimeError, "submode_unconfig called with unconfig mode not turned on");
    py::object exc = self.attr("SubmodeUnconfigException")(last);
    pn::raise_exc(exc);
}

py::object joined(py::handle self) {
    py::object data = get_data(self);
    return pn::steal(PyUnicode_Join(PN_STR("\n").ptr(), data.ptr()));
}

py::object CliConfigBuilder_joinlines(pn::Call &c) { return joined(c.self()); }

py::object CliConfigBuilder_str(pn::Call &c) { return c.self().attr("joinlines")(); }

py::object CliConfigBuilder_repr(pn::Call &c) {
    py::handle self = c.self();
    py::object text = self.attr("joinlines")();
    py::object name = py::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))).attr("__name__");
    return pn::steal(PyUnicode_FromFormat("<%U: %R>", name.ptr(), text.ptr()));
}

py::object CliConfigBuilder_splitlines(pn::Call &c) {
    py::object data = get_data(c.self());
    return pn::steal(PySequence_List(data.ptr()));
}

py::object make_internal_exception(py::module_ m, const char *name, const char *doc) {
    std::string qual = std::string("CliConfigBuilder.") + name;
    pn::ClassBuilder b(m, name, py::make_tuple(py::handle(PyExc_Exception)), py::handle(), qual.c_str());
    b.doc(doc);
    return b.finish();
}

void register_CliConfigBuilder(py::module_ m) {
    py::object user_list = py::module_::import("collections").attr("UserList");
    UserListAppendFn.set(user_list.attr("__dict__")["append"]);
    UserListExtendFn.set(user_list.attr("__dict__")["extend"]);
    NoPrefix.set(py::str("no "));
    SubmodeContextType.set(make_context_type());

    py::object cancel = make_internal_exception(
        m, "SubmodeCancelException", "Internal exception raised with a submode request is cancelled.");
    py::object unconf =
        make_internal_exception(m, "SubmodeUnconfigException",
                                "Internal exception raised with a submode must be fully unconfigured.");
    CancelExc.set(cancel);
    UnconfigExc.set(unconf);

    pn::ClassBuilder b(m, "CliConfigBuilder", py::make_tuple(user_list));
    b.doc("Device configuration command lines, with submodes and an unconfiguration mode.");
    b.attr("unconfig", py::bool_(false))
        .attr("indent", py::str(" "))
        .attr("submode_stack", py::none())
        .attr("SubmodeCancelException", cancel)
        .attr("SubmodeUnconfigException", unconf)
        .def("__init__", "(self, unconfig=False, device=None)", CliConfigBuilder_init)
        .def("append_line", "(self, item, unconfig_cmd=None, raw=False)", CliConfigBuilder_append_line,
             "Append one command line; negated with \"no \" in unconfiguration mode unless an "
             "unconfiguration command is given or the line is raw.")
        .def("append_block", "(self, items, indent=None)", CliConfigBuilder_append_block,
             "Append several lines as they are, optionally prefixed by an indentation.")
        .def("submode_context", "(self, submode_cmd, unconfig_cmd=None, cancel_empty=None, exit_cmd='exit')",
             CliConfigBuilder_submode_context,
             "A context in which appended lines go into the submode entered by submode_cmd.")
        .def("submode_cancel", "(self)", CliConfigBuilder_submode_cancel,
             "Leave the innermost submode at once and drop it.")
        .def("submode_unconfig", "(self)", CliConfigBuilder_submode_unconfig,
             "Leave the innermost submode at once and replace it by its unconfiguration line.")
        .def("__repr__", "(self)",
             pn::guarded(" while getting the repr of a CliConfigBuilder", CliConfigBuilder_repr))
        .def("joinlines", "(self)", CliConfigBuilder_joinlines, "The lines joined by newlines.")
        .def("__str__", "(self)",
             pn::guarded(" while getting the str of a CliConfigBuilder", CliConfigBuilder_str))
        .def("splitlines", "(self)", CliConfigBuilder_splitlines, "A new list holding the lines.");
    AppendLineFn.set(b.ns()["append_line"]);
    AppendBlockFn.set(b.ns()["append_block"]);
    BuilderCls.set(b.finish());
}

}  // namespace

PN_MODULE(cli, m) {
    G.bind(m);
    m.attr("CliConfig") = py::module_::import("pelorin.conf.base.config").attr("CliConfig");
    register_CliConfigBuilder(m);
    m.attr("__all__") = py::make_tuple("CliConfigBuilder");
}
