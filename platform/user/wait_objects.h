// Manual-reset events and the wait for any of up to 64 objects, with sockets
// taking part in the same wait. An event stays signalled until it is reset;
// a socket's event object is signalled while the socket has one of the
// network events selected on it.
#pragma once

#include "platform/user/win32.h"

#define MAXIMUM_WAIT_OBJECTS 64
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

// Created with manual reset only (the one kind the device model uses).
HANDLE CreateEventA(SECURITY_ATTRIBUTES *security, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
// Any of `count` objects; the lowest signalled index is reported.
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE *objects, BOOL wait_all,
                               DWORD milliseconds, BOOL alertable);

// Network events of a socket.
#define FD_READ 0x01
#define FD_WRITE 0x02
#define FD_OOB 0x04
#define FD_ACCEPT 0x08
#define FD_CONNECT 0x10
#define FD_CLOSE 0x20

struct WSANETWORKEVENTS {
    long lNetworkEvents;
    int iErrorCode[10];
};

HANDLE WSACreateEvent(void);
BOOL WSACloseEvent(HANDLE event);
// Selects `events` on the socket: its event object is signalled while one of
// them is pending. 0 on success.
int WSAEventSelect(int socket, HANDLE event, long events);
// The socket's pending events among those selected, read without waiting.
int WSAEnumNetworkEvents(int socket, HANDLE event, WSANETWORKEVENTS *events);
