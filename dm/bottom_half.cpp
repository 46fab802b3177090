/*
 * Runs deferred callbacks from a singly linked list of scheduled records. Scheduling pushes at the
 * head and polling pops there until the list is empty, so the newest runs first. The scheduled
 * flag says whether a record is linked, which makes repeated scheduling or cancelling harmless.
 */
#include "dm/cpu_record.h"
#include "dm/cutils.h"
#include "dm/event_loop.h"

struct GORFBH {
    GORFBHFunc *cb;
    void *opaque;
    int scheduled;
    GORFBH *next;
};

namespace {

GORFBH *first_bh;  // the scheduled ones, newest first

}  // namespace

GORFBH *gorf_bh_new(GORFBHFunc *cb, void *opaque)
{
    GORFBH *bh = static_cast<GORFBH *>(gorf_mallocz(sizeof *bh));
    if (!bh)
        return nullptr;
    bh->cb = cb;
    bh->opaque = opaque;
    return bh;
}

void gorf_bh_schedule(GORFBH *bh)
{
    if (bh->scheduled)
        return;
    bh->scheduled = 1;
    bh->next = first_bh;
    first_bh = bh;
    if (cpu_single_env)
        cpu_interrupt(cpu_single_env, CPU_INTERRUPT_EXIT);
}

void gorf_bh_cancel(GORFBH *bh)
{
    if (!bh->scheduled)
        return;
    for (GORFBH **link = &first_bh; *link; link = &(*link)->next) {
        if (*link == bh) {
            *link = bh->next;
            break;
        }
    }
    bh->scheduled = 0;
    bh->next = nullptr;
}

void gorf_bh_delete(GORFBH *bh)
{
    gorf_bh_cancel(bh);
    gorf_free(bh);
}

int gorf_bh_poll(void)
{
    int ran = 0;
    while (first_bh) {
        GORFBH *bh = first_bh;
        // Unlinked and unmarked before the call, so the callback may delete its own record or
        // schedule it again.
        first_bh = bh->next;
        bh->next = nullptr;
        bh->scheduled = 0;
        bh->cb(bh->opaque);
        ran = 1;
    }
    return ran;
}
