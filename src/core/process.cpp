/*
 * Runs a program as a child process, feeds its stdin, collects its output and stops it on
 * cancellation, a time limit or too much output. run_process() prepares strings and pipes, then
 * hands a SpawnJob to one launcher thread, which forks; the child reports a failed exec back
 * through a pipe of its own. A poll loop then moves data until the pipes are closed, and
 * wait_child() collects the exit status. Once a child has started, every way out of run_process()
 * must see to it that it is reaped.
 */
#include "core/process.hpp"

#include "core/os_error.hpp"
#include "core/unique_fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <future>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kestrune {

namespace {

    using Clock = std::chrono::steady_clock;

    // How often a run looks at its CancelFlag while it waits on the child.
    constexpr std::chrono::milliseconds CANCEL_CHECK_INTERVAL { 100 };

    // Descriptors 0 to 2 may be free when the application was started with them closed; a pipe end there would
    // be overwritten by the child's own dup2 calls, so every descriptor handed to a child is moved above them.
    int above_standard_streams(int fd)
    {
        // A failed open (-1) passes through with errno untouched, so callers can wrap the opening
        // call directly.
        if (fd < 0 || fd > 2)
            return fd;
        // Picks the lowest free descriptor from 3 up and keeps it close-on-exec.
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        // close() may change errno, and callers read it when the move failed.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return moved;
    }

    struct Pipe {
        UniqueFd read;
        UniqueFd write;
    };

