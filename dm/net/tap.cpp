/*
 * Moves frames between a hub and a host TAP adapter, with one reader thread for each opened
 * adapter. The thread fills buffers from a free list and puts them on an output queue; the main
 * loop takes them off, sends them into the hub and gives the buffers back. A semaphore counts the
 * entries of each list and a mutex guards its links, so a buffer has one owner at a time. Frames
 * from the hub skip the queues and are written straight to the descriptor. The queues must be set
 * up before the thread starts, and the adapter opened before the hub client exists.
 */
#include "dm/net/tap.h"

#include "dm/cutils.h"
#include "dm/event_loop.h"
#include "dm/net.h"
#include "dm/net/host_adapters.h"
#include "platform/user/wait_objects.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// The adapter's own controls: its version, and its media status (1 is
// connected). The TAP interface needs neither, so both succeed.
constexpr DWORD TAP_IOCTL_GET_VERSION = 0x220008;
constexpr DWORD TAP_IOCTL_SET_MEDIA_STATUS = 0x220018;

// Answers the two controls without touching the descriptor. The version buffer is zeroed so that
// the caller doesn't read uninitialised bytes, and other codes return false, which makes the open
// fail.
bool tap_control(int, DWORD code, void *buffer, size_t size)
{
    if (code == TAP_IOCTL_GET_VERSION)
        memset(buffer, 0, size);
    return code == TAP_IOCTL_GET_VERSION || code == TAP_IOCTL_SET_MEDIA_STATUS;
}

tun_buffer_t *get_buffer_from_free_list(tap_win32_overlapped_t *o)
{
    // The semaphore counts free buffers, so once the wait succeeds the list holds at least one and
    // its head isn't null. A signal can interrupt the wait without taking a count, hence the
    // retry.
    while (sem_wait(&o->free_list_semaphore) < 0 && errno == EINTR) {
    }
    pthread_mutex_lock(&o->free_list_cs);
    tun_buffer_t *buffer = o->free_list;
    o->free_list = buffer->next;
    pthread_mutex_unlock(&o->free_list_cs);
    buffer->next = nullptr;
    return buffer;
}

void put_buffer_on_free_list(tap_win32_overlapped_t *o, tun_buffer_t *buffer)
{
    pthread_mutex_lock(&o->free_list_cs);
    buffer->next = o->free_list;
    o->free_list = buffer;
    pthread_mutex_unlock(&o->free_list_cs);
    // Posted after the buffer is linked; a waiter woken earlier could find the list empty.
    sem_post(&o->free_list_semaphore);
}

// Appends at the back to keep the frames in arrival order. The count goes up before the event is
// set, so a main loop woken by the event finds the frame.
void put_buffer_on_output_queue(tap_win32_overlapped_t *o, tun_buffer_t *buffer)
{
    pthread_mutex_lock(&o->output_queue_cs);
    buffer->next = nullptr;
    if (o->output_queue_back)
        o->output_queue_back->next = buffer;
    else
        o->output_queue_front = buffer;
    o->output_queue_back = buffer;
    pthread_mutex_unlock(&o->output_queue_cs);
    sem_post(&o->output_queue_semaphore);
    SetEvent(o->tap_semaphore);
}

tun_buffer_t *get_buffer_from_output_queue(tap_win32_overlapped_t *o)
{
    // Runs on the main loop, so it tries the semaphore instead of waiting; null means that no
    // frame is queued.
    if (sem_trywait(&o->output_queue_semaphore) < 0)
        return nullptr;
    pthread_mutex_lock(&o->output_queue_cs);
    tun_buffer_t *buffer = o->output_queue_front;
    o->output_queue_front = buffer->next;
    // With the last frame gone the back pointer must be cleared too, or the next append would link
    // to a buffer that has left the queue.
    if (!o->output_queue_front)
        o->output_queue_back = nullptr;
    pthread_mutex_unlock(&o->output_queue_cs);
    return buffer;
}

// Blocks only for a free buffer and for the next frame; a failed or
// empty read reuses its buffer.
void *tap_win32_thread_entry(void *param)
{
    tap_win32_overlapped_t *o = static_cast<tap_win32_overlapped_t *>(param);
    tun_buffer_t *buffer = get_buffer_from_free_list(o);
    for (;;) {
        ssize_t n = read(o->handle, buffer->buffer, TUN_BUFFER_SIZE);
        if (n > 0) {
            buffer->read_size = int(n);
            put_buffer_on_output_queue(o, buffer);
            // The thread needs a new buffer before it can read again. With all 32 queued it blocks
            // here, and further frames stay with the kernel until the main loop returns a buffer.
            buffer = get_buffer_from_free_list(o);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            // A descriptor that fails for good would otherwise spin.
            usleep(10000);
        }
    }
    return nullptr;
}

