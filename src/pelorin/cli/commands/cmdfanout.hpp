// Devices, fan-out and summaries of the commands: the parallel call and the progress bar, the start
// of a feature command's run, the device connections (and their release), the per-feature fan-out
// over the devices (a worker that dies fails its device alone) and the walk that prints one boxed
// summary a device.
//
// Header-only, like the other command headers. Module globals (os, tqdm, the parallel call, ...)
// are handed in by the caller, read at call time.
#pragma once

#include <pelorin/native/native.hpp>

#include "cmdfiles.hpp"
#include "cmdoptions.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

namespace pelorin::cli::commands {

namespace py = pybind11;
namespace pn = pelorin::native;

// logging.INFO
constexpr int INFO_LEVEL = 20;

// Whether a progress bar is drawn: only on a terminal (sys.stderr, where the bar goes), and only
// when the command's log level (`loglevel`, lowered by -q) still shows information lines.
inline bool draw_progress(py::handle command) {
    py::object level = pn::getattr_or(command, "loglevel", py::none());
    if (!level.is_none() && PyLong_Check(level.ptr()) && PyLong_AsLong(level.ptr()) > INFO_LEVEL)
        return false;
    py::object stderr_ = pn::getattr_or(py::module_::import("sys"), "stderr", py::none());
    if (stderr_.is_none()) return false;
    try {
        return pn::truthy(stderr_.attr(PN_STR("isatty"))());
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        return false;  // a stream that cannot tell is no terminal
    }
}

// What `run` of a feature command starts from.
struct FeatureRun {
    py::object testbed_file, features, testbed, devices, directory;
};

// The start of `run` of a feature command ("learn", "kelmo"): a testbed file and features are
// required (`features_dest` names the features' option), the testbed is loaded through `Pelorin`,
// the devices are the ones named or else all of the testbed's, `vias` of `self` is the --via table
// (`via_example` shows its form) and the output directory exists.
inline FeatureRun start_run(py::handle self, py::handle args, const char *command, const char *features_dest,
                            const char *via_example, py::handle Pelorin, py::handle os) {
    FeatureRun r;
    r.testbed_file = args.attr(PN_STR("testbed_file"));
    if (r.testbed_file.is_none() || !pn::truthy(r.testbed_file))
        pn::raise(PyExc_Exception,
                  std::string("No --testbed-file provided, pelorin ") + command + " --help for usage");
    r.features = args.attr(features_dest);
    if (r.features.is_none() || !pn::truthy(r.features))
        pn::raise(PyExc_Exception,
                  std::string("No feature provided, pelorin ") + command + " --help for usage");
    r.testbed = Pelorin.attr(PN_STR("init"))(r.testbed_file);
    r.devices = args.attr(PN_STR("devices"));
    if (r.devices.is_none() || !pn::truthy(r.devices)) r.devices = r.testbed.attr(PN_STR("devices"));
    self.attr(PN_STR("vias")) = vias_table(args, via_example);
    check_vias(self.attr(PN_STR("vias")), r.testbed);
    r.directory = args.attr(PN_STR("output"));
    make_output_dir(os, r.directory);
    return r;
}

// Connects every named device of the testbed once (a device named twice, or by two texts, is
// connected once) and records it in `table` (device name -> record made by `new_record`): a name
// the testbed lacks gets {"connected": False}. `connect(device, name, record)` connects one device
// (named `name` on the command line) and fills its record. Returns the devices to work on.
template <class Connect>
py::list connect_devices(py::handle names, py::handle testbed, py::handle table, py::handle new_record,
                         Connect &&connect) {
    py::list devices;
    py::object tb_devices = testbed.attr(PN_STR("devices"));
    for (py::handle name : names) {
        if (!pn::contains(tb_devices, name)) {
            py::object record = new_record();
            record[py::str("connected")] = py::bool_(false);
            table[name] = record;
            continue;
        }
        py::object device = tb_devices[name];
        py::object device_name = device.attr(PN_STR("name"));
        if (pn::contains(table, device_name)) continue;
        py::object record = new_record();
        devices.append(device);
        connect(device, name, record);
        table[device_name] = record;
    }
    return devices;
}

// The module globals the fan-out reads, and the module its own functions belong to.
struct FanOut {
    py::object tqdm, product, pcall, new_record, format_filter_exception, module;
    bool progress;  // the features under a progress bar
};

// What one run of a feature's worker answers: its files (a null for a file it did not write) and
// the device's name.
struct WorkerAnswer {
    py::object output_file, console_file, exception_file, device_name;

