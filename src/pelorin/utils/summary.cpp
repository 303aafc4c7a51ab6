// pelorin.utils.summary: boxed, fixed-width reports written to the log line by line.
#include <pelorin/native/prelude.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Every box is logged through the module's `logger` as it stands when it prints.
const pn::Logger logger("pelorin.utils.summary");
pn::Holder SummaryCls;
pn::Holder TextwrapModule;
pn::Holder MsgCls, MsgInit;  // the module's Msg class and its __init__, as made

inline Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// '<left>' + ch * (width - 2) + '<right>', with Python's own arithmetic (a width that is no
// integer fails as it would there).
obj frame(py::handle width, const char *left, const char *fill, const char *right) {
    obj inner = pn::steal(PyNumber_Subtract(width.ptr(), py::int_(2).ptr()));
    obj run = pn::steal(PyNumber_Multiply(py::str(fill).ptr(), inner.ptr()));
    obj a = pn::steal(PyNumber_Add(py::str(left).ptr(), run.ptr()));
    return pn::steal(PyNumber_Add(a.ptr(), py::str(right).ptr()));
}

// ---------------------------------------------------------------------------------------------
// Word wrap: textwrap.wrap(text, width) with its default settings, for the texts most summary
// lines are (printable ASCII, line breaks at most), as a few microseconds instead of a regular
// expression walk; any other text goes to textwrap itself.

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word(char c) { return is_letter(c) || (c >= '0' && c <= '9'); }
bool is_word_punct(char c) {
    return is_word(c) || c == '!' || c == '"' || c == '\'' || c == '&' || c == '.' || c == ',' || c == '?';
}

struct Wrapper {
    const std::string &s;
    size_t n;
    char at(size_t i) const { return i < n ? s[i] : '\0'; }
    char before(size_t i, size_t back) const { return i >= back ? s[i - back] : '\0'; }
    bool letter_at(size_t i) const { return i < n && is_letter(s[i]); }

    // `-{2,}\w` at i (a run of at least two hyphens and a word character after it)
    bool dashes_then_word(size_t i) const {
        size_t j = i;
        while (j < n && s[j] == '-') ++j;
        return j - i >= 2 && j < n && is_word(s[j]);
    }

    // End of the chunk that textwrap's word splitter takes at i.
    size_t chunk_end(size_t i) const {
        if (s[i] == ' ') {
            size_t j = i;
            while (j < n && s[j] == ' ') ++j;
            return j;
        }
        if (s[i] == '-' && i > 0 && is_word_punct(s[i - 1]) && dashes_then_word(i)) {
            size_t j = i;
            while (j < n && s[j] == '-') ++j;
            return j;
        }
        for (size_t e = i + 1;; ++e) {
            // a hyphen ends a word after two letters, or after a letter, hyphen and letter, when a
            // letter (or letter, hyphen, letter) follows it
            if (at(e) == '-' &&
                ((is_letter(before(e, 1)) && is_letter(before(e, 2))) ||
                 (e >= i + 1 && is_letter(before(e, 1)) && before(e, 2) == '-' && is_letter(before(e, 3)))) &&
                letter_at(e + 1) && (letter_at(e + 2) || (at(e + 2) == '-' && letter_at(e + 3))))
                return e + 1;
            if (e == n || s[e] == ' ') return e;
            if (is_word_punct(s[e - 1]) && dashes_then_word(e)) return e;
        }
    }

    std::vector<std::string> wrap(size_t width) const {
        // chunks are views of the text, last one first
        std::vector<std::string_view> chunks;
        for (size_t i = 0; i < n;) {
            size_t e = chunk_end(i);
            chunks.emplace_back(s.data() + i, e - i);
            i = e;
        }
        auto blank = [](std::string_view c) { return c.find_first_not_of(' ') == std::string_view::npos; };
        std::reverse(chunks.begin(), chunks.end());
        std::vector<std::string> lines;
        std::vector<std::string_view> cur;
        while (!chunks.empty()) {
            cur.clear();
            size_t len = 0;
            if (blank(chunks.back()) && !lines.empty()) chunks.pop_back();
            while (!chunks.empty() && len + chunks.back().size() <= width) {
                len += chunks.back().size();
                cur.push_back(chunks.back());
                chunks.pop_back();
            }
            if (!chunks.empty() && chunks.back().size() > width) {
                // a word longer than a line: as much as fits, cut after its last hyphen if it can
                size_t space_left = width - len;
                std::string_view &chunk = chunks.back();
                size_t end = space_left;
                if (chunk.size() > space_left && space_left > 0) {
                    size_t hyphen = chunk.rfind('-', space_left - 1);
                    if (hyphen != std::string_view::npos && hyphen > 0 &&
                        chunk.find_first_not_of('-') < hyphen)
                        end = hyphen + 1;
                }
                cur.push_back(chunk.substr(0, end));
                chunk.remove_prefix(end);
            }
            if (!cur.empty() && blank(cur.back())) cur.pop_back();
            if (!cur.empty()) {
                std::string line;
                for (std::string_view c : cur) line += c;
                lines.push_back(std::move(line));
            }
        }
        return lines;
    }
};

