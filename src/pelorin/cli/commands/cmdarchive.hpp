// The archive of a command's output directory (parse, learn): "<archive_dir>/snapshot.zip".
//
// Header-only, like the other command headers.
#pragma once

#include <pelorin/native/native.hpp>

#include "cmdfiles.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin::cli::commands {

namespace py = pybind11;
namespace pn = pelorin::native;

// ---------------------------------------------------------------------------------------------
// The archive of the output directory: "<archive_dir>/snapshot.zip".
//
// The zip is written through the descriptor of a new file of a name of its own (made with O_EXCL
// in the archive directory, owner-only), which then takes the name snapshot.zip in one rename: the
// name is never opened, so nothing planted there is written through, and a reader never sees half
// an archive. The output directory is walked through descriptors, each entry opened relative to its
// directory without following a link: regular files and directories go in, symbolic links and
// anything else (FIFOs, sockets, devices) are left out. An archive directory inside the output
// directory leaves the archive out of itself. The walk holds a few descriptors, whatever the depth
// of the tree (ArchiveWriter::add_tree). A file or directory that cannot be read (one the user may
// not read, or one met when the process has no descriptor left) is left out, and everything else
// kept: each is named in an error line, and the command ends with an error that says the archive
// is incomplete, once the archive is in place.

// An open descriptor, closed with its holder.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f = -1) : fd(f) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The names in the open directory `dir` (without "." and ".."), sorted; false when it cannot be read.
inline bool names_in(int dir, std::vector<std::string> &names) {
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        errno = err;
        return false;
    }
    while (dirent *e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return true;
}

// Adds the entries of a directory tree to an open zip, as said above.
class ArchiveWriter {
public:
    // `zip` is the open zipfile.ZipFile; `archive` (the file being written) and `home` (the archive
    // directory) are left out of the archive: the one itself, the other's snapshot.zip.
    ArchiveWriter(py::handle zip, py::handle shutil, const struct stat &archive, const struct stat &home)
        : zip_(pn::borrow(zip)),
          zipfile_(py::module_::import("zipfile")),
          copy_(shutil.attr(PN_STR("copyfileobj"))),
          localtime_(py::module_::import("time").attr("localtime")),
          open_(py::module_::import("io").attr("open")),
          archive_(archive),
          home_(home) {}

    // What could not be read, in the order met: its name in the archive ("" for the top
    // directory, a directory's ending in "/") and why (an errno).
    std::vector<std::pair<std::string, int>> missed;

    // The tree below the open directory `top`, every entry's name in the archive relative to it.
    // Each directory is opened when its turn comes, afresh from `top`, name by name without
    // following a link, and is checked to be the directory that was listed (one put in its place
    // meanwhile is left out): the walk holds a few descriptors whatever the depth of the tree, so a
    // deep tree is archived under any limit of open files.
    void add_tree(int top) {
        struct Visit {
            std::vector<std::string> path;  // the names from `top` down to the directory
            struct stat st;                 // the directory as listed
            std::string prefix;             // its name in the archive, ending in "/" ("" for `top`)
        };
        struct stat top_st;
        if (::fstat(top, &top_st) != 0) {
            missed.emplace_back("", errno);
            return;
        }
        std::vector<Visit> stack;
        stack.push_back({{}, top_st, ""});
        while (!stack.empty()) {
            Visit visit = std::move(stack.back());
            stack.pop_back();
            Descriptor dir(reopen(top, visit.path));
            if (dir.fd < 0) {
                if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR)  // else gone, or replaced
                    missed.emplace_back(visit.prefix, errno);
                continue;
            }
            struct stat here;
            if (::fstat(dir.fd, &here) != 0 || !same_file(here, visit.st)) continue;  // replaced meanwhile
            std::vector<std::pair<std::string, struct stat>> dirs = add_entries(dir.fd, visit.prefix, here);
            // the subdirectories in their order: the last pushed is the first visited
            for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
                Visit sub{visit.path, it->second, visit.prefix + text_name(it->first) + "/"};
                sub.path.push_back(it->first);
                stack.push_back(std::move(sub));
            }
        }
    }