    explicit WorkerAnswer(py::handle answer) {
        auto fields = pn::unpack(answer, 4);
        output_file = fields[0];
        console_file = fields[1];
        exception_file = fields[2];
        device_name = fields[3];
    }
};

// The answer for a device whose worker process ended without one (killed, or its process
// exited): the error is written to the device's exception file. Returns the answer and the cause
// ("worker ended by signal 9") that the summary shows for the feature.
template <class ExceptionFile>
std::pair<py::object, py::object> lost_worker_answer(const FanOut &fan, py::handle device, py::handle feature,
                                                     py::handle directory, py::handle error,
                                                     ExceptionFile &exception_file) {
    py::object name = device.attr(PN_STR("name"));
    py::object path = exception_file(device, feature, directory);
    py::object headline =
        pn::concat_str({"The worker for '", feature, "' on ", name, " ended without a result"});
    write_file(path,
               exception_text(fan.format_filter_exception, headline, py::type::of(error), error, py::none()));
    py::object cause = pn::getattr_or(error, "cause", py::none());
    if (cause.is_none()) cause = pn::steal(PyObject_Str(error.ptr()));
    return {py::make_tuple(py::none(), py::none(), path, name), cause};
}

// The device's record of one feature, from its worker's answer (and the cause of a lost worker).
inline void store_answer(const FanOut &fan, py::handle table, py::handle feature, const WorkerAnswer &a,
                         const char *output_key, py::handle cause) {
    py::object record = fan.new_record();
    record[py::str("console")] = a.console_file;
    record[py::str(output_key)] = a.output_file;
    record[py::str("exception")] = a.exception_file;
    if (cause) record[py::str("cause")] = cause;
    py::object device_record = table[a.device_name];
    device_record[feature] = record;
}

// `report` of the parallel call's own module: what a call hands back while it runs. Null when the
// parallel call in use has none (one from elsewhere).
inline py::object report_of(py::handle pcall) {
    py::object module_name = pn::getattr_opt(pcall, "__module__");
    if (!module_name || !PyUnicode_Check(module_name.ptr())) return py::object();
    py::object module = py::module_::import("sys").attr(PN_STR("modules")).attr(PN_STR("get"))(module_name);
    if (module.is_none()) return py::object();
    return pn::getattr_opt(module, "report");
}

// The handlers of a group of devices' loggers, kept out of the set of handlers whose locks a new
// process renews, and put back afterwards: each worker renewed every one of them as it started, and
// so made a page of the command's memory its own for each device; a worker renews the locks of its
// device's handlers instead (renew_locks).
struct WithheldLocks {
    py::object renewed;  // logging's set, while handlers are out of it
    py::list handlers;   // the handlers taken out of it

    // `all`: the handlers, each once.
    void withhold(py::handle all) {
        py::object weakset = pn::getattr_opt(py::module_::import("logging"), "_at_fork_reinit_lock_weakset");
        if (!weakset || !pn::getattr_opt(weakset, "discard")) return;
        for (py::handle handler : all) {
            if (!pn::getattr_opt(handler, "_at_fork_reinit") || !pn::contains(weakset, handler)) continue;
            handlers.append(handler);
            weakset.attr(PN_STR("discard"))(handler);
            renewed = weakset;
        }
    }
    void give_back() {
        py::object weakset = std::move(renewed);
        py::list withheld = std::exchange(handlers, py::list());
        if (weakset)
            for (py::handle handler : withheld) weakset.attr(PN_STR("add"))(handler);
    }
    ~WithheldLocks() {
        if (renewed) pn::cleanup([&] { give_back(); }, pn::InDestructor);
    }
};

// The handlers of the devices' loggers, each once.
inline py::list device_handlers(py::handle devices, std::unordered_set<PyObject *> &mine) {
    py::list all;
    for (py::handle device : devices) {
        py::object log = pn::getattr_or(device, "log", py::none());
        if (log.is_none()) continue;
        for (py::handle handler : list_of(pn::getattr_or(log, "handlers", py::list())))
            if (mine.insert(handler.ptr()).second) all.append(handler);
    }
    return all;
}

// The handlers of the devices' loggers (their connection logs: one a device), kept out of two of
// logging's registries while the features are learnt, and put back afterwards:
// - the set of handlers whose locks a new process renews (WithheldLocks);
// - the list of every live handler (closed at exit): each feature's console handler, when freed,
//   is looked for in that list from its start, past every device's handler, which made each feature
//   run cost time with the size of the testbed (and wrote to every handler in a worker). The list
//   gets them back where they were, as if they had never left it.
struct WithheldHandlers {
    WithheldLocks locks;
    py::object listed;  // logging's list, while references are out of it
    py::list before;    // its references as they were, in order
    py::list refs;      // the references taken out of it

