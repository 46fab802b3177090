/*
 * Turns SIGINT, SIGTERM and SIGHUP into calls of one registered handler, made from an ordinary
 * thread that collects the signals with sigwait. The first successful registration blocks the
 * signals and starts that thread; later ones only swap the handler.
 */
#include "platform/user/console_control.h"

#include <pthread.h>
#include <signal.h>

namespace {

PHANDLER_ROUTINE console_handler;
sigset_t console_signals;

void *console_thread(void *)
{
    for (;;) {
        int signal_number = 0;
        if (sigwait(&console_signals, &signal_number) != 0)
            continue;
        DWORD type = signal_number == SIGINT    ? CTRL_C_EVENT
                     : signal_number == SIGTERM ? CTRL_BREAK_EVENT
                                                : CTRL_CLOSE_EVENT;
        if (console_handler)
            console_handler(type);
    }
    return nullptr;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    if (!add) {
        // The thread keeps running and the signals stay blocked, so events that arrive now are
        // taken and dropped.
        console_handler = nullptr;
        return TRUE;
    }
    static bool started;
    console_handler = handler;
    if (started)
        return TRUE;
    sigemptyset(&console_signals);
    sigaddset(&console_signals, SIGINT);
    sigaddset(&console_signals, SIGTERM);
    sigaddset(&console_signals, SIGHUP);
    // sigwait needs the signals blocked, and threads created from here on inherit this mask.
    if (pthread_sigmask(SIG_BLOCK, &console_signals, nullptr) != 0)
        return FALSE;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, console_thread, nullptr) != 0)
        return FALSE;
    pthread_detach(thread);
    started = true;
    return TRUE;
}