// A width given as an exact int that fits a long; false otherwise.
bool long_width(py::handle width, long &w) {
    if (!PyLong_CheckExact(width.ptr())) return false;
    int overflow = 0;
    w = PyLong_AsLongAndOverflow(width.ptr(), &overflow);
    return !overflow;
}

// The lines of textwrap.wrap(text, w), or false when the text is not one this covers.
bool quick_wrap(py::handle text, long w, std::vector<std::string> &lines) {
    if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr()) || w <= 0) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const char *data = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(text.ptr()));
    std::string s(data, static_cast<size_t>(n));
    for (char &c : s) {
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f')
            c = ' ';
        else if (c < ' ' || c > '~')
            return false;  // tabs (expanded by column) and control characters: textwrap's own
    }
    if (s.size() <= static_cast<size_t>(w)) {
        // one line: the text less its trailing blanks (nothing when it is all blanks)
        size_t end = s.find_last_not_of(' ');
        if (end != std::string::npos) lines.push_back(s.substr(0, end + 1));
        return true;
    }
    lines = Wrapper{s, s.size()}.wrap(static_cast<size_t>(w));
    return true;
}

// textwrap.wrap(text, width), through the module's `textwrap` as it stands.
void wrap_into(py::list &pieces, py::handle text, py::handle width) {
    std::vector<std::string> lines;
    long w;
    if (G[PN_STR("textwrap")].is(TextwrapModule.get()) && long_width(width, w) &&
        quick_wrap(text, w, lines)) {
        for (const auto &line : lines)
            pieces.append(
                pn::own(PyUnicode_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size()))));
        return;
    }
    for (py::handle p : G["textwrap"].attr(PN_STR("wrap"))(text, width)) pieces.append(p);
}