    void withhold(py::handle devices) {
        py::object logging = py::module_::import("logging");
        std::unordered_set<PyObject *> mine;
        py::list all = device_handlers(devices, mine);
        if (mine.empty()) return;
        locks.withhold(all);
        py::object list = pn::getattr_opt(logging, "_handlerList");
        if (!list || !PyList_CheckExact(list.ptr())) return;
        py::object lock = pn::getattr_opt(logging, "_acquireLock");
        py::object unlock = pn::getattr_opt(logging, "_releaseLock");
        if (!lock || !unlock) return;
        lock();
        pn::finally(
            [&] {
                py::list kept;
                Py_ssize_t n = PyList_GET_SIZE(list.ptr());
                for (Py_ssize_t i = 0; i < n; ++i) {
                    PyObject *ref = PyList_GET_ITEM(list.ptr(), i);
                    PyObject *target = PyWeakref_Check(ref) ? PyWeakref_GetObject(ref) : nullptr;
                    if (target && mine.count(target)) {
                        if (PyList_Append(refs.ptr(), ref) != 0) throw py::error_already_set();
                    } else if (PyList_Append(kept.ptr(), ref) != 0) {
                        throw py::error_already_set();
                    }
                }
                if (PyList_GET_SIZE(refs.ptr()) == 0) return;
                before = list_of(list);
                if (PyList_SetSlice(list.ptr(), 0, n, kept.ptr()) != 0) throw py::error_already_set();
                // all of them held here: none is freed (nor looked for in the list) meanwhile
                for (py::handle handler : all) handlers_held.append(handler);
                listed = list;
            },
            [&] { unlock(); });
    }
    void give_back() {
        locks.give_back();
        py::object list = std::move(listed);
        py::list taken = std::exchange(refs, py::list());
        py::list was = std::exchange(before, py::list());
        if (list) {
            py::object logging = py::module_::import("logging");
            logging.attr("_acquireLock")();
            pn::finally([&] { put_back(list, was, taken); }, [&] { logging.attr("_releaseLock")(); });
        }
        handlers_held = py::list();
    }
    ~WithheldHandlers() {
        if (locks.renewed || listed) pn::cleanup([&] { give_back(); }, pn::InDestructor);
    }

private:
    py::list handlers_held;

