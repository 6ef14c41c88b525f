#pragma once
// The project's command-line tools (simcan, sdo_node) run as separate processes, as a person or
// a script would run them: started from beside the test binary with their output on pipes.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kiv::test {

// The tool `name`, built next to the test binary.
inline std::string tool_path(const std::string& name) {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

struct StartedTool {
    pid_t pid = -1;
    int out = -1;  // read end of the tool's stdout
    int err = -1;  // read end of its stderr; at its end at once when stderr was not captured
};

// Starts tool `name` with `args`, its stdout on a pipe, and its stderr on another pipe or, when
// `capture_stderr` is false, on the test's own stderr. The pipes are close-on-exec, so tools
// that parallel tests start never hold each other's pipes open. Everything the child needs is
// made before the fork: the test process has other threads, and the child may not allocate.
inline StartedTool start_tool(const std::string& name, std::vector<std::string> args,
                              bool capture_stderr = true) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string path = tool_path(name);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        if (capture_stderr) {
            ::dup2(err[1], STDERR_FILENO);
        }
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    return StartedTool{pid, out[0], err[0]};
}

// Everything `fd` gives until its end.
inline std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Waits for `child` to end: its exit status, or 128 + the signal that ended it.
inline int wait_status(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What a tool run to its end left: its exit status and everything it wrote.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs tool `name` with `args` to its end. Its stdout is read to the end before its stderr: for
// tools that write little on stderr.
inline ToolRun run_tool(const std::string& name, std::vector<std::string> args) {
    ToolRun run;
    const StartedTool tool = start_tool(name, std::move(args));
    run.out = read_to_end(tool.out);
    run.err = read_to_end(tool.err);
    ::close(tool.out);
    ::close(tool.err);
    run.status = wait_status(tool.pid);
    return run;
}

// Runs `body` in a forked child and returns the text it returned ("exception: ..." when it
// threw): for checks that change their process for good (a seccomp filter, a network
// namespace). The child never returns into the test runner. "SKIP: no pipe" when no pipe could
// be made.
inline std::string report_from_child(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return "SKIP: no pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string report;
        try {
            report = body();
        } catch (const std::exception& failure) {
            report = std::string("exception: ") + failure.what();
        }
        ssize_t ignored = ::write(pipe_fds[1], report.data(), report.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    const std::string report = read_to_end(pipe_fds[0]);
    ::close(pipe_fds[0]);
    wait_status(child);
    return report;
}

// How many file descriptors this process has open.
inline std::size_t open_descriptors() {
    const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<std::size_t>(
        std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)));
}

}  // namespace kiv::test
