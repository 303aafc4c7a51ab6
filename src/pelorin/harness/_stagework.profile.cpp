// `ProfileSystem`: one pts feature learned on its devices, kept in the common setup for the
// cleanup (and compared with the golden snapshot when one is configured), learned again and
// compared in the common cleanup.
#include "_stagework.hpp"

namespace pelorin::harness::stagework {

namespace {

py::str fmt(const char *text) { return py::str(text); }

// Each placeholder in the text must be {f}: no other argument is passed, and str.format raises
// KeyError for a name it does not get.
py::str with_feature(const char *text, py::handle feature) {
    return fmt(text).attr("format")(py::arg("f") = feature);
}

// The feature's entry of the testscript's pts data when it is a dictionary naming several
// devices: those devices' names, else an empty list.
py::list several_devices(py::handle pts_data, py::handle feature) {
    py::list names;
    // Every shape that names no devices (pts data that is no dictionary, an absent feature, no
    // "devices" key, a plain string under it) gives an empty list rather than an exception,
    // because the caller is already reporting another failure at this point.
    if (!PyDict_Check(pts_data.ptr()) || !pn::contains(pts_data, feature)) return names;
    py::object entry = pts_data[feature];
    if (!PyDict_Check(entry.ptr()) || !pn::contains(entry, py::str("devices"))) return names;
    py::object devices = entry[py::str("devices")];
    if (!PyList_Check(devices.ptr()) && !PyTuple_Check(devices.ptr())) return names;
    // Repeated names are dropped in first-seen order: ["R1", "R2", "R1"] gives R1, R2, so no
    // device is learned twice.
    for (py::handle name : py::list(pn::steal(PySequence_List(devices.ptr()))))
        if (!pn::contains(names, name)) names.append(name);
    // One distinct name does not count as several. Learning it alone would only repeat the attempt
    // that has just failed, so ["R1", "R1"] gives an empty list too.
    if (py::len(names) < 2) return py::list();
    return names;
}

// When learning a feature on all its devices at once failed: each device learned alone, so
// that the box says which device failed and why and the others' snapshots are still kept.
// Nothing is saved and the gathered "learnt_dict" is left as it was (file=True).
py::object learn_each(py::handle feature, py::handle pts_data, py::list names, py::handle self,
                      py::handle testbed, py::handle testscript, py::dict learnt) {
    py::object summary = new_summary(with_feature("{f} PTS Summary", feature));
    // Stays null when every device succeeds alone; the caller then goes on reporting the failure
    // of the joint attempt.
    py::object first_error;
    for (py::handle name : names) {
        // copy() is shallow, so the feature's entry is copied as well as the outer dictionary.
        // Narrowing "devices" in the shared entry would change the testscript's own pts data for
        // whatever reads it next. For R1 out of [R1, R2] the copied entry says devices: [R1] and
        // keeps its other keys.
        py::object one = pts_data.attr("copy")();
        py::object entry = pts_data[feature].attr("copy")();
        py::list only;
        only.append(name);
        entry[py::str("devices")] = only;
        one[feature] = entry;
        py::list features;
        features.append(feature);
        py::dict kw;
        kw["features"] = features;
        kw["pts_data"] = one;
        kw["current_instance"] = self.attr("uid");
        kw["testbed"] = testbed;
        kw["testscript"] = testscript;
        kw["file"] = true;
        py::dict skw;
        skw["device"] = name;
        try {
            py::object got = pn::call(G["Profile"].attr("learn_features"), py::tuple(), kw);
            py::object mine = got[feature];
            // The caller's dictionary is filled in place, device by device, so a later device's
            // failure takes nothing away from it.
            for (py::handle key : py::list(mine)) learnt[key] = mine[key];
            skw["message"] = "Profiled successfully";
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            // Only the first failure goes back to the caller as the cause; later ones appear just
            // in their own summary lines.
            if (!first_error) first_error = e.value();
            skw["message"] =
                fmt("Not profiled: {e}").attr("format")(py::arg("f") = feature, py::arg("e") = e.value());
            skw["level"] = "error";
        }
        // Placed after the handler so that a success and an ordinary failure both give the device
        // one summary line.
        pn::call(summary.attr("summarize_section"), py::tuple(), skw);
    }
    summary.attr("print")();
    logger.info("\n");
    return first_error;
}

// The golden snapshot path after the branch is applied; a failed result call when BRANCH is no
// single directory name or the file is not inside the golden directory.
bool branch_path(py::handle self, py::handle testscript, py::handle golden) {
    py::object os = G["os"];
    py::object path = os.attr("path");
    // A golden path that is already a file is used as it is, and BRANCH is not consulted.
    if (pn::truthy(path.attr("isfile")(golden))) return true;
    py::object environ = os.attr("environ");
    // Without BRANCH the path passes unchanged even when it is no file; the caller's handler
    // around unpickle reports it if it cannot be loaded.
    if (!pn::contains(environ, py::str("BRANCH"))) return true;
    // A variable that is set but empty is refused below, not ignored, and so are "..", "a/b" and
    // "a\b"; "v2" passes.
    py::object branch = environ[py::str("BRANCH")];
    // the branch chooses one sub-directory of the golden directory, never a path of its own
    bool plain = pn::truthy(branch) && !pn::equal(branch, py::str(".")) &&
                 !pn::equal(branch, py::str("..")) && !pn::contains(branch, py::str("/")) &&
                 !pn::contains(branch, py::str("\\"));
    if (!plain) {
        self.attr("failed")(fmt("The environment variable BRANCH '{b}' is not a branch name: it must be one "
                                "directory name below the golden directory '{d}'")
                                .attr("format")(py::arg("b") = branch, py::arg("d") = golden));
        return false;
    }
    // With the golden directory "/gold" and BRANCH "v2" the location is "/gold/v2/golden_pts".
    py::object location =
        path.attr("join")(golden, fmt("{branch}/golden_pts").attr("format")(py::arg("branch") = branch));
    // The caller reads the path back from this attribute after a true result, so the location has
    // to be stored here.
    testscript.attr("pts_golden_config") = location;
    if (!pn::truthy(path.attr("exists")(location))) {
        self.attr("failed")(fmt("Golden pts file is not found under the image branch directory '{loc}'")
                                .attr("format")(py::arg("loc") = location));
        return false;
    }
    // A link can have a plain name and still lead elsewhere, hence the resolved paths. If
    // "/gold/v2" links to "/other", the common path of "/gold" and "/other/golden_pts" is "/",
    // which differs from "/gold". The directory is resolved too, so that one reached through a
    // link is not refused.
    py::object real_dir = path.attr("realpath")(golden), real_file = path.attr("realpath")(location);
    py::object common = path.attr("commonpath")(py::make_tuple(real_dir, real_file));
    if (!pn::equal(common, real_dir)) {
        self.attr("failed")(fmt("Golden pts file '{loc}' leads outside the golden directory '{d}'")
                                .attr("format")(py::arg("loc") = location, py::arg("d") = golden));
        return false;
    }
    logger.info(fmt("Golden PTS file path is '{}'").attr("format")(location));
    return true;
}

// The reference goes first and the fresh snapshot second. Both are dictionaries keyed by feature,
// and the returned result is read in the same way by differs(). The summary is made here, before
// the caller gives its verdict.
py::object compare(py::handle compare1, py::handle compare2, py::handle testscript, py::handle testbed,
                   py::handle feature) {
    py::dict kw;
    kw["compare1"] = compare1;
    kw["compare2"] = compare2;
    kw["pts_data"] = testscript.attr("pts_data");
    kw["testbed"] = testbed;
    kw["verf_data"] = testscript.attr("verifications");
    py::object result = pn::call(G["Profile"].attr("compare"), py::tuple(), kw);
    py::dict skw;
    skw["summarized_dict"] = result;
    skw["passed_feature"] = feature;
    skw["print_not_compared"] = false;
    pn::call(G["summarize_comparison"], py::tuple(), skw);
    return result;
}

bool differs(py::handle result, py::handle feature) { return pn::truthy(result[feature][py::str("failed")]); }

// Learning is common to all sections; what follows depends on the kind of section. One that is
// neither setup nor cleanup just stores its snapshot and compares nothing. Each problem met on the
// way is reported by a result call followed by a return of None.
py::object ProfileSystem_ProfileSystem(pn::Call &c) {
    py::handle self = c["self"], feature = c["feature"], testscript = c["testscript"], testbed = c["testbed"];
    bool setup = pn::is_instance(self, G["CommonSetup"]);
    bool cleanup = !setup && pn::is_instance(self, G["CommonCleanup"]);
    if (setup)
        logger.info(
            with_feature("Take a snapshot of '{f}' to be compared within the Common Cleanup This verify the "
                         "feature stability after executing all the triggers",
                         feature));
    else if (cleanup)
        logger.info(
            with_feature("Take a snapshot of '{f}' and compare it with the snapshot taken in Common Setup. "
                         "This verify the feature stability after executing all the triggers ",
                         feature));
    logger.info(
        "'pts' data file controls the features to be learnt and on which devices, Check the provided 'pts' "
        "data file");
    py::str visit =
        fmt("For more information visit Pelorin PTS section {url}/harness/user/gettingstarted.html#pts");
    logger.info(visit.attr("format")(py::arg("url") = testscript.attr("url")));

    py::object parameters = testscript.attr("parameters");
    // Created only when absent: the same dictionary gathers all features, and replacing it would
    // lose the snapshots stored for others.
    if (!pn::contains(parameters, py::str("pts"))) parameters[py::str("pts")] = py::dict();
    py::object kept = parameters[py::str("pts")];
    // Gives the cleanup an empty entry to compare with when no snapshot of this feature was
    // stored.
    if (!pn::contains(kept, feature)) kept[feature] = py::dict();
    if (!pn::contains(parameters, py::str("learnt_dict"))) parameters[py::str("learnt_dict")] = py::dict();

    // Learning; the result calls come after the handlers, so that their own signal is not
    // taken for a failure of learning.
    py::object snapshot, pts_data, failure;
    bool unknown_feature = false;
    try {
        // Read inside the try so that a testscript without this attribute is reported as a
        // profiling failure. pts_data is then still null, which is why it is tested before
        // several_devices gets it.
        pts_data = testscript.attr("pts_data");
        py::object uid = self.attr("uid");
        py::list features;
        features.append(feature);
        py::dict kw;
        kw["features"] = features;
        kw["pts_data"] = pts_data;
        kw["current_instance"] = uid;
        kw["testbed"] = testbed;
        kw["testscript"] = testscript;
        snapshot = pn::call(G["Profile"].attr("learn_features"), py::tuple(), kw);
    } catch (py::error_already_set &e) {
        if (!pn::is_exception(e)) throw;
        if (e.matches(PyExc_KeyError))
            unknown_feature = true;
        else
            failure = e.value();
    }
    if (unknown_feature) {
        self.attr("errored")(with_feature("'{f}' does not exists in pts_data file", feature));
        return py::none();
    }
    // The retry device by device only finds out who failed and saves what it can: the section ends
    // as errored even if each device succeeds alone.
    if (failure) {
        py::list names = pts_data ? several_devices(pts_data, feature) : py::list();
        if (py::len(names) > 0) {
            py::dict learnt;
            py::object cause = learn_each(feature, pts_data, names, self, testbed, testscript, learnt);
            // If R2 of [R1, R2] fails in the setup, R1's part is stored for the cleanup. In the
            // cleanup the setup's snapshot is left untouched.
            if (!cleanup) kept[feature] = learnt;
            if (cause) failure = cause;
        }
        py::dict ekw;
        ekw["from_exception"] = failure;
        pn::call(self.attr("errored"),
                 py::make_tuple(with_feature("Issue while profiling '{f}' feature", feature)), ekw);
        return py::none();
    }

    // Storing in the cleanup would overwrite the reference, and the comparison further down would
    // then set the new snapshot against itself.
    if (!cleanup) kept[feature] = snapshot[feature];

    if (setup) {
        py::object golden = pn::getattr_or(testscript, "pts_golden_config", py::none());
        if (!pn::truthy(golden)) {
            py::object summary = new_summary(with_feature("{f} PTS Summary", feature));
            // The keys of the feature's snapshot serve as the device names of the summary.
            for (py::handle key : py::list(snapshot[feature])) {
                py::dict kw;
                kw["device"] = key;
                kw["message"] = "No comparison to be performed, 'pts_golden_config' is not provided";
                pn::call(summary.attr("summarize_section"), py::tuple(), kw);
            }
            summary.attr("print")();
            logger.info("\n");
            return py::none();
        }
        // On false, branch_path has already made the result call, so nothing more is reported
        // here.
        if (!branch_path(self, testscript, golden)) return py::none();
        // Read again, since branch_path may have replaced the directory with the file below it.
        py::object location = testscript.attr("pts_golden_config");
        py::object golden_snapshot;
        try {
            golden_snapshot = G["unpickle"](location);
        } catch (py::error_already_set &e) {
            if (!pn::is_exception(e)) throw;
            py::dict ekw;
            ekw["from_exception"] = e.value();
            pn::call(
                self.attr("failed"),
                py::make_tuple(with_feature("Failed in processing the provided golden PTS file '{f}', please "
                                            "verify its a valid file",
                                            location)),
                ekw);
            return py::none();
        }
        // A golden file that lacks the feature leaves nothing to compare, which counts as skipped
        // and not as failed.
        if (!pn::contains(golden_snapshot, feature)) {
            self.attr("skipped")(with_feature("No information about '{f}' in the golden config", feature));
            return py::none();
        }
        py::object result = compare(golden_snapshot, snapshot, testscript, testbed, feature);
        if (differs(result, feature))
            self.attr("failed")(
                "Comparison between pts_golden_config and snapshot is different, Check the summary "
                "table for more details");
        return py::none();
    }
    if (cleanup) {
        // The stored dictionary may hold other features as well; the verdict reads only this
        // feature's entry.
        py::object result = compare(kept, snapshot, testscript, testbed, feature);
        if (differs(result, feature))
            self.attr("failed")(
                "Comparison between snapshot taken at common setup and the one taken at common "
                "cleanup are not equal, Check the summary table for more details");
    }
    return py::none();
}

}  // namespace

void register_ProfileSystem(py::module_ &m) {
    // Imported at registration, so a profile module that cannot be loaded shows up then and not in
    // the middle of a run.
    py::module_ profile = py::module_::import("pelorin.utils.profile");
    for (const char *name : {"Profile", "unpickle", "summarize_comparison"})
        m.attr(name) = profile.attr(name);
    pn::ClassBuilder b(m, "ProfileSystem");
    b.attr("__doc__", py::none());
    // The function fetches its arguments by the names in this signature string, so a renamed
    // parameter must be changed in both places.
    b.def("ProfileSystem", "(self, feature, container, testscript, testbed, steps)",
          ProfileSystem_ProfileSystem);
    b.finish();
}

}  // namespace pelorin::harness::stagework
