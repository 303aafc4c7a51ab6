// pelorin.json.indexwrite: the first lines of class statements, read from a module's source text.
//
// The source inspection finds a class by parsing its whole module into a syntax tree and walking
// it; the builders ask about every class of thousands of modules. One pass over the text gives
// the same answer for every class of the module at once: a class statement is always the first
// token of a logical line, its body is the lines indented deeper, and its qualified name is the
// names of the class and function statements around it ("<locals>" after a function's name).
// Strings (prefixed, triple-quoted, formatted with nested fields), comments, brackets and
// continuation lines are skipped as the tokenizer skips them, so that neither a "class" inside a
// text nor a line inside brackets is taken for a statement.
#include <pelorin/native/native.hpp>

#include "indexwrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace pelorin::json::indexwrite {

namespace {

bool is_name_char(unsigned char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
           ch >= 0x80;
}

// The string prefixes, any case: r u b f and the pairs br rb fr rf.
bool is_string_prefix(std::string_view word) {
    if (word.empty() || word.size() > 2) return false;
    bool r = false, b = false, f = false, u = false;
    for (char ch : word) {
        bool *seen = nullptr;
        switch (ch | 0x20) {
            case 'r':
                seen = &r;
                break;
            case 'b':
                seen = &b;
                break;
            case 'f':
                seen = &f;
                break;
            case 'u':
                seen = &u;
                break;
            default:
                return false;
        }
        if (*seen) return false;
        *seen = true;
    }
    if (u) return word.size() == 1;
    return !(b && f);
}

class Scanner {
public:
    Scanner(std::string_view text, ClassLines &table) : s_(text), table_(table) {}

    // False when the text nests formatted strings deeper than any the parser takes: the table is
    // then left to the inspection.
    bool run() {
        while (i_ < s_.size()) logical_line();
        return !too_deep_;
    }

private:
    struct Frame {
        long indent;
        std::string name;  // "C" for a class, "f.<locals>" for a function
    };

    std::string_view s_;
    ClassLines &table_;
    size_t i_ = 0;
    long line_ = 1;
    int depth_ = 0;
    std::vector<Frame> frames_;
    long decorated_ = 0;  // the line of the first decorator of the statement to come, 0 when none
    int nesting_ = 0;  // formatted strings and fields open around the scan
    bool too_deep_ = false;
    static constexpr int MAX_NESTING = 200;

    // Entered for a formatted string or one of its fields; false (and the scan ended) when that
    // goes deeper than MAX_NESTING.
    bool enter() {
        if (++nesting_ <= MAX_NESTING) return true;
        too_deep_ = true;
        i_ = s_.size();
        return false;
    }