    // The error is the errno value of the step that failed.
    std::expected<Pipe, int> make_pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return std::unexpected(errno);
        const int r = above_standard_streams(fds[0]);
        if (r < 0) {
            // above_standard_streams() has already closed fds[0] by now, so only the write end is
            // left to close.
            const int e = errno;
            ::close(fds[1]);
            return std::unexpected(e);
        }
        const int w = above_standard_streams(fds[1]);
        if (w < 0) {
            // fds[1] is closed at this point; the read end is still a plain number that nothing
            // owns yet.
            const int e = errno;
            ::close(r);
            return std::unexpected(e);
        }
        return Pipe { UniqueFd(r), UniqueFd(w) };
    }

    // Takes the place of a pipe for a stream the caller does not use: reading gives end of file at
    // once, writing discards.
    std::expected<UniqueFd, int> open_null(int flags)
    {
        const int fd = above_standard_streams(::open("/dev/null", flags | O_CLOEXEC));
        if (fd < 0)
            return std::unexpected(errno);
        return UniqueFd(fd);
    }

    // Writing to a pipe whose reader is gone raises SIGPIPE, which by default ends the whole
    // program. Ignored, it lets write() fail with EPIPE, which run_process() reports as a write
    // failure. The setting holds for the whole process, so child_main() has to undo it.
    void ignore_sigpipe_once()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            struct sigaction action { };
            action.sa_handler = SIG_IGN;
            sigemptyset(&action.sa_mask);
            ::sigaction(SIGPIPE, &action, nullptr);
        });
    }

    // A NUL is shown as \0, so the text after it stays visible when the message is handled as a C
    // string.
    std::string quoted_name(std::string_view text)
    {
        std::string out = "\"";
        for (char c : text) {
            if (c == '\0')
                out += "\\0";
            else if (c == '"' || c == '\\')
                out += std::string("\\") + c;
            else
                out += c;
        }
        return out + "\"";
    }

    // The system takes these texts as C strings, so "a\0b" would reach the child as "a". A name
    // with "=" would shift the split: "A=B" set to "c" gives "A=B=c", which reads as A holding
    // "B=c".
    std::optional<std::string> refused_text(const ProcessOptions& options)
    {
        if (options.program.find('\0') != std::string::npos)
            return "the program name " + quoted_name(options.program) + " holds a NUL character";
        for (const std::string& arg : options.args)
            if (arg.find('\0') != std::string::npos)
                return "the argument " + quoted_name(arg) + " holds a NUL character";
        for (const auto& [name, value] : options.extra_env) {
            if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
                return "invalid environment variable name " + quoted_name(name);
            if (value.find('\0') != std::string::npos)
                return "the value of environment variable " + quoted_name(name) + " holds a NUL character";
        }
        return std::nullopt;
    }

    // The inherited environment with the extra variables put in place of same-named ones.
    std::vector<std::string> child_environment(const ProcessOptions& options)
    {
        // When a name occurs twice in extra_env, the later value wins.
        std::map<std::string, std::string, std::less<>> extra;
        for (const auto& [name, value] : options.extra_env)
            extra.insert_or_assign(name, value);
        std::vector<std::string> entries;
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string_view text(*entry);
            // Without a "=" find() gives npos, and the whole entry counts as the name.
            const std::string_view name = text.substr(0, text.find('='));
            if (!extra.contains(name))
                entries.emplace_back(text);
        }
        for (const auto& [name, value] : extra)
            entries.push_back(name + "=" + value);
        return entries;
    }

    // Where the program may be, in the order the shell would try: the program itself when it names a path, else
    // each directory of the child's PATH (an empty entry meaning the current folder).
    std::vector<std::string> program_candidates(const std::string& program, const std::vector<std::string>& env)
    {
        // A name with a slash is used as it stands, and PATH is not looked at.
        if (program.empty() || program.find('/') != std::string::npos)
            return { program };
        // Holds only when the child's environment has no PATH entry. "PATH=" with nothing behind
        // it replaces it and leads to the current folder alone.
        std::string path = "/bin:/usr/bin";
        for (const std::string& entry : env)
            if (entry.starts_with("PATH="))
                path = entry.substr(5);
        std::vector<std::string> out;
        std::size_t start = 0;
        while (true) {
            const std::size_t end = path.find(':', start);
            // For "ls" and the path "/bin::/opt" the candidates are "/bin/ls", "ls" and "/opt/ls".
            const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
            out.push_back(dir.empty() ? program : dir + "/" + program);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return out;
    }

    // Everything the child needs, prepared before the fork: between fork and exec only system calls are made.
    struct SpawnJob {
        // These pointers, like those in `argv` and `envp`, borrow from strings owned by
        // run_process(), which must stay unchanged until spawn() returns.
        std::vector<const char*> candidates;
        std::vector<char*> argv;
        std::vector<char*> envp;
        int child_stdin = -1;
        int child_stdout = -1;
        int child_stderr = -1;
        // The outcome: a pid when the exec went through, else -1 with the errno value in `error`.
        pid_t pid = -1;
        int error = 0;
        // Fulfilled by the launcher thread when the two fields above are final; unused when the
        // job is run directly.
        std::promise<void> done;
    };

    // Leaves through _exit(), because exit() would run the program's exit handlers and flush stdio
    // buffers copied from the parent. The status 127 is not passed on: spawn_now() reaps this
    // child itself.
    [[noreturn]] void child_fail(int report_fd, int error)
    {
        [[maybe_unused]] const ssize_t n = ::write(report_fd, &error, sizeof error);
        ::_exit(127);
    }

    // Runs in a copy of the program that has just the forking thread. A lock another thread held
    // at the fork stays locked here, so even an allocation could hang. The new process group lets
    // kill_group_and_reap() reach the child's own children as well.
    [[noreturn]] void child_main(const SpawnJob& job, int report_fd, pid_t parent)
    {
        ::setpgid(0, 0);
        // The child goes when the program goes; the signal is tied to the launcher thread, which lives as long as
        // the program does.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl() took effect, and then no signal would come. A
        // changed parent pid gives that away.
        if (::getppid() != parent)
            ::_exit(127);

        // Ignored signals (SIGPIPE above all) and the launcher's blocked ones would otherwise carry over.
        struct sigaction action { };
        action.sa_handler = SIG_DFL;
        // SIGKILL and SIGSTOP cannot be changed. A number the system refuses is simply passed
        // over.
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP)
                ::sigaction(sig, &action, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);

        // dup2() clears close-on-exec on the copy, so 0 to 2 survive the exec while the originals
        // close. The originals lie above 2, so no copy overwrites a source still to be used.
        if (::dup2(job.child_stdin, 0) < 0 || ::dup2(job.child_stdout, 1) < 0 || ::dup2(job.child_stderr, 2) < 0)
            child_fail(report_fd, errno);

        int last_error = ENOENT;
        bool denied = false;
        // execve() returns only on failure, so reaching the next line means this candidate did not
        // start.
        for (const char* candidate : job.candidates) {
            ::execve(candidate, job.argv.data(), job.envp.data());
            const int e = errno;
            switch (e) {
            // Remembered while the search goes on, since a later directory may hold a program that
            // can run. If none does, EACCES is reported in preference to a later ENOENT, as it
            // says more.
            case EACCES:
                denied = true;
                [[fallthrough]];
            // These errors mean that this candidate cannot be reached, which says nothing about
            // the next one.
            case ENOENT:
            case ENOTDIR:
            case ELOOP:
            case ENAMETOOLONG:
            case ESTALE:
            case ENODEV:
            case ETIMEDOUT:
                last_error = e;
                continue;
            // The file was found but cannot be run, for example ENOEXEC for an unknown format;
            // trying further directories would hide that.
            default:
                child_fail(report_fd, e);
            }
        }
        child_fail(report_fd, denied ? EACCES : last_error);
    }

    // Forks and waits until the exec has either worked or failed. Both ends of the report pipe are
    // close-on-exec: a successful exec closes the child's write end and the read gives 0 bytes,
    // while child_fail() sends one int first.
    void spawn_now(SpawnJob& job)
    {
        auto report = make_pipe();
        if (!report) {
            job.error = report.error();
            return;
        }
        // Taken before the fork, so the child has the right pid to compare with getppid().
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0)
            child_main(job, report->write.get(), parent);
        if (pid < 0) {
            job.error = errno;
            return;
        }
        // Also set from this side, so the group exists before anyone may signal it.
        ::setpgid(pid, pid);
        // While this side held a write end open, the read below would not see end of file after a
        // successful exec.
        report->write.reset();
        int child_error = 0;
        ssize_t n;
        do
            n = ::read(report->read.get(), &child_error, sizeof child_error);
        while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof child_error)) {
            int status = 0;
            // The child is on its way to _exit(), so this wait is short; without it a zombie would
            // remain.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
            job.error = child_error;
            return;
        }
        job.pid = pid;
    }

    // Starts children from one long-lived thread: the parent-death signal fires when the thread that forked the
    // child ends, and task threads end long before the program does.
    class Launcher {
    public:
        Launcher()
            : m_thread([this] { serve(); })
        {
            m_thread.detach();
        }

        // Blocks until the launcher thread has dealt with the job. That is why a pointer to a job
        // on the caller's stack can go into the queue.
        void spawn(SpawnJob& job)
        {
            std::future<void> done = job.done.get_future();
            {
                std::lock_guard lock(m_mutex);
                m_jobs.push_back(&job);
            }
            m_wake.notify_one();
            done.wait();
        }

    private:
        // Takes jobs one at a time in the order queued. The lock is released before the fork, so
        // other threads can queue jobs meanwhile.
        void serve()
        {
            while (true) {
                SpawnJob* job = nullptr;
                {
                    std::unique_lock lock(m_mutex);
                    m_wake.wait(lock, [this] { return !m_jobs.empty(); });
                    job = m_jobs.front();
                    m_jobs.pop_front();
                }
                spawn_now(*job);
                // The loop does not use the job after this, as its owner may destroy it once
                // woken.
                job->done.set_value();
            }
        }

        std::mutex m_mutex;
        std::condition_variable m_wake;
        std::deque<SpawnJob*> m_jobs;
        // Declared last because members are built in this order and the thread uses the mutex, the
        // condition and the queue as soon as it starts.
        std::thread m_thread;
    };

    void spawn(SpawnJob& job)
    {
        // Never destroyed: its thread serves until the program ends.
        static Launcher* const launcher = []() -> Launcher* {
            // The initialiser runs once, so a failure to start the thread is kept as nullptr for
            // the rest of the program.
            try {
                return new Launcher;
            } catch (const std::system_error&) {
                return nullptr;
            }
        }();
        // Without a launcher the calling thread forks, and the parent-death signal is then tied to
        // that thread.
        if (launcher)
            launcher->spawn(job);
        else
            spawn_now(job);
    }

    // The negative pid signals the whole process group; the second kill reaches the child itself
    // even if its group could not be set up. The child must not have been reaped before, as its
    // pid could by then belong to another process.
    void kill_group_and_reap(pid_t pid)
    {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    }

    // The child may still be ending on its own after a failed read or write; it is waited for in the background
    // so that it never lingers as a zombie.
    void reap_in_background(pid_t pid)
    {
        try {
            std::thread([pid] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
            }).detach();
        } catch (const std::system_error&) {
            // With no thread to wait in, a child left running could block the caller without
            // limit, so it is killed.
            kill_group_and_reap(pid);
        }
    }

    // Holds the flag by reference, so the options passed to run_process() must outlive it. No
    // deadline means no time limit.
    struct Stopper {
        const CancelFlag& cancel;
        std::optional<Clock::time_point> deadline;

        // Why the run must stop now, if it must.
        std::optional<ProcessFailure> reason() const
        {
            // Cancellation is looked at first and is the reason given when the deadline has passed
            // as well.
            if (is_cancelled(cancel))
                return ProcessFailure::cancelled;
            if (deadline && Clock::now() >= *deadline)
                return ProcessFailure::timed_out;
            return std::nullopt;
        }

        // How long one wait may block before the flag and the clock are looked at again.
        int slice_ms() const
        {
            auto slice = CANCEL_CHECK_INTERVAL;
            if (deadline) {
                // Rounded up: 0.4 ms left becomes a wait of 1 ms, where rounding down would give 0
                // and make the loop spin. With 250 ms left the slice is 100 ms, with 30 ms it is
                // 30, and after the deadline it is 0.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                slice = std::clamp(left, std::chrono::milliseconds(0), slice);
            }
            return static_cast<int>(slice.count());
        }
    };

    ProcessError stopped(ProcessFailure reason)
    {
        return { reason, reason == ProcessFailure::cancelled ? "the run was cancelled" : "the time limit passed" };
    }

    // Sets either the exit code or the signal, so a child that was killed is told apart from one
    // that returned a number.
    void record_status(ProcessOutput& out, int status)
    {
        if (WIFEXITED(status))
            out.exit_code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            out.signal = WTERMSIG(status);
    }

    // Waits for the child after its output has ended; the run may still be stopped while it lingers.
    std::optional<ProcessError> wait_child(pid_t pid, const Stopper& stopper, ProcessOutput& out)
    {
        // The descriptor becomes readable when the child ends, so poll() can wait for that with a
        // time limit, which waitpid() lacks.
        UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        auto pause = std::chrono::milliseconds(1);
        while (true) {
            int status = 0;
            // WNOHANG gives 0 while the child still runs, which leaves room to look at the
            // stopper. Asking here first means that a child which has already ended counts as
            // finished even if the deadline has just passed.
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                record_status(out, status);
                return std::nullopt;
            }
            if (r < 0 && errno != EINTR) {
                // The status is lost but the output is not: the run still succeeds, with the
                // reason kept in `wait_error`.
                out.wait_error = last_os_error_text();
                return std::nullopt;
            }
            if (auto reason = stopper.reason()) {
                kill_group_and_reap(pid);
                return stopped(*reason);
            }
            if (pidfd.is_open()) {
                // The result is not needed: whether the child ended, the slice ran out or a signal
                // came, the loop asks waitpid() again.
                pollfd p { pidfd.get(), POLLIN, 0 };
                ::poll(&p, 1, stopper.slice_ms());
            } else {
                // No process descriptors (old kernel): look again after a growing pause.
                std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(stopper.slice_ms())));
                // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, less when the stopper's slice
                // is shorter.
                pause = std::min(pause * 2, std::chrono::milliseconds(50));
            }
        }
    }

} // namespace

