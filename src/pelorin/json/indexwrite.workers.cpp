// pelorin.json.indexwrite: a parser library's modules shared out over worker processes.
//
// The parser build's cost is the import of every module of the library, one after another. A
// large library is listed first (the walk's own order and tokens), cut into consecutive runs of
// files, and each run is imported and recorded by a forked worker into an index of its own; the
// parent merges the workers' indexes in walk order, which gives the index the one walk would give:
// a record written twice keeps the later one, a token is listed where the walk first meets it.
// Anything unusual takes the one walk instead, from the start, so that it raises its own error
// or makes its own index: a builder whose hooks are replaced (they would run in the workers), a
// process with other threads, a worker that fails or ends early, a clash of a record field with
// a token between two runs. The parent's index is changed only once every worker has succeeded.
#include <pelorin/native/native.hpp>

#include "indexwrite.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace pelorin::json::indexwrite {

namespace {

// A library smaller than this is walked in-process: a worker costs a fork.
constexpr size_t MIN_FILES = 64;
// Files per worker at least, and workers at most.
constexpr size_t FILES_PER_WORKER = 32;
constexpr size_t MAX_WORKERS = 8;

// The parser builder and its own hooks, which the workers run.
pn::Holder ParsersType;
constexpr const char *HOOKS[] = {"_add_parsers", "_find_parsers", "_add_parser", "_format_schema",
                                 "_recursive_find"};
pn::Holder OwnHooks[std::size(HOOKS)];

using Files = std::vector<std::pair<py::object, py::object>>;  // (path, tokens) in walk order

// The module files below `item` as the parser walk meets them (every sub-directory a token).
void list_files(py::handle item, py::handle tokens, py::handle ignore_dir, py::handle ignore_file,
                Files &out) {
    pn::RecursionGuard guard(" while listing a parser library");
    each_library_entry(
        item, ignore_dir, ignore_file,
        [&](py::handle name, py::object path) {
            py::object deeper = fresh_list(tokens);
            deeper.attr(PN_STR("append"))(name);
            list_files(path, deeper, ignore_dir, ignore_file, out);
        },
        [&](py::object path) { out.emplace_back(std::move(path), pn::borrow(tokens)); });
}

size_t cpus() {
    py::object os = G["os"];
    if (py::object affinity = pn::getattr_opt(os, "sched_getaffinity")) return py::len(affinity(0));
    py::object count = os.attr(PN_STR("cpu_count"))();
    return count.is_none() ? 1 : count.cast<size_t>();
}

// Whether this builder's walk may run in workers: the parser builder itself with its own hooks,
// in a process that runs no other Python thread and can fork.
bool may_share_out(py::handle self) {
    if (!ParsersType || Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject *>(ParsersType.ptr()))
        return false;
    for (size_t k = 0; k < std::size(HOOKS); ++k)
        if (!pn::is_own_method(self.ptr(), py::str(HOOKS[k]).ptr(), OwnHooks[k].ptr())) return false;
    if (!pn::hasattr(G["os"], "fork")) return false;
    py::object threading = G["sys"].attr(PN_STR("modules")).attr(PN_STR("get"))("threading");
    if (!threading.is_none() && py::int_(threading.attr(PN_STR("active_count"))()).cast<long>() != 1)
        return false;
    py::object output = self.attr(PN_STR("output"));
    if (!PyDict_CheckExact(output.ptr())) return false;
    PyObject *tokens = PyDict_GetItemWithError(output.ptr(), PN_STR("tokens").ptr());
    if (!tokens && PyErr_Occurred()) throw py::error_already_set();
    return tokens && PyList_CheckExact(tokens);
}

// The forked workers of one share-out: each ends, killed if need be, before the parent goes on.
struct Workers {
    std::vector<pid_t> pids;
    std::vector<int> fds;

    ~Workers() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
        for (pid_t pid : pids)
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                reap(pid);
            }
    }

    static int reap(pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) return -1;
        return status;
    }
};

bool write_all(int fd, const char *data, size_t size) {
    while (size) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The worker: its run of files recorded into an index of its own, sent pickled down `fd`. It never
// returns: a Python error ends it with status 1, anything else with the runtime's abort.
[[noreturn]] void work(py::handle self, const Files &files, size_t begin, size_t end, int fd) noexcept {
    int status = 1;
    try {
        py::dict output;
        output["tokens"] = py::list();
        self.attr(PN_STR("output")) = output;
        {
            WalkScope scope(false);
            for (size_t k = begin; k < end; ++k)
                self.attr(PN_STR("_add_parsers"))(files[k].first, files[k].second);
        }
        py::object data = py::module_::import("pickle").attr(PN_STR("dumps"))(output, -1);
        char *bytes = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) throw py::error_already_set();
        if (write_all(fd, bytes, static_cast<size_t>(size))) status = 0;
    } catch (py::error_already_set &) {
        status = 1;
    }
    ::close(fd);
    // What the imports printed goes out now; the parent's buffers were empty at the fork.
    for (const char *stream : {"stdout", "stderr"}) {
        PyObject *f = PySys_GetObject(stream);
        if (f) {
            PyObject *r = PyObject_CallMethod(f, "flush", nullptr);
            if (r) Py_DECREF(r);
        }
        PyErr_Clear();
    }
    ::_exit(status);
}