    char at(size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

    // The length of the line break at k (\n, \r\n or a lone \r), 0 when there is none.
    size_t line_break(size_t k) const {
        char ch = at(k);
        if (ch == '\n') return 1;
        if (ch == '\r') return at(k + 1) == '\n' ? 2 : 1;
        return 0;
    }

    bool take_break() {
        size_t n = line_break(i_);
        if (!n) return false;
        i_ += n;
        ++line_;
        return true;
    }

    // A backslash joining the next physical line.
    bool take_continuation() {
        if (at(i_) != '\\' || !line_break(i_ + 1)) return false;
        ++i_;
        take_break();
        return true;
    }

    void skip_comment() {
        while (i_ < s_.size() && !line_break(i_)) ++i_;
    }

    // Blanks and continuations inside a logical line.
    void skip_blanks() {
        for (;;) {
            char ch = at(i_);
            if (ch == ' ' || ch == '\t' || ch == '\f') {
                ++i_;
            } else if (!take_continuation()) {
                return;
            }
        }
    }

    std::string_view word() {
        size_t start = i_;
        while (i_ < s_.size() && is_name_char(static_cast<unsigned char>(s_[i_]))) ++i_;
        return s_.substr(start, i_ - start);
    }

    // A name, or the prefix of a string literal (r, b, f, rb, ...) and the string it opens.
    void word_or_prefixed_string() {
        std::string_view w = word();
        if ((at(i_) == '"' || at(i_) == '\'') && is_string_prefix(w)) {
            bool raw = false, formatted = false;
            for (char p : w) {
                raw |= (p | 0x20) == 'r';
                formatted |= (p | 0x20) == 'f';
            }
            string(raw, formatted);
        }
    }

    // One logical line: its indentation, what its first token says, then the rest of it.
    void logical_line() {
        long column = 0;
        for (;;) {
            char ch = at(i_);
            if (ch == ' ') {
                ++column;
            } else if (ch == '\t') {
                column = (column / 8 + 1) * 8;
            } else if (ch == '\f') {
                column = 0;
            } else if (!take_continuation()) {
                break;
            } else {
                continue;
            }
            ++i_;
        }
        if (i_ >= s_.size()) return;
        if (at(i_) == '#') skip_comment();
        if (take_break() || i_ >= s_.size()) return;  // a blank or comment line
        while (!frames_.empty() && frames_.back().indent >= column) frames_.pop_back();
        statement_start(column);
        rest_of_line();
    }

    void statement_start(long column) {
        if (at(i_) == '@') {
            ++i_;
            skip_blanks();
            if (!decorated_) decorated_ = line_;
            return;
        }
        if (!is_name_char(static_cast<unsigned char>(at(i_)))) {
            decorated_ = 0;
            return;
        }
        long line = line_;
        size_t start = i_;
        std::string_view keyword = word();
        if (keyword == "async") {
            skip_blanks();
            size_t after = i_;
            if (word() != "def") i_ = after;
            else keyword = "def";
        }
        if (keyword != "class" && keyword != "def") {
            // A prefixed string at the start of the line is read as a string.
            i_ = start;
            decorated_ = 0;
            return;
        }
        skip_blanks();
        std::string name(word());
        if (name.empty()) {
            decorated_ = 0;
            return;
        }
        name = normal_name(name);
        if (keyword == "class") {
            std::string qualname;
            for (const Frame &f : frames_) qualname.append(f.name).push_back('.');
            qualname += name;
            table_.emplace(std::move(qualname), decorated_ ? decorated_ : line);
            frames_.push_back({column, std::move(name)});
        } else {
            frames_.push_back({column, name + ".<locals>"});
        }
        decorated_ = 0;
    }

    // An identifier as the parser keeps it: non-ASCII names in their NFKC form.
    static std::string normal_name(const std::string &name) {
        for (unsigned char ch : name)
            if (ch >= 0x80) {
                Py_ssize_t size = static_cast<Py_ssize_t>(name.size());
                py::object text = pn::steal(PyUnicode_DecodeUTF8(name.data(), size, "strict"));
                py::object normal =
                    py::module_::import("unicodedata").attr(PN_STR("normalize"))("NFKC", text);
                return py::str(normal).cast<std::string>();
            }
        return name;
    }

    // The tokens up to the end of the logical line (a line break outside brackets).
    void rest_of_line() {
        while (i_ < s_.size()) {
            char ch = s_[i_];
            if (line_break(i_)) {
                take_break();
                if (depth_ == 0) return;
            } else if (ch == '#') {
                skip_comment();
            } else if (ch == '\\') {
                if (!take_continuation()) ++i_;
            } else if (ch == '(' || ch == '[' || ch == '{') {
                ++depth_;
                ++i_;
            } else if (ch == ')' || ch == ']' || ch == '}') {
                if (depth_ > 0) --depth_;
                ++i_;
            } else if (ch == '"' || ch == '\'') {
                string(false, false);
            } else if (is_name_char(static_cast<unsigned char>(ch))) {
                word_or_prefixed_string();
            } else {
                ++i_;
            }
        }
    }

    // A string literal from its opening quote, through its closing quote.
    void string(bool raw, bool formatted) {
        if (formatted && !enter()) return;
        struct Leave {
            int &n;
            bool on;
            ~Leave() { n -= on; }
        } leave{nesting_, formatted};
        char quote = s_[i_];
        bool triple = at(i_ + 1) == quote && at(i_ + 2) == quote;
        i_ += triple ? 3 : 1;
        while (i_ < s_.size()) {
            char ch = s_[i_];
            if (ch == '\\') {
                char next = at(i_ + 1);
                if (formatted && (next == '{' || next == '}')) {
                    ++i_;
                } else if (formatted && !raw && next == 'N' && at(i_ + 2) == '{') {
                    // A named character, \N{...}: its braces are no field.
                    i_ += 3;
                    while (i_ < s_.size() && s_[i_] != '}' && !line_break(i_)) ++i_;
                    if (at(i_) == '}') ++i_;
                } else if (line_break(i_ + 1)) {
                    ++i_;
                    take_break();
                } else {
                    i_ += i_ + 1 < s_.size() ? 2 : 1;
                }
            } else if (line_break(i_)) {
                take_break();
                if (!triple) return;  // unterminated: the tokenizer stops it here
            } else if (ch == quote && (!triple || (at(i_ + 1) == quote && at(i_ + 2) == quote))) {
                i_ += triple ? 3 : 1;
                return;
            } else if (formatted && ch == '{') {
                if (at(i_ + 1) == '{') {
                    i_ += 2;
                } else {
                    ++i_;
                    field();
                }
            } else {
                ++i_;
            }
        }
    }

    // A replacement field of a formatted string, after its "{", through its "}".
    void field() {
        if (!enter()) return;
        struct Leave {
            int &n;
            ~Leave() { --n; }
        } leave{nesting_};
        int depth = 0;
        while (i_ < s_.size()) {
            char ch = s_[i_];
            if (line_break(i_)) {
                take_break();
            } else if (ch == '"' || ch == '\'') {
                string(false, false);
            } else if (is_name_char(static_cast<unsigned char>(ch))) {
                word_or_prefixed_string();
            } else if (ch == '(' || ch == '[' || ch == '{') {
                ++depth;
                ++i_;
            } else if (ch == ')' || ch == ']') {
                if (depth > 0) --depth;
                ++i_;
            } else if (ch == '}') {
                ++i_;
                if (depth == 0) return;
                --depth;
            } else if (ch == ':' && depth == 0) {
                ++i_;
                format_spec();
                return;
            } else if (ch == '#') {
                skip_comment();
            } else {
                ++i_;
            }
        }
    }

    // The format spec of a field, after its ":", through the field's "}"; it may hold fields.
    void format_spec() {
        while (i_ < s_.size()) {
            char ch = s_[i_];
            if (line_break(i_)) {
                take_break();
            } else if (ch == '{') {
                ++i_;
                field();
            } else if (ch == '}') {
                ++i_;
                return;
            } else {
                ++i_;
            }
        }
    }
};

}  // namespace

bool scan_class_lines(std::string_view text, ClassLines &table) {
    ClassLines found;
    if (!Scanner(text, found).run()) return false;
    table.merge(found);
    return true;
}

namespace {

// The encoding that a coding comment on one of the first two lines names, normalized as the
// tokenizer normalizes it; empty when the line declares none.
std::string declared_encoding(std::string_view line) {
    size_t k = 0;
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '\f')) ++k;
    if (k >= line.size() || line[k] != '#') return {};
    size_t at = line.find("coding", k);
    while (at != std::string_view::npos) {
        size_t j = at + 6;
        if (j < line.size() && (line[j] == ':' || line[j] == '=')) {
            ++j;
            while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
            std::string name;
            while (j < line.size() && (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '-' ||
                                       line[j] == '_' || line[j] == '.'))
                name.push_back(line[j++]);
            if (!name.empty()) {
                for (char &ch : name)
                    ch = ch == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                return name;
            }
        }
        at = line.find("coding", at + 1);
    }
    return {};
}