// Looks through the candidates run_process() would try with no extra environment variables.
bool program_found(const std::string& program)
{
    ProcessOptions inherited;
    inherited.program = program;
    for (const std::string& candidate : program_candidates(program, child_environment(inherited))) {
        struct stat st { };
        // A directory can pass the X_OK test too, hence the check for a regular file. stat()
        // follows symbolic links, so a link to a program counts.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

std::expected<ProcessOutput, ProcessError> run_process(const ProcessOptions& options)
{
    ignore_sigpipe_once();
    // The clock starts here, so starting the child counts towards the time limit.
    const Stopper stopper { options.cancel,
        options.time_limit ? std::optional(Clock::now() + *options.time_limit) : std::nullopt };
    if (auto refused = refused_text(options))
        return std::unexpected(ProcessError { ProcessFailure::start, *refused });
    if (auto reason = stopper.reason())
        return std::unexpected(stopped(*reason));

    // Built before the candidates because the search uses the child's PATH, which extra_env may
    // have replaced.
    std::vector<std::string> env = child_environment(options);
    std::vector<std::string> candidates = program_candidates(options.program, env);
    std::vector<std::string> argv_texts;
    argv_texts.reserve(options.args.size() + 1);
    // argv[0] is the name as the caller gave it, not the candidate that is found.
    argv_texts.push_back(options.program);
    argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());

    SpawnJob job;
    // Pointers are taken once the vectors are complete: growing one later could move its strings,
    // and short strings keep their characters inside the object.
    for (const std::string& c : candidates)
        job.candidates.push_back(c.c_str());
    for (std::string& a : argv_texts)
        job.argv.push_back(a.data());
    // execve() finds the end of both lists by a null pointer.
    job.argv.push_back(nullptr);
    for (std::string& e : env)
        job.envp.push_back(e.data());
    job.envp.push_back(nullptr);

    auto start_error = [](int e) { return std::unexpected(ProcessError { ProcessFailure::start, os_error_text(e) }); };

    // The `our_` ends stay in this process, the `child_` ones go to the child. As owners they
    // close themselves on the early returns below.
    UniqueFd our_stdin, our_stdout, our_stderr;
    UniqueFd child_stdin, child_stdout, child_stderr;
    if (options.input) {
        auto p = make_pipe();
        if (!p)
            return start_error(p.error());
        our_stdin = std::move(p->write);
        child_stdin = std::move(p->read);
    } else {
        auto n = open_null(O_RDONLY);
        if (!n)
            return start_error(n.error());
        child_stdin = std::move(*n);
    }
    {
        auto p = make_pipe();
        if (!p)
            return start_error(p.error());
        our_stdout = std::move(p->read);
        child_stdout = std::move(p->write);
    }
    if (options.capture_stderr) {
        auto p = make_pipe();
        if (!p)
            return start_error(p.error());
        our_stderr = std::move(p->read);
        child_stderr = std::move(p->write);
    } else {
        auto n = open_null(O_WRONLY);
        if (!n)
            return start_error(n.error());
        child_stderr = std::move(*n);
    }
    job.child_stdin = child_stdin.get();
    job.child_stdout = child_stdout.get();
    job.child_stderr = child_stderr.get();

    spawn(job);
    // Our copies of the child's ends must go. While we held a write end, reading the output would
    // not reach end of file, and while we held the read end of stdin, a child that had gone would
    // not show as EPIPE.
    child_stdin.reset();
    child_stdout.reset();
    child_stderr.reset();
    if (job.pid < 0)
        return start_error(job.error);
    const pid_t pid = job.pid;

    // A blocking write of a large input could hang while the child is itself stuck writing output
    // nobody reads. The two ends of a pipe have separate flags, so the child's ends stay blocking.
    for (const UniqueFd* fd : { &our_stdin, &our_stdout, &our_stderr })
        if (fd->is_open())
            ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);

    ProcessOutput out;
    // The next input byte to write is pieces[piece][offset].
    std::size_t piece = 0;
    std::size_t offset = 0;
    const std::vector<std::string> no_input;
    const std::vector<std::string>& pieces = options.input ? *options.input : no_input;
    // Keeps the rule that an open `our_stdin` has bytes left to write. With "ab", "" and "c",
    // writing two bytes moves from piece 0 past the empty piece 1 to piece 2. After the last piece
    // stdin is closed, which is the child's end of file.
    auto skip_empty_pieces = [&] {
        while (piece < pieces.size() && offset >= pieces[piece].size()) {
            ++piece;
            offset = 0;
        }
        if (piece >= pieces.size())
            our_stdin.reset();
    };
    if (our_stdin.is_open())
        skip_empty_pieces();

    // Takes the error by value, as the resets could change errno. Closing the pipes first lets a
    // child that waits on them go on and end.
    auto give_up = [&](ProcessFailure failure, int error) {
        our_stdin.reset();
        our_stdout.reset();
        our_stderr.reset();
        reap_in_background(pid);
        return std::unexpected(ProcessError { failure, os_error_text(error) });
    };

    std::array<char, 65536> buffer;
    // A closed descriptor drops out of the next round, and the loop ends when all three are
    // closed.
    while (our_stdin.is_open() || our_stdout.is_open() || our_stderr.is_open()) {
        if (auto reason = stopper.reason()) {
            kill_group_and_reap(pid);
            return std::unexpected(stopped(*reason));
        }
        std::array<pollfd, 3> polls {};
        nfds_t count = 0;
        // Matches each poll entry to its descriptor, as closed ones are left out and the positions
        // shift.
        std::array<UniqueFd*, 3> owners {};
        if (our_stdin.is_open()) {
            polls[count] = { our_stdin.get(), POLLOUT, 0 };
            owners[count++] = &our_stdin;
        }
        if (our_stdout.is_open()) {
            polls[count] = { our_stdout.get(), POLLIN, 0 };
            owners[count++] = &our_stdout;
        }
        if (our_stderr.is_open()) {
            polls[count] = { our_stderr.get(), POLLIN, 0 };
            owners[count++] = &our_stderr;
        }
        // On a timeout the `revents` stay 0, so the pass below does nothing and the stopper is
        // asked again.
        const int ready = ::poll(polls.data(), count, stopper.slice_ms());
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return give_up(ProcessFailure::read, errno);
        }
        for (nfds_t i = 0; i < count; ++i) {
            // Tests for any event, not just the requested one: a hang-up or error is also reported
            // here, and the read or write that follows brings it out.
            if (polls[i].revents == 0)
                continue;
            UniqueFd& fd = *owners[i];
            if (&fd == &our_stdin) {
                const std::string& text = pieces[piece];
                const ssize_t n = ::write(fd.get(), text.data() + offset, text.size() - offset);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EINTR)
                        continue;
                    // A child that closes its stdin before taking the whole input ends up here
                    // with EPIPE, and the run fails.
                    return give_up(ProcessFailure::write, errno);
                }
                // A pipe may take just part of the text; the rest goes out in later rounds.
                offset += static_cast<std::size_t>(n);
                skip_empty_pieces();
            } else {
                const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
                if (n < 0) {
                    if (errno == EAGAIN || errno == EINTR)
                        continue;
                    return give_up(ProcessFailure::read, errno);
                }
                // End of file comes when the last write end is closed, so a grandchild that
                // inherited the stream keeps it open after the child has ended.
                if (n == 0) {
                    fd.reset();
                    continue;
                }
                std::string& sink = &fd == &our_stdout ? out.stdout_bytes : out.stderr_bytes;
                sink.append(buffer.data(), static_cast<std::size_t>(n));
                // The limit covers both streams together and is checked after the append. With a
                // limit of 10, ten bytes pass and the eleventh stops the run.
                if (options.max_output_bytes
                    && out.stdout_bytes.size() + out.stderr_bytes.size() > *options.max_output_bytes) {
                    kill_group_and_reap(pid);
                    return std::unexpected(ProcessError { ProcessFailure::too_much_output,
                        "the output passed " + std::to_string(*options.max_output_bytes) + " bytes" });
                }
            }
        }
    }

    // Closed pipes do not mean an ended child: it may have closed its output and gone on working.
    if (auto stop = wait_child(pid, stopper, out))
        return std::unexpected(*stop);
    return out;
}

} // namespace kestrune
