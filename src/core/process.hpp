#pragma once

// Child processes (script runtimes, external tool servers, openers).
//
// A child is started directly, never through a shell: the program is looked up on the search path like a shell
// would, every argument is passed whole. It runs in a process group of its own, so that stopping it also stops
// whatever it started, and it is killed when the program ends (parent-death signal). Standard input is either the
// null device or a pipe that receives the given bytes and is then closed; standard output is always captured;
// standard error is captured or sent to the null device. Input and output are served side by side, so a child
// that writes much before it reads is never stuck on a full pipe. The application ignores SIGPIPE from the first
// start on, so a child that closes its input early turns a write into an error ("Broken pipe (os error 32)").
//
// Every child is waited for: on the normal path before run_process returns; when the run is stopped (CancelFlag
// or time limit) after its process group has been killed; when reading or writing failed by a background waiter,
// since the child may still be ending on its own.

#include "core/cancel.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune {

struct ProcessOptions {
    // The program: a path when it holds a "/", else a name looked up in the directories of PATH (the PATH of
    // the child's environment, "/bin:/usr/bin" when there is none).
    std::string program;
    // The arguments after the program name, each passed whole.
    std::vector<std::string> args;
    // Added to the inherited environment; a name given here replaces an inherited variable of that name. Names
    // must not be empty or hold "=" or NUL; no text may hold NUL.
    std::vector<std::pair<std::string, std::string>> extra_env;
    // When set, standard input is a pipe: the pieces are written in order, each as one write request, and the
    // pipe is then closed. When none, standard input is the null device.
    std::optional<std::vector<std::string>> input;
    // Standard error captured (true) or sent to the null device (false).
    bool capture_stderr = false;
    // Stops the run: the child's process group is killed and the child waited for.
    CancelFlag cancel;
    // Longest time from the start to the end of the child; when it passes, the run is stopped as by cancel.
    std::optional<std::chrono::milliseconds> time_limit;
    // Most bytes standard output and standard error may bring together; a child that writes more is stopped
    // as by cancel, so one that never stops writing cannot use up the program's memory.
    std::optional<std::size_t> max_output_bytes;
};

enum class ProcessFailure {
    start, // the program could not be started (the text is the system's, or says which name or text is refused)
    write, // writing the input failed (the system's text)
    read, // reading the output failed (the system's text)
    cancelled, // the CancelFlag was set; the process group was killed
    timed_out, // the time limit passed; the process group was killed
    too_much_output, // the output passed max_output_bytes; the process group was killed
};

struct ProcessError {
    ProcessFailure failure;
    std::string text;
};

struct ProcessOutput {
    std::string stdout_bytes;
    std::string stderr_bytes; // empty unless captured
    // The exit code, or none when the child was ended by a signal or could not be waited for.
    std::optional<int> exit_code;
    int signal = 0; // the signal that ended the child, 0 when none
    std::optional<std::string> wait_error; // the system's text when waiting for the child failed
};

// Starts the child, serves its input and output until both are done, and waits for it.
std::expected<ProcessOutput, ProcessError> run_process(const ProcessOptions& options);

// Whether run_process, given the inherited environment, would find `program` as an executable file: the path it
// names, or the name in a directory of PATH. For choosing between names that a program goes by on different
// systems.
bool program_found(const std::string& program);

} // namespace kestrune