// One frame per wake-up. The main loop's event stays set while frames
// remain, so the next pass delivers the next one.
void tap_win32_send(void *opaque)
{
    TAPState *s = static_cast<TAPState *>(opaque);
    tap_win32_overlapped_t *o = s->handle;
    tun_buffer_t *buffer = get_buffer_from_output_queue(o);
    if (!buffer)
        return;
    int size = buffer->read_size < TAP_FRAME_MAX ? buffer->read_size : TAP_FRAME_MAX;
    gorf_send_packet(s->vc, buffer->buffer, size);
    // The reader may overwrite the buffer from here on, so the hub must be done with the frame
    // when gorf_send_packet returns.
    put_buffer_on_free_list(o, buffer);
    int queued = 0;
    sem_getvalue(&o->output_queue_semaphore, &queued);
    if (queued > 0)
        SetEvent(o->tap_semaphore);
}

// The frame is written before the call returns: the caller keeps it.
void tap_receive(void *opaque, const uint8_t *buf, int size)
{
    TAPState *s = static_cast<TAPState *>(opaque);
    while (write(s->handle->handle, buf, size_t(size)) < 0 && errno == EINTR) {
    }
}

void tap_win32_overlapped_init(tap_win32_overlapped_t *o, int handle)
{
    o->handle = handle;
    if (sem_init(&o->output_queue_semaphore, 0, 0) < 0)
        fprintf(stderr, "error creating output queue semaphore!\n");
    // The count starts at 32 to match the list built below, which holds every buffer; the output
    // queue starts empty, with a count of 0.
    if (sem_init(&o->free_list_semaphore, 0, TUN_MAX_BUFFER_COUNT) < 0)
        fprintf(stderr, "error creating free list semaphore!\n");
    o->tap_semaphore = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!o->tap_semaphore)
        fprintf(stderr, "error creating tap_semaphore.\n");
    pthread_mutex_init(&o->output_queue_cs, nullptr);
    pthread_mutex_init(&o->free_list_cs, nullptr);
    o->free_list = nullptr;
    o->output_queue_front = o->output_queue_back = nullptr;
    for (tun_buffer_t &buffer : o->buffers) {
        buffer.next = o->free_list;
        o->free_list = &buffer;
    }
}

int tap_win32_open(tap_win32_overlapped_t **phandle, const std::string &name)
{
    // The look-up can write the name it found into its argument, as it does for an empty one, so
    // it works on a copy.
    std::string requested = name;
    std::optional<host_adapter> adapter = find_tap_adapter(requested);
    if (!adapter)
        return -1;
    std::string device = "\\\\.\\Global\\" + adapter->guid + ".tap";
    int fd = open_tap_device(device);
    if (fd < 0)
        return -1;
    uint8_t version[12];
    uint32_t status = 1;
    if (!tap_control(fd, TAP_IOCTL_GET_VERSION, version, sizeof version) ||
        !tap_control(fd, TAP_IOCTL_SET_MEDIA_STATUS, &status, sizeof status)) {
        close(fd);
        return -1;
    }
    tap_win32_overlapped_t *o =
        static_cast<tap_win32_overlapped_t *>(gorf_mallocz(sizeof(tap_win32_overlapped_t)));
    if (!o) {
        close(fd);
        return -1;
    }
    tap_win32_overlapped_init(o, fd);
    pthread_t thread;
    // The reader loop has no exit, so nobody joins the thread. It uses the state and the
    // descriptor for the rest of the process, and neither may be freed or closed once it runs.
    if (pthread_create(&thread, nullptr, tap_win32_thread_entry, o) == 0)
        pthread_detach(thread);
    *phandle = o;
    return 0;
}

}  // namespace

int tap_win32_init(VLANState *vlan, const char *ifname)
{
    TAPState *s = static_cast<TAPState *>(gorf_mallocz(sizeof(TAPState)));
    if (!s)
        return -1;
    char name[256];
    // A null name becomes an empty one, and a long name is cut to 255 characters.
    pstrcpy(name, sizeof name, ifname ? ifname : "");
    if (tap_win32_open(&s->handle, name) < 0) {
        printf("tap: Could not open '%s'\n", name);
        gorf_free(s);
        return -1;
    }
    s->vc = gorf_new_vlan_client(vlan, tap_receive, nullptr, s);
    if (!s->vc)
        return -1;
    snprintf(s->vc->info_str, sizeof s->vc->info_str, "tap: ifname=%s", name);
    // Registered last, because the handler needs the hub client. The reader is already running by
    // now; a frame it queued earlier has set the event, so it isn't missed.
    gorf_add_wait_object(s->handle->tap_semaphore, tap_win32_send, s);
    return 0;
}
