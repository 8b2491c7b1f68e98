#include "ctl_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

int fail(const std::string &message) {
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
    return 1;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string sysfs_text(const std::string &path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text, '\0');
    return in.bad() || (!in.eof() && text.empty()) ? "" : text;
}

bool is_event_name(const std::string &name) {
    return name.rfind("event", 0) == 0 && name.size() > 5 &&
           name.find_first_not_of("0123456789", 5) == std::string::npos;
}