bool blank_or_comment(std::string_view line) {
    size_t k = 0;
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '\f')) ++k;
    return k >= line.size() || line[k] == '#' || line[k] == '\r' || line[k] == '\n';
}

bool utf8_name(const std::string &name) {
    return name == "utf-8" || name == "utf8" || name.rfind("utf-8-", 0) == 0;
}

}  // namespace

bool read_utf8_source(const std::string &path, std::string &out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    out.clear();
    if (ok) {
        out.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (ok) {
            if (got == out.size()) out.resize(out.size() + 4096);
            ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        out.resize(got);
    }
    ::close(fd);
    if (!ok || out.empty() || std::memchr(out.data(), '\0', out.size())) return false;
    if (out.compare(0, 3, "\xEF\xBB\xBF") == 0) out.erase(0, 3);
    std::string_view text(out);
    // The first two lines may declare an encoding (the second only after a blank or comment line).
    size_t end = text.find_first_of("\r\n");
    std::string_view first = text.substr(0, end);
    std::string name = declared_encoding(first);
    if (name.empty() && blank_or_comment(first) && end != std::string_view::npos) {
        size_t start = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
        name = declared_encoding(text.substr(start, text.find_first_of("\r\n", start) - start));
    }
    if (!name.empty() && !utf8_name(name)) return false;
    // Text the strict decoder takes, as the file is read for the inspection.
    PyObject *decoded = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "strict");
    if (!decoded) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    Py_DECREF(decoded);
    return true;
}

}  // namespace pelorin::json::indexwrite
