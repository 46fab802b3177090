// The command line of zaltctl.
#pragma once

namespace zaltctl {

struct options {
    bool help = false;
    const char *load_file = nullptr;  // -l
    bool init = false;                // -i
    bool shutdown = false;            // -s
    bool unload = false;              // -u
    bool version = false;             // -v
    const char *keys = nullptr;       // -k
    bool load_driver = false;         // -L
    bool reload_driver = false;       // -R
    bool unload_driver = false;       // -U

    // Asks for anything beyond the driver service.
    bool wants_device() const
    {
        return load_file != nullptr || init || shutdown || unload || version || keys != nullptr;
    }
};

// Reads every option; an unknown one is reported by the parser and skipped,
// and a repeated -l or -k keeps its last argument. Stops at -h.
options parse_options(int argc, char **argv);

// The name messages begin with: the text after the last '/' of the invoking
// path, else after the last '\', else the whole path.
const char *program_name(const char *path);

}  // namespace zaltctl
