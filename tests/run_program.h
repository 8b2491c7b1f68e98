// Runs a built program as a user would, with the given standard input, and
// collects what it writes and how it ends.
#pragma once

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct program_result {
    std::string out;
    std::string err;
    int status = -1; // exit status, or -signal
};

// A new file in /tmp holding text; returns its path, "" if none was made.
// With fd given, the file stays open there.
inline std::string temp_file(const std::string &text = "", int *fd = nullptr) {
    char name[] = "/tmp/keyfilter-test-XXXXXX";
    int made = mkstemp(name);
    if (made < 0) {
        return "";
    }
    (void)!write(made, text.data(), text.size());
    if (fd != nullptr) {
        *fd = made;
    } else {
        close(made);
    }
    return name;
}

inline int unlinked_temp_file() {
    int fd = -1;
    std::string name = temp_file("", &fd);
    unlink(name.c_str());
    return fd;
}

inline std::string read_back(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// out_fd, if given, is the program's standard output instead of a file that
// is read back into out; in_fd, if given, its standard input instead of input.
inline program_result run_program(const char *path, const std::vector<std::string> &args,
                                  const std::string &input = "", int out_fd = -1,
                                  int in_fd = -1) {
    int in = in_fd >= 0 ? dup(in_fd) : unlinked_temp_file();
    int out = out_fd >= 0 ? out_fd : unlinked_temp_file();
    int err = unlinked_temp_file();
    if (in_fd < 0) {
        (void)!write(in, input.data(), input.size());
        lseek(in, 0, SEEK_SET);
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        std::vector<char *> argv{const_cast<char *>(path)};
        for (const auto &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(path, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    program_result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (out_fd < 0) {
        r.out = read_back(out);
        close(out);
    }
    r.err = read_back(err);
    close(in);
    close(err);
    return r;
}