    // The list as it would be had `taken` never left it: the references it had before, in their
    // order, less those that went meanwhile, then those it gained meanwhile, in theirs.
    static void put_back(py::handle list, py::handle was, py::handle taken) {
        std::unordered_set<PyObject *> now, old, back;
        Py_ssize_t n = PyList_GET_SIZE(list.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) now.insert(PyList_GET_ITEM(list.ptr(), i));
        for (py::handle ref : taken) back.insert(ref.ptr());
        py::list result;
        for (py::handle ref : was) {
            old.insert(ref.ptr());
            bool alive = PyWeakref_Check(ref.ptr()) && PyWeakref_GetObject(ref.ptr()) != Py_None;
            if ((back.count(ref.ptr()) && alive) || now.count(ref.ptr())) result.append(ref);
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *ref = PyList_GET_ITEM(list.ptr(), i);
            if (!old.count(ref) && PyList_Append(result.ptr(), ref) != 0) throw py::error_already_set();
        }
        if (PyList_SetSlice(list.ptr(), 0, n, result.ptr()) != 0) throw py::error_already_set();
    }
};

// In a worker: the locks of the device's handlers made anew, as logging makes every handler's
// lock anew in a new process (another thread of the parent may have held one as it forked).
inline void renew_locks(py::handle device) {
    py::object log = pn::getattr_or(device, "log", py::none());
    if (log.is_none()) return;
    for (py::handle handler : list_of(pn::getattr_or(log, "handlers", py::list()))) {
        py::object renew = pn::getattr_opt(handler, "_at_fork_reinit");
        if (renew) renew();
    }
}

// The module of the parallel call (None when it names none that is imported).
inline py::object module_of(py::handle pcall) {
    py::object module_name = pn::getattr_opt(pcall, "__module__");
    if (!module_name || !PyUnicode_Check(module_name.ptr())) return py::none();
    return py::module_::import("sys").attr(PN_STR("modules")).attr(PN_STR("get"))(module_name);
}

// Whether the parallel call can start its workers a few at a time (`first_workers`): its module
// says how long it waits before it allows more.
inline bool starts_in_steps(py::handle pcall) {
    py::object module = module_of(pcall);
    return !module.is_none() && pn::getattr_opt(module, "RAMP_SECONDS");
}

// How many devices a worker learns on before it ends and a fresh one takes its place.
constexpr size_t DEVICES_A_WORKER = 16;

// How many devices one parallel call takes: its workers' bound (worker_bound(waits=True) of the
// parallel call's own module) times DEVICES_A_WORKER. A worker makes its own every page of this
// process that it writes to, and it writes to what each of its devices touches (their reference
// counts, the memory freed between their objects): a worker that went on device after device
// through a large testbed came to hold tens of megabytes of its own. Each call's workers end with it,
// so a worker's own memory stays that of a few devices whatever the size of the testbed. Without a
// bound to read, every device goes in one call.
inline size_t devices_a_call(py::handle pcall) {
    py::object module = module_of(pcall);
    py::object bound = module.is_none() ? py::object() : pn::getattr_opt(module, "worker_bound");
    if (!bound) return SIZE_MAX;
    py::dict kw;
    kw["waits"] = py::bool_(true);
    py::object workers = pn::call(bound, py::tuple(), kw);
    long count = PyLong_Check(workers.ptr()) ? PyLong_AsLong(workers.ptr()) : -1;
    if (count < 1) {
        PyErr_Clear();
        return SIZE_MAX;
    }
    return static_cast<size_t>(count) * DEVICES_A_WORKER;
}

// A command whose devices are connected a group at a time: `open(first, last)` connects the devices
// [first, last) of the fan-out's list before their first feature, `close(first, last)` lets them go
// once their answers are in. What the command holds of a device is then its answers, and no more
// than one group is connected at once, whatever the size of the testbed: a group is one parallel
// call's devices (devices_a_call), or `in_process` devices in this process.
constexpr Py_ssize_t DEVICES_A_TURN = 512;
struct DeviceTurns {
    std::function<void(Py_ssize_t, Py_ssize_t)> open, close;
    Py_ssize_t in_process = DEVICES_A_TURN;  // at least 1
};

// Each feature on every device through the parallel call, one call a device for all its features:
// the worker learns the features in order and reports each answer as it has it. A worker that
// ends without finishing fails the feature it was on, on its device alone: the device's later
// features are learnt in a worker of their own after the others. The progress bar (`steps`
// iterated) advances once a feature has its answer from every device; the records are stored in
// the order the one-call-a-feature walk stores them. With `turns`, the devices go a call at a time,
// each call's group connected before it and let go once its workers (and those of its lost
// workers' later features) are done.
template <class ExceptionFile>
void fan_out_by_device(const FanOut &fan, py::handle steps, py::handle feature_list, py::handle device_list,
                       py::handle directory, py::handle retrieve, py::handle report, py::handle table,
                       const char *output_key, ExceptionFile &exception_file, const DeviceTurns *turns) {
    struct State {
        py::list features, devices;
        py::list answers;  // one list a device, in feature order
        py::dict causes;   // (device index, feature index) -> how its worker ended
        py::list round;    // this round's call index -> device index
        std::vector<std::pair<Py_ssize_t, Py_ssize_t>> again;  // (device, first feature) of the next round
        std::vector<Py_ssize_t> done;  // how many answers each feature has
        Py_ssize_t shown = 0;          // the features the bar has counted
        py::object steps;              // the bar's iterator
    };
    auto st = std::make_shared<State>();
    st->features = pn::borrow<py::list>(feature_list);
    st->devices = pn::borrow<py::list>(device_list);
    Py_ssize_t nf = PyList_GET_SIZE(st->features.ptr()), nd = PyList_GET_SIZE(st->devices.ptr());
    st->done.assign(static_cast<size_t>(nf), 0);
    for (Py_ssize_t d = 0; d < nd; ++d) st->answers.append(py::list());
    st->steps = pn::steal(PyObject_GetIter(steps.ptr()));
    pn::next_of(st->steps);  // the bar at its start

    // one more answer of device `d`: counted for its feature, and the bar advanced past every
    // feature that now has all its answers
    auto add = [st, nd](py::handle d, py::handle answer) {
        py::object answers = st->answers.attr(PN_STR("__getitem__"))(d);
        Py_ssize_t f = py::len(answers);
        answers.attr(PN_STR("append"))(answer);
        if (f < static_cast<Py_ssize_t>(st->done.size())) ++st->done[static_cast<size_t>(f)];
        while (st->shown < static_cast<Py_ssize_t>(st->done.size()) &&
               st->done[static_cast<size_t>(st->shown)] == nd) {
            ++st->shown;
            if (st->shown < static_cast<Py_ssize_t>(st->done.size())) pn::next_of(st->steps);
        }
        return f;
    };

    // the callbacks handed to the pool, named as local functions of fan_out
    auto local = [&fan](const char *name, const char *signature, auto body) {
        std::string qualname = std::string("fan_out.<locals>.") + name;
        pn::FunctionOptions options;
        options.qualname = qualname.c_str();
        return pn::make_function(fan.module, name, signature, std::move(body), options);
    };
    py::object one_device = local(
        "one_device", "(device, features, directory)",
        [retrieve = pn::borrow(retrieve),
         report = pn::borrow(report)](pn::Call &c) {
            renew_locks(c["device"]);
            for (py::handle feature : c["features"]) report(retrieve(c["device"], feature, c["directory"]));
            return py::none();
        });
    py::object on_report = local(
        "on_report", "(index, value)",
        [st, add](pn::Call &c) {
            add(st->round.attr(PN_STR("__getitem__"))(c["index"]), c["value"]);
            return py::none();
        });
    py::object on_lost = local(
        "on_lost", "(index, error)",
        [&fan, st, add, dir = pn::borrow(directory), &exception_file](pn::Call &c) {
            py::object d = st->round.attr(PN_STR("__getitem__"))(c["index"]);
            Py_ssize_t f = py::len(st->answers.attr(PN_STR("__getitem__"))(d));
            // a worker lost after its last answer lost nothing
            if (f >= PyList_GET_SIZE(st->features.ptr())) return py::none();
            py::object device = st->devices.attr(PN_STR("__getitem__"))(d);
            py::handle feature = PyList_GET_ITEM(st->features.ptr(), f);
            auto [answer, cause] = lost_worker_answer(fan, device, feature, dir, c["error"], exception_file);
            st->causes[py::make_tuple(d, f)] = cause;
            add(d, answer);
            if (f + 1 < PyList_GET_SIZE(st->features.ptr()))
                st->again.emplace_back(d.cast<Py_ssize_t>(), f + 1);
            return py::none();
        });

    // the groups of devices, one after the other: with turns one call's devices a group, each
    // connected before its call; else every device in one group
    size_t chunk = devices_a_call(fan.pcall);
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> groups;
    if (turns && chunk < static_cast<size_t>(nd))
        for (Py_ssize_t first = 0; first < nd; first += static_cast<Py_ssize_t>(chunk))
            groups.emplace_back(first, std::min(nd, first + static_cast<Py_ssize_t>(chunk)));
    else
        groups.emplace_back(0, nd);
    // Each call starts two workers, their number doubling while devices wait: a fresh worker costs
    // more than a device that answers at once, and until a call's devices have answered it is not
    // known which kind they are (devices that keep a worker waiting all have one within a few
    // steps, a tenth of a second).
    bool stepping = starts_in_steps(fan.pcall);
    // one group: the first round every device from its first feature; then the devices whose
    // worker was lost, from the feature after the one it was on
    auto learn_group = [&](Py_ssize_t group_first, Py_ssize_t group_last) {
        std::vector<std::pair<Py_ssize_t, Py_ssize_t>> todo;
        if (nf)
            for (Py_ssize_t d = group_first; d < group_last; ++d) todo.emplace_back(d, 0);
        while (!todo.empty()) {
            st->again.clear();
            for (size_t first = 0; first < todo.size(); first += chunk) {
                py::list calls, round;
                for (size_t i = first; i < todo.size() && i < first + chunk; ++i) {
                    auto [d, from] = todo[i];
                    calls.append(py::make_tuple(py::handle(PyList_GET_ITEM(st->devices.ptr(), d)),
                                                pn::slice(st->features, from, nf), directory));
                    round.append(py::int_(d));
                }
                st->round = round;
                py::dict kw;
                kw["iargs"] = calls;
                kw["waits"] = py::bool_(true);
                kw["on_lost"] = on_lost;
                kw["on_report"] = on_report;
                if (stepping) kw["first_workers"] = py::int_(2);
                pn::call(fan.pcall, py::make_tuple(one_device), kw);
            }
            todo.swap(st->again);
        }
    };
    for (auto [group_first, group_last] : groups) {
        if (!turns) {
            learn_group(group_first, group_last);
            continue;
        }
        turns->open(group_first, group_last);
        // the group's handlers just made (its connection logs) stay out of logging's registries
        // while the group is learnt
        WithheldHandlers withheld;
        withheld.withhold(pn::slice(st->devices, group_first, group_last));
        learn_group(group_first, group_last);
        withheld.give_back();
        turns->close(group_first, group_last);
    }

    for (Py_ssize_t f = 0; f < nf; ++f) {
        py::handle feature = PyList_GET_ITEM(st->features.ptr(), f);
        for (Py_ssize_t d = 0; d < nd; ++d) {
            py::handle answers = PyList_GET_ITEM(st->answers.ptr(), d);
            py::object key = py::make_tuple(d, f);
            py::object cause = pn::contains(st->causes, key) ? py::object(st->causes[key]) : py::object();
            // IndexError for a device that answered fewer features (a parallel call that lost reports)
            WorkerAnswer answer(answers.attr(PN_STR("__getitem__"))(f));
            store_answer(fan, table, feature, answer, output_key, cause);
        }
    }
    pn::next_of(st->steps);  // the bar at its end
}

// Each feature on every device in this process, `turns.in_process` devices at a time: each group is
// connected, learns the features one after the other (feature after feature, device after device),
// and is let go. The progress bar (`steps` iterated) advances once a feature has its answer from
// every device.
inline void fan_out_in_turns(const FanOut &fan, py::handle steps, py::handle features, py::handle device_list,
                             py::handle directory, py::handle retrieve, py::handle table,
                             const char *output_key, const DeviceTurns &turns) {
    py::list feature_list = list_of(features);
    Py_ssize_t nd = PyList_GET_SIZE(device_list.ptr()), nf = PyList_GET_SIZE(feature_list.ptr());
    py::object bar = pn::steal(PyObject_GetIter(steps.ptr()));
    if (!bar) throw py::error_already_set();
    pn::next_of(bar);  // the bar at its start
    Py_ssize_t group = std::max<Py_ssize_t>(1, turns.in_process);
    for (Py_ssize_t first = 0; first < nd; first += group) {
        Py_ssize_t last = std::min(nd, first + group);
        turns.open(first, last);
        // the group's handlers just made (its connection logs) stay out of logging's registries
        // while the group is learnt
        WithheldHandlers withheld;
        withheld.withhold(pn::slice(device_list, first, last));
        for (Py_ssize_t f = 0; f < nf; ++f) {
            py::handle feature = PyList_GET_ITEM(feature_list.ptr(), f);
            for (Py_ssize_t d = first; d < last; ++d) {
                py::handle device = PyList_GET_ITEM(device_list.ptr(), d);
                WorkerAnswer a(retrieve(device, feature, directory));
                store_answer(fan, table, feature, a, output_key, py::object());
            }
            // the last group has finished the feature: every device has
            if (last == nd) pn::next_of(bar);
        }
        withheld.give_back();
        turns.close(first, last);
    }
    if (nd == 0)
        for (Py_ssize_t f = 0; f < nf; ++f) pn::next_of(bar);
}

// What this process has built, kept out of the collector's sight while workers forked from it run
// (gc.freeze(), and gc.unfreeze() after them): a worker's collector would otherwise walk every
// object it inherited, writing to each and so copying the parent's memory page by page, and so
// would the parent's between two forks. Left alone when the caller has frozen objects itself.
struct GCFrozen {
    py::object gc;
    explicit GCFrozen(bool wanted) {
        if (!wanted) return;
        py::object module = py::module_::import("gc");
        py::object count = pn::getattr_opt(module, "get_freeze_count");
        if (!count || !pn::equal(count(), py::int_(0))) return;
        module.attr(PN_STR("freeze"))();
        gc = module;
    }
    // Once a group of devices is let go: what it left in cycles is collected, and what stays (its
    // answers) is kept out of the collector's sight as well, so that each collection walks what the
    // next group makes, not everything the groups before it left.
    void settle() {
        if (!gc) return;
        gc.attr(PN_STR("collect"))();
        gc.attr(PN_STR("freeze"))();
    }
    void thaw() {
        if (!gc) return;
        py::object module = std::move(gc);
        module.attr(PN_STR("unfreeze"))();
    }
    ~GCFrozen() {
        if (gc) pn::cleanup([&] { thaw(); }, pn::InDestructor);
    }
};

// Each feature on every device: device after device when `single`, else through the parallel call
// (its workers a small multiple of the CPUs, as they wait on the devices). `retrieve(device,
// feature, directory)` answers (output file, console file, exception file, device name); each
// answer becomes the device's record of the feature, its output file under `output_key`. A worker
// that ends without an answer fails its device alone: the device's exception file is written at
// `exception_file(device, feature, directory)` and its record holds the "cause"; the other devices
// and the later features go on. With `turns`, the devices are connected a group at a time
// (DeviceTurns); in this process each group learns its features one after the other.
template <class ExceptionFile>
void fan_out(const FanOut &fan, py::handle features, py::handle devices, py::handle directory,
             py::handle retrieve, bool single, py::handle table, const char *output_key,
             ExceptionFile &&exception_file, const DeviceTurns *turns = nullptr) {
    py::list device_list = pn::own<py::list>(PySequence_List(devices.ptr()));
    if (!device_list) throw py::error_already_set();
    py::object steps = fan.progress ? fan.tqdm(features) : pn::borrow(features);
    py::object report = single ? py::object() : report_of(fan.pcall);
    // the workers share what this process has built (the testbed, the connections, the loggers)
    // rather than each copying it: the collector keeps out of it while they run (GCFrozen); in this
    // process with turns, the collector keeps to what the groups make, not walking the testbed
    // again and again as the groups come and go
    GCFrozen frozen(!single || turns);
    DeviceTurns settled;
    if (turns) {
        settled = *turns;
        settled.close = [close = turns->close, &frozen](Py_ssize_t first, Py_ssize_t last) {
            close(first, last);
            frozen.settle();
        };
        turns = &settled;
    }
    WithheldHandlers withheld;
    withheld.withhold(device_list);
    if (report) {
        py::list feature_list = pn::own<py::list>(PySequence_List(features.ptr()));
        if (!feature_list) throw py::error_already_set();
        fan_out_by_device(fan, steps, feature_list, device_list, directory, retrieve, report, table,
                          output_key, exception_file, turns);
        withheld.give_back();
        frozen.thaw();
        return;
    }
    if (single && turns) {
        fan_out_in_turns(fan, steps, features, device_list, directory, retrieve, table, output_key, *turns);
        withheld.give_back();
        frozen.thaw();
        return;
    }
    Py_ssize_t nd = PyList_GET_SIZE(device_list.ptr());
    if (turns) turns->open(0, nd);
    for (py::handle feature : steps) {
        py::object answers;
        py::dict causes;
        if (single) {
            py::list results;
            for (py::handle device : device_list) results.append(retrieve(device, feature, directory));
            answers = results;
        } else {
            // a parallel call from elsewhere: one call a feature, one worker a device
            py::list one_feature, one_directory;
            one_feature.append(feature);
            one_directory.append(directory);
            py::object this_feature = pn::borrow(feature);
            py::object this_directory = pn::borrow(directory);
            pn::FunctionOptions options;
            options.qualname = "fan_out.<locals>.on_lost";
            py::object on_lost = pn::make_function(
                fan.module, "on_lost", "(index, error)",
                [&fan, device_list, this_feature, this_directory, causes, &exception_file](pn::Call &c) {
                    // the call's index picks its device (a bad index raises as list indexing does)
                    py::object device = device_list.attr(PN_STR("__getitem__"))(c["index"]);
                    auto [answer, cause] = lost_worker_answer(fan, device, this_feature, this_directory,
                                                              c["error"], exception_file);
                    causes[device.attr(PN_STR("name"))] = cause;
                    return answer;
                },
                options);
            py::dict kw;
            kw["iargs"] = fan.product(device_list, one_feature, one_directory);
            kw["waits"] = py::bool_(true);
            kw["on_lost"] = on_lost;
            answers = pn::call(fan.pcall, py::make_tuple(retrieve), kw);
        }
        for (py::handle answer : list_of(answers)) {
            WorkerAnswer a(answer);
            py::object cause =
                pn::contains(causes, a.device_name) ? py::object(causes[a.device_name]) : py::object();
            store_answer(fan, table, feature, a, output_key, cause);
        }
    }
    if (turns) turns->close(0, nd);
    withheld.give_back();
    frozen.thaw();
}

// Closes the files of the device logger's file handlers that open their file again, in append
// mode, when they are next written to (a connection log): a command that holds many connected
// devices keeps no descriptor for each of them, and its workers inherit none. A handler that
// would start its file afresh on reopening ("w") is left open.
inline void close_idle_logs(py::handle device, py::handle FileHandler) {
    py::object log = pn::getattr_or(device, "log", py::none());
    if (log.is_none()) return;
    for (py::handle handler : list_of(log.attr(PN_STR("handlers")))) {
        if (!pn::is_instance(handler, FileHandler)) continue;
        py::object mode = pn::getattr_or(handler, "mode", py::none());
        if (!PyUnicode_Check(mode.ptr()) || pn::contains(mode, py::str("w"))) continue;
        handler.attr(PN_STR("acquire"))();
        pn::finally(
            [&] {
                py::object stream = handler.attr(PN_STR("stream"));
                if (stream.is_none()) return;
                handler.attr(PN_STR("stream")) = py::none();
                stream.attr(PN_STR("close"))();  // flushes what it holds
            },
            [&] { handler.attr(PN_STR("release"))(); });
    }
}

// The text of a failed connection's error, for the summary's " -  Cause:" row.
inline py::object error_text(py::error_already_set &e) { return pn::steal(PyObject_Str(e.value().ptr())); }

// The devices a command connected, each with the alias of the connection it opened: `release`
// disconnects them (a device the caller had connected already is left as it was), so that the
// connection logs and their handlers are closed when the command returns, on every path.
struct Connections {
    py::list opened;  // (device, alias) pairs