// Msg(text, level). A summary makes one per line: while `Msg` is the module's own class as made
// (its own __init__, object's __new__, a plain metaclass) the instance is made and filled as its
// __init__ fills it, without the call machinery.
obj make_msg(py::handle text, py::handle level) {
    obj cls = G[PN_STR("Msg")];
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (cls.is(MsgCls.get()) && Py_IS_TYPE(cls.ptr(), &PyType_Type) &&
        type->tp_new == PyBaseObject_Type.tp_new &&
        PyDict_GetItemWithError(type->tp_dict, PN_STR("__init__").ptr()) == MsgInit.get().ptr()) {
        obj line = pn::steal(type->tp_alloc(type, 0));
        line.attr(PN_STR("msg")) = text;
        line.attr(PN_STR("level")) = level;
        return line;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return cls(text, level);
}

void append_line(py::handle self, py::handle text, py::handle level) {
    obj msgs = self.attr(PN_STR("summary_msgs"));
    obj line = make_msg(text, level);
    if (PyList_CheckExact(msgs.ptr())) {
        if (PyList_Append(msgs.ptr(), line.ptr()) < 0) throw py::error_already_set();
    } else {
        msgs.attr(PN_STR("append"))(line);
    }
}

// The boxed lines of a message that is one text of printable ASCII in a box of an int width, built
// as add_message builds them ("| " + piece + padding + "|"); false for anything else.
bool quick_box(py::handle msg, py::handle width, std::vector<std::string> &boxed) {
    long w;
    std::vector<std::string> pieces;
    if (!PyUnicode_CheckExact(msg.ptr()) || !long_width(width, w) || w < 4 || w > 1000000 ||
        !G[PN_STR("textwrap")].is(TextwrapModule.get()) || !quick_wrap(msg, w - 4, pieces))
        return false;
    for (const std::string &piece : pieces) {
        std::string line = "| " + piece;
        long pad = (w - 3) - (long)piece.size();
        if (pad > 0) line.append((size_t)pad, ' ');
        line += '|';
        boxed.push_back(std::move(line));
    }
    return true;
}

obj Summary_init(pn::Call &c) {
    py::handle self = c.self(), title = c["title"], width = c["width"];
    self.attr(PN_STR("lenght")) = py::int_(4);
    self.attr(PN_STR("title")) = title;
    self.attr(PN_STR("width")) = width;
    self.attr(PN_STR("summary_msgs")) = py::list();
    self.attr(PN_STR("title_line")) = frame(width, "+", "=", "+");
    self.attr(PN_STR("subtitle_line")) = frame(width, "|", "=", "|");
    self.attr(PN_STR("sep_line")) = frame(width, "|", "-", "|");
    self.attr(PN_STR("star_line")) = frame(width, "|", "*", "|");
    self.attr(PN_STR("add_title_line"))();
    self.attr(PN_STR("add_message"))(title, py::arg("level") = "info");
    self.attr(PN_STR("add_title_line"))();
    return py::none();
}

obj Summary_add_message(pn::Call &c) {
    py::handle self = c.self(), msg = c["msg"], level = c["level"];
    Py_ssize_t n = length(level);
    obj lenght = self.attr(PN_STR("lenght"));
    obj nlen = py::int_(n);
    int gt = PyObject_RichCompareBool(nlen.ptr(), lenght.ptr(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    if (gt) self.attr(PN_STR("lenght")) = nlen;

    obj width = self.attr(PN_STR("width"));
    std::vector<std::string> boxed;
    if (quick_box(msg, width, boxed)) {
        for (const std::string &line : boxed)
            append_line(self, pn::steal(PyUnicode_FromStringAndSize(line.data(), (Py_ssize_t)line.size())),
                        level);
        return py::none();
    }
    obj wrap_width = pn::steal(PyNumber_Subtract(width.ptr(), py::int_(4).ptr()));
    py::list pieces;
    if (PyList_Check(msg.ptr())) {
        for (py::handle el : obj(pn::steal(PySequence_List(msg.ptr())))) wrap_into(pieces, el, wrap_width);
    } else {
        wrap_into(pieces, msg, wrap_width);
    }
    obj w3 = pn::steal(PyNumber_Subtract(width.ptr(), py::int_(3).ptr()));
    for (py::handle p : pieces) {
        obj pad_n = pn::steal(PyNumber_Subtract(w3.ptr(), py::int_(length(p)).ptr()));
        obj pad = pn::steal(PyNumber_Multiply(py::str(" ").ptr(), pad_n.ptr()));
        obj text = py::str("| ") + pn::borrow(p) + pad + py::str("|");
        append_line(self, text, level);
    }
    return py::none();
}

// Lines of a shorter level name are shifted right as they are logged, so that a box with mixed
// levels lines up; the stored lines stay as they are, so printing again gives the same output.
obj Summary_print(pn::Call &c) {
    py::handle self = c.self();
    obj target = pn::borrow(logger.logger());
    obj lenght = self.attr(PN_STR("lenght"));
    for (py::handle m : obj(pn::steal(PySequence_List(self.attr(PN_STR("summary_msgs")).ptr())))) {
        obj level = m.attr(PN_STR("level"));
        obj text = m.attr(PN_STR("msg"));
        obj pad_n = pn::steal(PyNumber_Subtract(lenght.ptr(), py::int_(length(level)).ptr()));
        if (pn::truthy(pn::rich_compare(pad_n, py::int_(0), Py_GT))) {
            obj pad = pn::steal(PyNumber_Multiply(py::str(" ").ptr(), pad_n.ptr()));
            text = pn::steal(PyNumber_Add(pad.ptr(), text.ptr()));
        }
        obj method = pn::steal(PyObject_GetAttr(target.ptr(), level.ptr()));
        method(text);
    }
    return py::none();
}

obj Summary_add_indent(pn::Call &c) {
    const char *prefix = pn::truthy(c["end"]) ? "    - " : "    ";
    return pn::steal(PyNumber_Add(py::str(prefix).ptr(), c["msg"].ptr()));
}

obj device_line(py::handle device) {
    return pn::steal(PyUnicode_FromFormat("* Summary for device: %S", device.ptr()));
}

obj Summary_summarize_section(pn::Call &c) {
    py::handle self = c.self();
    if (pn::truthy(c["device"])) {
        self.attr(PN_STR("add_message"))(device_line(c["device"]), py::arg("level") = "info");
        self.attr(PN_STR("add_sep_line"))();
    }
    obj text = self.attr(PN_STR("add_indent"))(c["message"], c["end"]);
    self.attr(PN_STR("add_message"))(text, py::arg("level") = c["level"]);
    self.attr(PN_STR("add_subtitle_line"))();
    return py::none();
}

obj Summary_summarize_profile(pn::Call &c) {
    py::handle self = c.self(), diff = c["diff"];
    self.attr(PN_STR("add_message"))(device_line(c["device"]), py::arg("level") = "info");
    bool pts = pn::truthy(c["PTS"]);
    std::string loc, loc2;
    if (pts) {
        loc = pn::truthy(c["golden"]) ? "pts_golden_config" : "Common Setup snapshot";
        loc2 = "OPS object snapspshot";
    } else {
        loc = "original configuration taken at common setup";
        loc2 = "the one taken at common cleanup";
    }
    if (pn::truthy(diff)) {
        obj head = self.attr(PN_STR("add_indent"))(py::str("Comparison between " + loc + " and " + loc2 +
                                                           " is different as per the following diffs:\n"));
        self.attr(PN_STR("add_message"))(head, py::arg("level") = "error");
        obj text = pn::steal(PyObject_Str(diff.ptr()));
        obj lines = text.attr(PN_STR("splitlines"))();
        self.attr(PN_STR("add_message"))(lines, py::arg("level") = "error");
    } else if (pts) {
        obj line = self.attr(PN_STR("add_indent"))(
            py::str("Comparison between " + loc + " and OPS object snapshots are equal"));
        self.attr(PN_STR("add_message"))(line, py::arg("level") = "info");
    } else {
        obj line = self.attr(PN_STR("add_indent"))(
            py::str("Comparison between " + loc + " and " + loc2 + " shows no difference"));
        self.attr(PN_STR("add_message"))(line, py::arg("level") = "info");
    }
    self.attr(PN_STR("add_star_line"))();
    return py::none();
}

obj TriggerSummary_summarize(pn::Call &c) {
    py::handle self = c.self();
    self.attr(PN_STR("add_message"))(c["title"], c["indent"]);
    self.attr(PN_STR("add_sep_line"))();
    self.attr(PN_STR("add_message"))(c["message"], c["indent"]);
    self.attr(PN_STR("add_subtitle_line"))();
    return py::none();
}

obj TriggerSummary_summarize_trigger(pn::Call &c) {
    py::handle self = c.self();
    obj lines = c["description"].attr(PN_STR("splitlines"))();
    self.attr(PN_STR("summarize"))(py::arg("title") = "Description", py::arg("message") = lines,
                                   py::arg("indent") = true);
    obj yaml = G["yaml"];
    obj text =
        yaml.attr(PN_STR("dump"))(c["info"], py::arg("default_flow_style") = false, py::arg("indent") = 4);
    obj ylines = text.attr(PN_STR("splitlines"))();
    self.attr(PN_STR("summarize"))(py::arg("title") = "Trigger datafile parameters:",
                                   py::arg("message") = ylines, py::arg("indent") = true);
    return py::none();
}

obj frame_adder(const char *attr_name, pn::Call &c) {
    append_line(c.self(), c.self().attr(attr_name), PN_STR("info"));
    return py::none();
}

void register_Summary(py::module_ m) {
    pn::ClassBuilder b(m, "Summary");
    b.doc("A boxed report of one width, logged line by line at each line's own level.")
        .def("__init__", "(self, title, width)", Summary_init)
        .def("add_title_line", "(self)", [](pn::Call &c) { return frame_adder("title_line", c); })
        .def("add_subtitle_line", "(self)", [](pn::Call &c) { return frame_adder("subtitle_line", c); })
        .def("add_sep_line", "(self)", [](pn::Call &c) { return frame_adder("sep_line", c); })
        .def("add_star_line", "(self)", [](pn::Call &c) { return frame_adder("star_line", c); })
        .def("add_message", "(self, msg, indent=False, level='info')", Summary_add_message)
        .def("print", "(self)", Summary_print)
        .def("add_indent", "(self, msg, end=True)", Summary_add_indent)
        .def("summarize_section", "(self, message, device=None, level='info', end=True)",
             Summary_summarize_section)
        .def("summarize_profile", "(self, device, diff=None, golden=False, PTS=True)",
             Summary_summarize_profile);
    SummaryCls.set(b.finish());
}

void register_TriggerSummary(py::module_ m) {
    pn::ClassBuilder b(m, "TriggerSummary", py::make_tuple(SummaryCls.obj()));
    b.doc("A summary that reports a trigger: its description and its datafile parameters.")
        .def("summarize", "(self, title, message, indent=False)", TriggerSummary_summarize)
        .def("summarize_trigger", "(self, description, info)", TriggerSummary_summarize_trigger);
    b.finish();
}

void register_Msg(py::module_ m) {
    pn::ClassBuilder b(m, "Msg");
    b.doc("One line of a summary: its text and the name of its log level.")
        .def("__init__", "(self, msg, level='info')", [](pn::Call &c) -> py::object {
            c.self().attr(PN_STR("msg")) = c["msg"];
            c.self().attr(PN_STR("level")) = c["level"];
            return py::none();
        });
    MsgCls.set(b.finish());
    MsgInit.set(pn::borrow(
        PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(MsgCls.get().ptr())->tp_dict, "__init__")));
}

}  // namespace

PN_MODULE(summary, m) {
    G.bind(m);
    m.attr("logging") = py::module_::import("logging");
    m.attr("textwrap") = py::module_::import("textwrap");
    TextwrapModule.set(m.attr("textwrap"));
    m.attr("yaml") = py::module_::import("yaml");
    logger.publish(m, "logger");

    register_Summary(m);
    register_TriggerSummary(m);
    register_Msg(m);
}
