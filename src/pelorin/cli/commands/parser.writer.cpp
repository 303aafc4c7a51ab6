// pelorin.cli.commands.parser: the turn's file writer. A device's commands leave two files each (the
// console and the parsed structure); creating a file costs more than parsing a command's output on
// some file systems, so a thread of the writer's own creates and writes them while the next command
// is answered. It runs only system calls (no interpreter, no allocation): the calling thread makes
// and frees every operation. Files are opened as open_in opens them, one at a time, in the order
// they were asked for.
#include <pelorin/native/native.hpp>

#include "parser.hpp"

namespace pn = pelorin::native;
namespace py = pybind11;

namespace pelorin::cli::commands::parser {

// How long what is asked for may wait for the thread: a console file shows a command's records
// within it while the command runs (a device that hangs is seen hanging).
constexpr std::chrono::milliseconds PERIOD(10);
// How many operations may wait for the thread before it is woken for them (one wake-up for some ten
// commands' files).
constexpr size_t BACKLOG = 64;

FileWriter::FileWriter(int dir_fd) : dir_(dir_fd) {
    try {
        thread_ = std::thread([this] { work(); });
    } catch (const std::system_error &) {
        // no thread to be had: every operation runs when it is asked for
    }
}

FileWriter::~FileWriter() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            if (waiting_) work_.notify_one();
        }
        // what was asked is written before the thread ends
        Py_BEGIN_ALLOW_THREADS thread_.join();
        Py_END_ALLOW_THREADS
    }
    if (fd_ >= 0) ::close(fd_);
}

int FileWriter::run(const Op &op) {
    switch (op.kind) {
        case Op::Open:
            if (fd_ >= 0) ::close(fd_);
            fd_ = open_in(dir_, op.bytes.c_str(), op.mode, op.access);
            return fd_ < 0 ? errno : 0;
        case Op::Write:
            for (size_t done = 0; done < op.bytes.size();) {
                ssize_t n = ::write(fd_, op.bytes.data() + done, op.bytes.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return errno;
                done += static_cast<size_t>(n);
            }
            return 0;
        case Op::Close: {
            int fd = fd_;
            fd_ = -1;
            return fd >= 0 && ::close(fd) != 0 ? errno : 0;
        }
    }
    return 0;
}

void FileWriter::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (next_ == end_) {
            idle_.notify_all();
            if (stop_) return;
            // the caller hands work over without waking the thread (a wake-up costs it more than the
            // record it would carry): what it asks for is taken up within one PERIOD, at once when
            // BACKLOG operations wait, or when it waits for them
            waiting_ = true;
            work_.wait_for(lock, PERIOD);
            waiting_ = false;
            continue;
        }
        // up to BATCH operations at a time: they stay where they are meanwhile (the caller adds at the
        // end and frees only what is done)
        constexpr size_t BATCH = 64;
        const Op *batch[BATCH];
        size_t first = next_, count = std::min(end_ - next_, BATCH), last = first + count;
        for (size_t i = 0; i < count; ++i) batch[i] = &ops_[first + i - base_];
        bool skip = failed_;
        lock.unlock();
        int err = 0;
        size_t failed_at = 0;
        for (size_t i = 0; i < count; ++i) {
            const Op &op = *batch[i];
            if (!skip && !err) {
                err = run(op);
                if (err) failed_at = first + i;
            } else if (op.kind == Op::Close && fd_ >= 0) {
                ::close(std::exchange(fd_, -1));
            }
        }
        lock.lock();
        if (err && !failed_) {
            failed_ = true;
            error_ = err;
            error_at_ = failed_at;
        }
        next_ = last;
    }
}

void FileWriter::push(Op *ops, size_t count) {
    if (!thread_.joinable()) {
        // inline: an error is the caller's at once
        for (size_t i = 0; i < count; ++i)
            if (int err = run(ops[i])) raise_os_error(ops[i].path, err);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // what the thread has done is freed here, on the calling thread; a failed operation is kept
    // for the file it names
    size_t keep = failed_ ? error_at_ : next_;
    while (base_ < keep) {
        ops_.pop_front();
        ++base_;
    }
    for (size_t i = 0; i < count; ++i) ops_.push_back(std::move(ops[i]));
    end_ += count;
    // a backlog this long is taken up at once: what is left when the turn ends is waited for
    if (waiting_ && end_ - next_ >= BACKLOG) work_.notify_one();
}

void FileWriter::open(std::string name, py::handle path, Mode mode, Access access) {
    raise_failure();
    Op op{Op::Open, mode, access, std::move(name), py::reinterpret_borrow<py::object>(path)};
    push(&op, 1);
    open_ = true;
}

void FileWriter::write(std::string data, py::handle path) {
    if (data.empty()) return;
    Op op{Op::Write, Mode::Fresh, Access::Shared, std::move(data), py::reinterpret_borrow<py::object>(path)};
    push(&op, 1);
}

void FileWriter::close(py::handle path) {
    if (!open_) return;
    open_ = false;
    Op op{Op::Close, Mode::Fresh, Access::Shared, std::string(), py::reinterpret_borrow<py::object>(path)};
    push(&op, 1);
}

void FileWriter::whole(std::string name, py::handle path, Mode mode, Access access, std::string data) {
    raise_failure();
    py::object p = py::reinterpret_borrow<py::object>(path);
    Op ops[3] = {{Op::Open, mode, access, std::move(name), p},
                 {Op::Write, mode, access, std::move(data), p},
                 {Op::Close, mode, access, std::string(), p}};
    push(ops, 3);
}

void FileWriter::finish() {
    if (thread_.joinable()) {
        Py_BEGIN_ALLOW_THREADS {
            std::unique_lock<std::mutex> lock(mutex_);
            if (waiting_ && next_ != end_) work_.notify_one();
            idle_.wait(lock, [this] { return next_ == end_; });
        }
        Py_END_ALLOW_THREADS
    }
    raise_failure();
}

void FileWriter::raise_failure() {
    if (!thread_.joinable()) return;
    py::object path;
    int err;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failed_ || reported_) return;
        reported_ = true;
        err = error_;
        path = ops_[error_at_ - base_].path;
    }
    raise_os_error(path, err);
}

}  // namespace pelorin::cli::commands::parser