    // device.connect(**kwargs), remembering the connections it opened (those the device's
    // connection manager did not hold before).
    void connect(py::handle device, py::dict kwargs) {
        py::object manager = pn::getattr_opt(device, "connectionmgr");
        py::object before = manager ? list_of(manager.attr(PN_STR("connections")).attr(PN_STR("items"))())
                                    : py::object(py::list());
        pn::call(device.attr(PN_STR("connect")), py::tuple(), kwargs);
        if (!manager) return;
        for (py::handle item : list_of(manager.attr(PN_STR("connections")).attr(PN_STR("items"))())) {
            auto [alias, connection] = pn::pair(item);
            bool known = false;
            for (py::handle old : before)
                if (pn::pair(old).second.is(connection)) known = true;
            if (!known) opened.append(py::make_tuple(device, alias));
        }
    }

    // Disconnects every connection opened here; a failure to close one is logged and the others
    // are closed still.
    void release(const pn::Logger &logger) {
        py::list pairs = opened;
        opened = py::list();
        for (py::handle pair : pairs) {
            auto [device, alias] = pn::pair(pair);
            try {
                device.attr(PN_STR("disconnect"))(alias);
            } catch (py::error_already_set &e) {
                if (!pn::is_exception(e)) throw;
                logger.warning("Could not disconnect %s: %s", device.attr(PN_STR("name")),
                               pn::steal(PyObject_Str(e.value().ptr())));
            }
        }
    }