private:
    // The directory at `path` below `top`, opened name by name without following a link, with at
    // most two descriptors open at a time; -1 with errno telling why.
    static int reopen(int top, const std::vector<std::string> &path) {
        int at = ::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (size_t i = 0; at >= 0 && i < path.size(); ++i) {
            int next = ::openat(at, path[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            int err = errno;
            ::close(at);
            errno = err;
            at = next;
        }
        return at;
    }

    // The entries of the open directory `dir` (`here`), their names in the archive starting with
    // `prefix`: its subdirectories and files added, the subdirectories returned for their turn.
    std::vector<std::pair<std::string, struct stat>> add_entries(int dir, const std::string &prefix,
                                                                 const struct stat &here) {
        std::vector<std::pair<std::string, struct stat>> dirs, files;
        std::vector<std::string> names;
        if (!names_in(dir, names)) {
            missed.emplace_back(prefix, errno);
            return dirs;
        }
        bool in_home = same_file(here, home_);
        for (const std::string &name : names) {
            struct stat st;
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) missed.emplace_back(prefix + text_name(name), errno);  // else gone
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                dirs.emplace_back(name, st);
            } else if (S_ISREG(st.st_mode) && !same_file(st, archive_) &&
                       !(in_home && name == "snapshot.zip")) {
                files.emplace_back(name, st);
            }
        }
        for (auto &[name, st] : dirs) add_directory(prefix + text_name(name) + "/", st);
        for (auto &[name, st] : files) add_file(dir, name, prefix + text_name(name));
        return dirs;
    }

    static bool same_file(const struct stat &a, const struct stat &b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }

    // A name of the file system as the archive names it: UTF-8, a byte that is not kept as an escape.
    static std::string text_name(const std::string &name) {
        py::object text = pn::steal(PyUnicode_DecodeUTF8(name.data(), (Py_ssize_t)name.size(), TEXT_ERRORS));
        Py_ssize_t size;
        const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!data) throw py::error_already_set();
        return std::string(data, (size_t)size);
    }

    // zipfile.ZipInfo of `name`, stamped and moded as zipfile.ZipFile.write stamps a file
    py::object entry(const std::string &name, const struct stat &st, unsigned long flags = 0) {
        // zip times start in 1980
        py::object date_time = localtime_(py::float_((double)st.st_mtime))[py::slice(0, 6, 1)];
        if (py::int_(date_time[py::int_(0)]) < py::int_(1980))
            date_time = py::make_tuple(1980, 1, 1, 0, 0, 0);
        py::object info = zipfile_.attr("ZipInfo")(py::str(name), date_time);
        info.attr("external_attr") = py::int_((unsigned long)(st.st_mode & 0xFFFF) << 16 | flags);
        return info;
    }

    void add_directory(const std::string &name, const struct stat &st) {
        py::object info = entry(name, st, 0x10);  // 0x10: a directory, to MS-DOS
        info.attr("compress_size") = py::int_(0);
        info.attr("CRC") = py::int_(0);
        info.attr("file_size") = py::int_(0);
        zip_.attr("mkdir")(info);
    }

    void add_file(int dir, const std::string &name, const std::string &arcname) {
        int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // gone, or a link put in its place meanwhile, is no loss; anything else is
            if (errno != ENOENT && errno != ELOOP) missed.emplace_back(arcname, errno);
            return;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return;
        }
        blocking(fd);
        py::object source;
        try {
            source = open_(fd, "rb");
        } catch (py::error_already_set &) {
            ::close(fd);
            throw;
        }
        pn::then_close(source, [&] {
            py::object info = entry(arcname, st);
            info.attr("file_size") = py::int_((long long)st.st_size);
            info.attr("compress_type") = zipfile_.attr("ZIP_DEFLATED");
            py::object target = zip_.attr("open")(info, "w");
            pn::then_close(target, [&] { copy_(source, target, 1 << 20); });
        });
    }

    py::object zip_, zipfile_, copy_, localtime_, open_;
    struct stat archive_, home_;
};