// Reads `fd` to its end; false when the read fails.
bool read_all(int fd, std::string &out) {
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            if (PyErr_CheckSignals() < 0) throw py::error_already_set();
            continue;
        }
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<size_t>(n));
    }
}

// Whether `key` names a field of a record (whose value is written over, never merged).
bool record_field(PyObject *key) {
    if (!PyUnicode_Check(key)) return false;
    for (const char *field : {"module_name", "package", "class", "doc", "schema", "uid", "url"})
        if (PyUnicode_CompareWithASCIIString(key, field) == 0) return true;
    return false;
}

// `from` merged into `into` as later records are written over earlier ones; false at a clash of a
// mapping with a value, or a mapping under a record field's name (the one walk then makes its own
// index, or its own error). `apply` false only checks.
bool merge(py::handle into, py::handle from, bool apply) {
    pn::RecursionGuard guard(" while merging the parser index");
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(from.ptr(), &pos, &key, &value)) {
        PyObject *there = PyDict_GetItemWithError(into.ptr(), key);
        if (!there && PyErr_Occurred()) throw py::error_already_set();
        bool mapping = PyDict_CheckExact(value);
        if (mapping && record_field(key)) return false;
        if (there && (PyDict_Check(there) || mapping)) {
            if (!PyDict_CheckExact(there) || !mapping) return false;
            if (!merge(there, value, apply)) return false;
        } else if (apply && PyDict_SetItem(into.ptr(), key, value) < 0) {
            throw py::error_already_set();
        }
    }
    return true;
}

}  // namespace

void register_share_out(py::handle cls) {
    py::object methods = cls.attr(PN_STR("__dict__"));
    for (size_t k = 0; k < std::size(HOOKS); ++k) OwnHooks[k].set(methods[HOOKS[k]]);
    ParsersType.set(pn::borrow(cls));
}

bool share_out(py::handle self, py::handle top) {
    if (!may_share_out(self)) return false;
    Files files;
    try {
        list_files(top, py::list(), self.attr(PN_STR("IGNORE_DIR")), self.attr(PN_STR("IGNORE_FILE")), files);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        return false;  // the walk meets the same trouble and reports it
    }
    size_t count = std::min({cpus(), files.size() / FILES_PER_WORKER, MAX_WORKERS});
    if (files.size() < MIN_FILES || count < 2) return false;

    // Nothing buffered may be written twice, by the parent and by a worker.
    for (const char *stream : {"stdout", "stderr"}) {
        py::object f = pn::getattr_opt(G["sys"], stream);
        if (f && !f.is_none()) f.attr(PN_STR("flush"))();
    }
    py::object output = self.attr(PN_STR("output"));
    Workers workers;
    for (size_t w = 0; w < count; ++w) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) < 0) return false;
        py::object pid;
        try {
            pid = G["os"].attr(PN_STR("fork"))();
        } catch (py::error_already_set &e) {
            ::close(ends[0]);
            ::close(ends[1]);
            if (!e.matches(PyExc_OSError)) throw;
            return false;
        }
        if (pid.cast<long>() == 0) {
            ::close(ends[0]);
            work(self, files, files.size() * w / count, files.size() * (w + 1) / count, ends[1]);
        }
        ::close(ends[1]);
        workers.pids.push_back(static_cast<pid_t>(pid.cast<long>()));
        workers.fds.push_back(ends[0]);
    }
    std::vector<py::object> parts;
    bool ok = true;
    for (size_t w = 0; w < count; ++w) {
        std::string data;
        ok = read_all(workers.fds[w], data) && ok;
        ::close(workers.fds[w]);
        workers.fds[w] = -1;
        int status = Workers::reap(workers.pids[w]);
        workers.pids[w] = 0;
        ok = ok && status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !data.empty();
        if (ok) {
            py::object bytes =
                pn::steal(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
            parts.push_back(py::module_::import("pickle").attr(PN_STR("loads"))(bytes));
        }
    }
    if (!ok) return false;
    // The runs in walk order, each over the ones before it, then over the index as it was.
    py::list tokens;
    py::dict merged;
    for (py::object &part : parts) {
        if (!PyDict_CheckExact(part.ptr())) return false;
        py::object listed = pn::borrow(PyDict_GetItemWithError(part.ptr(), PN_STR("tokens").ptr()));
        if (!listed && PyErr_Occurred()) throw py::error_already_set();
        if (!listed || !PyList_CheckExact(listed.ptr())) return false;
        for (py::handle token : pn::borrow<py::list>(listed)) tokens.append(token);
        if (PyDict_DelItem(part.ptr(), PN_STR("tokens").ptr()) < 0) throw py::error_already_set();
        if (!merge(merged, part, true)) return false;
    }
    if (!merge(output, merged, false)) return false;
    merge(output, merged, true);
    py::object listed = output[PN_STR("tokens")];
    for (py::handle token : tokens)
        if (!pn::contains(listed, token)) listed.attr(PN_STR("append"))(token);
    return true;
}

}  // namespace pelorin::json::indexwrite
