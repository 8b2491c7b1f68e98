// Feeds the evemu text reader arbitrary lines. An event line that it reads
// must print and read back as the same event.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "evemu_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.find('\0') != std::string::npos) {
            continue; // the replay rejects lines with NUL bytes before reading them
        }
        input_event ev{};
        const char *why = nullptr;
        if (parse_evemu_line(line.c_str(), &ev, &why) != evemu_line_kind::event) {
            continue;
        }
        char *printed = nullptr;
        size_t printed_size = 0;
        FILE *out = open_memstream(&printed, &printed_size);
        print_evemu_event(out, &ev);
        fclose(out);
        std::string again(printed, printed_size);
        free(printed);
        if (!again.empty() && again.back() == '\n') {
            again.pop_back();
        }
        input_event back{};
        if (parse_evemu_line(again.c_str(), &back, &why) != evemu_line_kind::event ||
            memcmp(&back, &ev, sizeof ev) != 0) {
            fprintf(stderr, "read \"%s\", printed \"%s\"\n", line.c_str(), again.c_str());
            abort();
        }
    }
    return 0;
}
