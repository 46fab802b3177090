// An own checker of a qcow2 file: every cluster's reference count equals the
// number of references to it from the live image, the snapshots and the
// metadata, and copied flags stand exactly where a count is 1.
#pragma once

#include <string>
#include <vector>

// The problems found, one line each; empty for a consistent image.
std::vector<std::string> qcow2_check(const std::string &path);