    // On the way out for an error: released without disturbing it.
    void release_quietly(const pn::Logger &logger) {
        if (!PyList_GET_SIZE(opened.ptr())) return;
        pn::cleanup([&] { release(logger); });
    }
};

// One device's boxed summary, as the walk fills it.
struct Box {
    py::object summary;
    void add(const py::object &text) const { summary.attr(PN_STR("add_message"))(text); }
};

// One boxed summary a device of `table`, titled `title` + the device name: `head(box, device,
// record)` writes the connection lines, then `entry(box, device, feature, files)` one block a
// feature, the blocks set apart by lines.
template <class Head, class Entry>
void summary_walk(py::handle table, py::handle Summary, const char *title, const pn::Logger &logger,
                  Head &&head, Entry &&entry) {
    py::str connected_key("connected"), not_connected_key("not_connected");
    for (py::handle item : list_of(table.attr(PN_STR("items"))())) {
        auto [device_name, device_record] = pn::pair(item);
        Box box{Summary(pn::concat_str({title, device_name}), 80)};
        head(box, device_name, device_record);
        box.summary.attr(PN_STR("add_sep_line"))();

        py::object entries = list_of(device_record.attr(PN_STR("items"))());
        Py_ssize_t count = PyList_GET_SIZE(entries.ptr());
        for (Py_ssize_t i = 0; i < count; ++i) {
            auto [feature, files] = pn::pair(PyList_GET_ITEM(entries.ptr(), i));
            if (pn::equal(feature, connected_key) || pn::equal(feature, not_connected_key)) continue;
            entry(box, device_name, feature, files);
            if (i != count - 1) box.summary.attr(PN_STR("add_sep_line"))();
        }
        box.summary.attr(PN_STR("add_subtitle_line"))();
        box.summary.attr(PN_STR("print"))();
        logger.info("\n");
    }
}

}  // namespace pelorin::cli::commands
