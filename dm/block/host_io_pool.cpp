#include "dm/block/host_io_pool.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>


namespace {

// Enough workers to keep a few requests of one drive, or of several drives,
// in flight at once.
constexpr int worker_count = 2;
constexpr auto spin_time = std::chrono::microseconds(50);

struct HostIoPool {
    std::mutex lock;
    std::condition_variable work;
    std::condition_variable done;
    RawAIOCB *head = nullptr, *tail = nullptr;
    std::atomic<int> queued{0};

    // A worker that has just finished looks for more work for a moment
    // before it sleeps: waking a sleeping thread costs more than a transfer
    // from the page cache.
    void spin_for_work()
    {
        auto until = std::chrono::steady_clock::now() + spin_time;
        while (queued.load(std::memory_order_relaxed) == 0 &&
               std::chrono::steady_clock::now() < until)
            __builtin_ia32_pause();
    }

    void run()
    {
        for (;;) {
            spin_for_work();
            std::unique_lock<std::mutex> guard(lock);
            work.wait(guard, [this] { return head != nullptr; });
            queued.fetch_sub(1, std::memory_order_relaxed);
            RawAIOCB *acb = head;
            head = acb->queue_next;
            if (!head)
                tail = nullptr;
            acb->state = HOST_IO_RUNNING;
            guard.unlock();

            int result = host_io_transfer(acb->fd, acb->is_write, acb->offset, acb->buf,
                                          acb->count);
            // The event is set before a cancel can see the request ended,
            // so the cancel's reset is the last word on it.
            guard.lock();
            acb->result = result;
            SetEvent(acb->hEvent);
            acb->state = HOST_IO_DONE;
            done.notify_all();
            guard.unlock();
        }
    }
};

// Made on first use and never destroyed: workers may still wait on it while
// the process exits.
HostIoPool *pool()
{
    static HostIoPool *instance = [] {
        auto *p = new HostIoPool;
        for (int i = 0; i < worker_count; i++)
            std::thread([p] { p->run(); }).detach();
        return p;
    }();
    return instance;
}

}  // namespace

int host_io_transfer(int fd, int is_write, int64_t offset, uint8_t *buf, int count)
{
    int done = 0;
    while (done < count) {
        ssize_t n = is_write ? pwrite(fd, buf + done, count - done, offset + done)
                             : pread(fd, buf + done, count - done, offset + done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += (int)n;
    }
    return done;
}

bool host_io_transfer_now(RawAIOCB *acb)
{
    if (acb->count <= 0)
        return false;
    struct iovec iov = {acb->buf, (size_t)acb->count};
    ssize_t n = acb->is_write ? pwritev2(acb->fd, &iov, 1, acb->offset, RWF_NOWAIT)
                              : preadv2(acb->fd, &iov, 1, acb->offset, RWF_NOWAIT);
    if (n != acb->count)
        return false;  // a worker redoes a partial transfer whole
    acb->result = acb->count;
    return true;
}

void host_io_submit(RawAIOCB *acb)
{
    HostIoPool *p = pool();
    std::lock_guard<std::mutex> guard(p->lock);
    acb->state = HOST_IO_QUEUED;
    acb->queue_next = nullptr;
    if (p->tail)
        p->tail->queue_next = acb;
    else
        p->head = acb;
    p->tail = acb;
    p->queued.fetch_add(1, std::memory_order_relaxed);
    p->work.notify_one();
}

void host_io_cancel(RawAIOCB *acb)
{
    HostIoPool *p = pool();
    std::unique_lock<std::mutex> guard(p->lock);
    if (acb->state == HOST_IO_QUEUED) {
        RawAIOCB *prev = nullptr;
        for (RawAIOCB *q = p->head; q; prev = q, q = q->queue_next) {
            if (q != acb)
                continue;
            if (prev)
                prev->queue_next = q->queue_next;
            else
                p->head = q->queue_next;
            if (p->tail == q)
                p->tail = prev;
            p->queued.fetch_sub(1, std::memory_order_relaxed);
            break;
        }
        acb->state = HOST_IO_IDLE;
        return;
    }
    p->done.wait(guard, [acb] { return acb->state != HOST_IO_RUNNING; });
    acb->state = HOST_IO_IDLE;
}
