// What keyfilterctl and keyfilter-helper share of the system around them:
// sysfs, text, and how an error is said.
#pragma once

#include <string>
#include <vector>

// Says "PROGRAM: message" on standard error; returns 1.
int fail(const std::string &message);

std::string trimmed(std::string s);

std::vector<std::string> lines_of(const std::string &text);

// A file's whole text (a sysfs attribute's), or "".
std::string sysfs_text(const std::string &path);

// Whether name is an event node's (event3).
bool is_event_name(const std::string &name);
