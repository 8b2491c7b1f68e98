#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

std::string run(const std::vector<std::string> &argv, int *status, bool quiet) {
    int ignored = 0;
    int &result = status != nullptr ? *status : ignored;
    result = -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fprintf(stderr, "%s: cannot run %s: %s\n", program_invocation_short_name, argv[0].c_str(), strerror(errno));
        return "";
    }
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "%s: cannot run %s: %s\n", program_invocation_short_name, argv[0].c_str(), strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return "";
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, STDERR_FILENO);
            }
        }
        std::vector<char *> args(argv.size() + 1, nullptr);
        std::transform(argv.begin(), argv.end(), args.begin(),
                       [](const std::string &a) { return const_cast<char *>(a.c_str()); });
        execvp(args[0], args.data());
        fprintf(stderr, "%s: cannot run %s: %s\n", program_invocation_short_name, args[0], strerror(errno));
        _exit(127);
    }
    close(fds[1]);
    std::string out = read_to_end(fds[0]);
    int st = 0;
    if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) {
        result = WEXITSTATUS(st);
    }
    return out;
}

bool run_checked(const std::vector<std::string> &argv) {
    int status = 0;
    run(argv, &status);
    if (status == 0) {
        return true;
    }
    std::string line;
    for (const auto &a : argv) {
        line += (line.empty() ? "" : " ") + a;
    }
    fprintf(stderr, "%s: %s failed (exit status %d)\n", program_invocation_short_name, line.c_str(), status);
    return false;
}

bool start_fed_child(const std::string &program, const std::vector<std::string> &args, fed_child *child) {
    int to[2];
    int from[2];
    if (pipe2(to, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(from, O_CLOEXEC) != 0) {
        close(to[0]);
        close(to[1]);
        return false;
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargs(argv.size() + 1, nullptr);
    std::transform(argv.begin(), argv.end(), cargs.begin(),
                   [](const std::string &a) { return const_cast<char *>(a.c_str()); });
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(to[0], STDIN_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(from[1], STDERR_FILENO);
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    close(to[0]);
    close(from[1]);
    if (pid < 0) {
        close(to[1]);
        close(from[0]);
        return false;
    }
    *child = fed_child{pid, to[1], from[0]};
    return true;
}

std::string finish_fed_child(fed_child *child) {
    close(child->to);
    std::string said = read_to_end(child->from);
    int status = 0;
    waitpid(child->pid, &status, 0);
    *child = fed_child{};
    return said;
}

