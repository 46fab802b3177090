// An X server of a test's own: Xvfb on a display number no server holds, up
// once the root window can be dumped, ended with the object.
#pragma once

#include "tests/support/monitor_client.h"
#include "tests/support/text_screen.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace test_support {

class xvfb_server {
public:
    // A 24-bit screen of the size given as "WxH".
    explicit xvfb_server(const std::string &screen)
    {
        if (access("/usr/bin/Xvfb", X_OK) || access("/usr/bin/xwd", X_OK))
            return;
        // A display no other server holds (its lock file names the holder):
        // tests that start servers of their own run side by side.
        int number = 40 + getpid() % 50;
        for (int tries = 0; tries < 50; tries++, number = 40 + (number - 40 + 1) % 50)
            if (access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) != 0)
                break;
        std::string name = ":" + std::to_string(number);
        std::string socket = "/tmp/.X11-unix/X" + name.substr(1);
        unlink(socket.c_str());
        pid_ = start_in_own_group("exec /usr/bin/Xvfb " + name + " -screen 0 " + screen +
                                  "x24 -nolisten tcp >/dev/null 2>&1");
        // The socket comes before the server answers; a dump of its root
        // window is the proof.
        std::string probe = "xwd -root -silent -display " + name + " >/dev/null 2>&1";
        if (pid_ > 0 && within(pid_, std::chrono::seconds(20), [&] {
                return access(socket.c_str(), F_OK) == 0 && system(probe.c_str()) == 0;
            }))
            display_ = name;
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