// A new owner-only file in the open directory `dir` under a name of its own (".snapshot.zip.<hex>"),
// made with O_EXCL; its name is put in `name`.
inline int unique_file(int dir, py::handle path, std::string &name) {
    for (int tries = 0; tries < 64; ++tries) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != (ssize_t)sizeof random) raise_os_error(path, errno);
        static const char HEX[] = "0123456789abcdef";
        name = ".snapshot.zip.";
        for (unsigned char byte : random) {
            name += HEX[byte >> 4];
            name += HEX[byte & 15];
        }
        int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// "<archive_dir>/snapshot.zip" of the output directory `directory`.
inline void make_archive(py::handle os, py::handle shutil, const pn::Logger &logger, py::handle directory,
                         py::handle archive_dir) {
    py::object archive = os.attr(PN_STR("path")).attr(PN_STR("join"))(archive_dir, "snapshot");
    py::object zip_path = pn::concat_str({archive, ".zip"});
    logger.info("Creating archive file: %s.zip", archive);
    make_output_dir(os, archive_dir, "archive directory");
    constexpr int AS_DIRECTORY = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    Descriptor home(::open(PyBytes_AS_STRING(fs_path(archive_dir).ptr()), AS_DIRECTORY));
    if (home.fd < 0) raise_os_error(archive_dir, errno);
    Descriptor tree(::open(PyBytes_AS_STRING(fs_path(directory).ptr()), AS_DIRECTORY));
    if (tree.fd < 0) raise_os_error(directory, errno);
    std::string temporary;
    std::vector<std::pair<std::string, int>> missed;  // what could not be read (ArchiveWriter)
    // the archive holds the console and connection logs: its owner alone may read it
    Descriptor file(unique_file(home.fd, zip_path, temporary));
    if (file.fd < 0) raise_os_error(zip_path, errno);
    pn::undo_on_error(
        [&] {
            struct stat archive_st, home_st;
            if (::fstat(file.fd, &archive_st) != 0 || ::fstat(home.fd, &home_st) != 0)
                raise_os_error(zip_path, errno);
            py::dict kw;
            kw["closefd"] = false;
            py::object stream =
                pn::call(py::module_::import("io").attr("open"), py::make_tuple(file.fd, "wb"), kw);
            pn::then_close(stream, [&] {
                py::object zipfile = py::module_::import("zipfile");
                py::object zip = zipfile.attr("ZipFile")(stream, "w", zipfile.attr("ZIP_DEFLATED"));
                pn::then_close(zip, [&] {
                    ArchiveWriter writer(zip, shutil, archive_st, home_st);
                    writer.add_tree(tree.fd);
                    missed = std::move(writer.missed);
                });
            });
            if (::renameat(home.fd, temporary.c_str(), home.fd, "snapshot.zip") != 0)
                raise_os_error(zip_path, errno);
        },
        [&] { ::unlinkat(home.fd, temporary.c_str(), 0); });
    if (missed.empty()) return;
    // what could not be read: each named in the log, and the command ends saying the archive lacks it
    py::object first;
    for (const auto &[name, err] : missed) {
        py::object path = pn::concat_str(
            {directory, "/", pn::steal(PyUnicode_FromStringAndSize(name.data(), (Py_ssize_t)name.size()))});
        py::str why(::strerror(err));
        logger.error("Could not archive '%s': %s", path, why);
        if (!first) first = pn::concat_str({"'", path, "' could not be read: ", why});
    }
    py::object count = py::str(std::to_string(missed.size()));
    pn::raise_exc(py::handle(PyExc_OSError)(
        missed.size() == 1 ? pn::concat_str({"The archive '", zip_path, "' is incomplete: ", first})
                           : pn::concat_str({"The archive '", zip_path, "' is incomplete: ", count,
                                             " files or directories could not be read (each is logged), the "
                                             "first ",
                                             first})));
}

}  // namespace pelorin::cli::commands
