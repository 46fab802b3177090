// An X server of a test's own: Xvfb on a display number it finds free
// itself (tests and other users run servers beside it), up once the root
// window can be dumped, ended with the object. It never resets when its last
// client leaves: a client connecting during a reset would be refused.
#pragma once

#include "tests/support/monitor_client.h"
#include "tests/support/text_screen.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

namespace test_support {

class xvfb_server {
public:
    // A 24-bit screen of the size given as "WxH".
    explicit xvfb_server(const std::string &screen)
    {
        if (access("/usr/bin/Xvfb", X_OK) || access("/usr/bin/xwd", X_OK))
            return;
        char path[] = "/tmp/xvfb-display-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0)
            return;
        close(fd);
        // The server writes the number it took, and a newline, once it listens.
        pid_ = start_in_own_group("exec /usr/bin/Xvfb -displayfd 1 -screen 0 " + screen +
                                  "x24 -nolisten tcp -noreset >" + path + " 2>/dev/null");
        std::string name;
        if (pid_ > 0 && within(pid_, std::chrono::seconds(20), [&] {
                std::string number;
                std::ifstream in(path);
                if (!std::getline(in, number) || in.eof() || number.empty())
                    return false;
                name = ":" + number;
                std::string probe = "xwd -root -silent -display " + name + " >/dev/null 2>&1";
                return system(probe.c_str()) == 0;
            }))
            display_ = name;
        unlink(path);
    }
    ~xvfb_server()
    {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            (void)status_within(pid_, 10);
        }
    }
    xvfb_server(const xvfb_server &) = delete;
    xvfb_server &operator=(const xvfb_server &) = delete;

    // The display's name, such as ":42"; empty when no server came up.
    const std::string &display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace test_support
