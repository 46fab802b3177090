// The TAP back-end: a hub's frames go to a host TAP adapter, and what the
// host sends to the adapter comes back into the hub from the main loop, one
// frame per wake-up, read by a thread of the back-end's own.
#pragma once

#include "platform/user/win32.h"

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

struct VLANClientState;
struct VLANState;

#define TUN_BUFFER_SIZE 1560
#define TUN_MAX_BUFFER_COUNT 32
// Frames from the host are cut to this before they enter the hub.
#define TAP_FRAME_MAX 4096

struct tun_buffer_t {
    uint8_t buffer[TUN_BUFFER_SIZE];
    int read_size;
    tun_buffer_t *next;
};

// One per back-end: every opened adapter has its own queues and thread.
struct tap_win32_overlapped_t {
    int handle;  // the adapter's descriptor
    sem_t output_queue_semaphore;
    sem_t free_list_semaphore;
    HANDLE tap_semaphore;  // wakes the main loop
    pthread_mutex_t output_queue_cs;
    pthread_mutex_t free_list_cs;
    tun_buffer_t buffers[TUN_MAX_BUFFER_COUNT];
    tun_buffer_t *free_list;
    tun_buffer_t *output_queue_front;
    tun_buffer_t *output_queue_back;
};

struct TAPState {
    VLANClientState *vc;
    tap_win32_overlapped_t *handle;
};

// 0, or -1 after "tap: Could not open '%s'\n" on standard output.
int tap_win32_init(VLANState *vlan, const char *ifname);
