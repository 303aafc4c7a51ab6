// `profile_traffic`: the profile of every mapped traffic generator's streams, saved into the run
// directory and compared with the user's golden traffic profile.
#include "_stagework.traffic.hpp"

namespace pelorin::harness::stagework {

using namespace traffic;

namespace {

const char *const PROFILE_NAME = "golden_traffic_profile";

// A generator's name as one directory name under the run directory: plain text without
// separators, and neither "." nor "..", so that its profile cannot land anywhere else.
py::object profile_location(py::handle name) {
    // checked in Python text, so that a name that is not UTF-8 is judged as it is
    py::str text = pn::text_of(name);
    auto holds = [&](const char *piece, size_t n) { return pn::contains(text, py::str(piece, n)); };
    bool plain = PyUnicode_GET_LENGTH(text.ptr()) > 0 && !pn::equal(text, py::str(".")) &&
                 !pn::equal(text, py::str("..")) && !holds("/", 1) && !holds("\\", 1) && !holds("\0", 1);
    if (!plain)
        pn::raise(PyExc_ValueError, pn::concat_str({"The traffic generator name ", py::repr(name),
                                                    " cannot name a directory of the run directory"}));
    py::object os = G["os"];
    py::object directory = os.attr("path").attr("join")(
        py::module_::import("olvane.taskwell").attr("runtime").attr("directory"), name);
    py::dict kw;
    kw["exist_ok"] = true;
    pn::call(os.attr("makedirs"), py::make_tuple(directory), kw);
    return directory;
}

// Step 2: the generator's current profile, saved as its own file; null when it could not be made.
py::object profile_step(py::handle script, py::handle steps, py::handle device) {
    py::object name = device.attr("name");
    py::object profile;
    run_step(
        steps,
        fmt("Create and save traffic profile of configured streams on traffic generator device '{}'", name),
        [&](py::handle step) {
            py::dict kw;
            kw["set_golden"] = true;
            kw["clear_stats"] = script.attr("tgn_disable_profile_clear_stats");
            kw["clear_stats_time"] = script.attr("tgn_clear_stats_time");
            profile =
                tgn_op(step, device, "create_traffic_streams_table", kw,
                       fmt("Error while creating snapshot profile of traffic stream configured on traffic "
                           "generator device '{}'",
                           name));
            logger.info(
                fmt("Successfully created snapshot profile of traffic streams configured on traffic "
                    "generator device '{}'",
                    name));
            try {
                // each generator's profile in its own file: <run directory>/<name>/golden_traffic_profile
                py::dict pkw;
                pkw["tgn_profile"] = profile;
                pkw["location"] = profile_location(name);
                pkw["tgn_profile_name"] = PROFILE_NAME;
                pn::call(G["pickle_traffic"], py::tuple(), pkw);
            } catch (py::error_already_set &e) {
                if (!pn::is_exception(e)) throw;
                step_failed(step, py::str("Error while saving golden traffic profile to runtime logs"),
                            e.value());
            }
            step_passed(step, py::str("Saved traffic profile to runtime logs"));
        });
    return profile;
}

// The user's golden traffic profile, read before this run saves its own: a golden path that names
// the file the run writes would otherwise compare the new profile with itself. What cannot be read
// is kept as the error, which the comparison step reports.
struct Golden {
    py::object profile, error;
};

Golden read_golden(py::handle script) {
    Golden golden;
    py::object golden_file = script.attr("tgn_golden_profile");
    if (!pn::truthy(golden_file)) return golden;
    try {
        golden.profile = G["unpickle_traffic"](golden_file);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        golden.error = pn::borrow(e.value());
    }
    return golden;
}

void compare_step(py::handle script, py::handle steps, py::handle device, py::handle profile,
                  const Golden &read) {
    py::object name = device.attr("name");
    run_step(
        steps,
        fmt("Compare current traffic profile to golden traffic profile for traffic generator device '{}",
            name),
        [&](py::handle step) {
            py::object golden_file = script.attr("tgn_golden_profile");
            // without a golden profile this generator is not compared, and the others are
            // still profiled
            if (!pn::truthy(golden_file))
                step_passed(step, py::str("SKIP: 'tgn_golden_profile' not provided."));
            // never compared against a profile made for another generator
            if (!profile)
                step_failed(step,
                            fmt("No current traffic profile of traffic generator device '{}' to compare "
                                "to the golden traffic profile",
                                name));
            logger.info(G["banner"]("User Provided Golden Traffic Profile"));
            if (read.error)
                step_failed(step, py::str("Error while unpacking golden traffic profile into table format"),
                            read.error);
            py::object golden = read.profile;
            logger.info(py::str(golden));
            py::dict kw;
            kw["profile1"] = profile;
            kw["profile2"] = golden;
            kw["loss_tolerance"] = script.attr("tgn_profile_traffic_loss_tolerance");
            kw["rate_tolerance"] = script.attr("tgn_profile_rate_loss_tolerance");
            py::str reason(
                "Unexpected differences while comparing current traffic to golden traffic profile");
            try {
                pn::call(device.attr("compare_traffic_profile"), py::tuple(), kw);
            } catch (py::error_already_set &e) {
                if (!pn::is_exception(e)) throw;
                logger.error(e.value());
                if (is_tgn_error(e)) step_failed(step, reason);
                step_failed(
                    step, py::str("{} ({}: {})").attr("format")(reason, pn::type_name(e.value()), e.value()),
                    e.value());
            }
            step_passed(step,
                        py::str("Verified key, values between current traffic profile and golden traffic "
                                "profile match"));
        });
}

}  // namespace

py::object profile_traffic(pn::Call &c) {
    py::handle self = c["self"], testbed = c["testbed"], steps = c["steps"];
    return for_each_generator(self, testbed,
                              "Create profile of traffic streams and compare to golden profile",
                              [&](py::handle device) {
                                  py::object script = self.attr("parent");
                                  connect_step(steps, device);
                                  Golden golden = read_golden(script);
                                  py::object profile = profile_step(script, steps, device);
                                  compare_step(script, steps, device, profile, golden);
                              });
}

}  // namespace pelorin::harness::stagework
