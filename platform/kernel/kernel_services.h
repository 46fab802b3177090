// The host-kernel services a driver module imports. The loading program
// exports these (see io_manager.h); the module's references resolve against
// them at load, as a kernel driver's imports resolve against the kernel.
//
// The records carry what drivers here rely on; they are this layer's own and
// not meant to be binary-compatible with any other kernel.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {

typedef int32_t NTSTATUS;
typedef uint8_t BOOLEAN;
typedef uint8_t KIRQL;
typedef uint32_t KAFFINITY;
typedef uint32_t ULONG;
typedef uint32_t PFN_NUMBER;
typedef int8_t KPROCESSOR_MODE;
typedef void *HANDLE;

#define STATUS_SUCCESS ((NTSTATUS)0)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000D)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009A)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008)
// Exception codes delivered to exception filters.
#define STATUS_BREAKPOINT ((NTSTATUS)0x80000003)
#define STATUS_SINGLE_STEP ((NTSTATUS)0x80000004)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005)
#define STATUS_ILLEGAL_INSTRUCTION ((NTSTATUS)0xC000001D)
#define STATUS_PRIVILEGED_INSTRUCTION ((NTSTATUS)0xC0000096)
#define STATUS_INTEGER_DIVIDE_BY_ZERO ((NTSTATUS)0xC0000094)
#define STATUS_FLOAT_INVALID_OPERATION ((NTSTATUS)0xC0000090)

#define NT_SUCCESS(s) ((NTSTATUS)(s) >= 0)

#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2

#define KernelMode 0
#define UserMode 1

typedef union {
    struct {
        uint32_t LowPart;
        int32_t HighPart;
    } u;
    int64_t QuadPart;
} LARGE_INTEGER, PHYSICAL_ADDRESS;

typedef struct {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;

// Counted wide string; Length and MaximumLength in bytes.
typedef struct {
    uint16_t Length;
    uint16_t MaximumLength;
    const wchar_t *Buffer;
} UNICODE_STRING;

void RtlInitUnicodeString(UNICODE_STRING *dest, const wchar_t *source);

// ---------------------------------------------------------------------------
// Driver objects, devices, requests.

struct _DRIVER_OBJECT;
struct _DEVICE_OBJECT;
struct _IRP;

typedef struct {
    NTSTATUS Status;
    uintptr_t Information;
} IO_STATUS_BLOCK;

typedef struct _FILE_OBJECT {
    struct _DEVICE_OBJECT *DeviceObject;
    void *FsContext;
} FILE_OBJECT;

typedef BOOLEAN (*PFAST_IO_DEVICE_CONTROL)(FILE_OBJECT *file, BOOLEAN wait,
                                           void *input, ULONG input_length,
                                           void *output, ULONG output_length,
                                           ULONG control_code, IO_STATUS_BLOCK *status,
                                           struct _DEVICE_OBJECT *device);

typedef struct {
    ULONG SizeOfFastIoDispatch;
    void *Reserved[10];
    PFAST_IO_DEVICE_CONTROL FastIoDeviceControl;
} FAST_IO_DISPATCH;

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_DEVICE_CONTROL 0x0E
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_MAXIMUM_FUNCTION 0x1B

typedef struct {
    uint8_t MajorFunction;
    uint8_t MinorFunction;
    FILE_OBJECT *FileObject;
    struct {
        ULONG OutputBufferLength;
        ULONG InputBufferLength;
        ULONG IoControlCode;
        void *Type3InputBuffer;
    } DeviceIoControl;
} IO_STACK_LOCATION;

typedef struct _IRP {
    IO_STATUS_BLOCK IoStatus;
    void *UserBuffer;
    IO_STACK_LOCATION *CurrentStackLocation;
} IRP;

IO_STACK_LOCATION *IoGetCurrentIrpStackLocation(IRP *irp);
#define IO_NO_INCREMENT 0
void IoCompleteRequest(IRP *irp, int8_t priority_boost);

typedef NTSTATUS (*PDRIVER_DISPATCH)(struct _DEVICE_OBJECT *device, IRP *irp);
typedef void (*PDRIVER_UNLOAD)(struct _DRIVER_OBJECT *driver);

typedef struct _DRIVER_OBJECT {
    struct _DEVICE_OBJECT *DeviceObject;
    FAST_IO_DISPATCH *FastIoDispatch;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
    UNICODE_STRING DriverName;
} DRIVER_OBJECT;

typedef struct _DEVICE_OBJECT {
    DRIVER_OBJECT *DriverObject;
    struct _DEVICE_OBJECT *NextDevice;
    struct _DEVICE_OBJECT *AttachedDevice;
    void *DeviceExtension;
    ULONG DeviceType;
    ULONG Characteristics;
    ULONG Flags;
} DEVICE_OBJECT;

#define FILE_DEVICE_UNKNOWN 0x22
#define FILE_DEVICE_SECURE_OPEN 0x100

// The entry every driver module exports.
typedef NTSTATUS (*PDRIVER_INITIALIZE)(DRIVER_OBJECT *driver, UNICODE_STRING *registry_path);

// Creates a named device whose opens are checked against an SDDL descriptor.
NTSTATUS IoCreateDeviceSecure(DRIVER_OBJECT *driver, ULONG extension_size,
                              UNICODE_STRING *name, ULONG type, ULONG characteristics,
                              BOOLEAN exclusive, const UNICODE_STRING *sddl,
                              const GUID *device_class, DEVICE_OBJECT **device);
void IoDeleteDevice(DEVICE_OBJECT *device);
NTSTATUS IoCreateSymbolicLink(UNICODE_STRING *link, UNICODE_STRING *target);
NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING *link);

// ---------------------------------------------------------------------------
// Debug output, assertions, breakpoints.

#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_ERROR_LEVEL 0

// Formats like printf, plus "%I64x"/"%I64d"/"%I64u" for 64-bit values; "%p"
// prints 8 hex digits without "0x". Returns 0 (STATUS_SUCCESS).
ULONG DbgPrint(const char *format, ...);
ULONG DbgPrintEx(ULONG component, ULONG level, const char *format, ...);
ULONG vDbgPrintEx(ULONG component, ULONG level, const char *format, va_list args);
// Reports a failed debug assertion; execution goes on.
void RtlAssert(const char *assertion, const char *file, ULONG line, const char *message);
// Breaks into the kernel debugger; without one enabled it does nothing.
void DbgBreakPoint(void);
extern BOOLEAN KdDebuggerEnabled;

// ---------------------------------------------------------------------------
// Structured exception handling.
//
// A fault (access violation, illegal instruction, breakpoint, ...) in code
// run by KeTryExcept unwinds to it: the filter sees the exception, and when it
// returns EXCEPTION_EXECUTE_HANDLER KeTryExcept returns TRUE with the code.
// EXCEPTION_CONTINUE_SEARCH passes the fault to an enclosing KeTryExcept (or,
// with none, ends the process as an unhandled fault). The body must not hold
// objects with destructors across a fault.

typedef struct {
    NTSTATUS ExceptionCode;
    ULONG ExceptionFlags;
    void *ExceptionAddress;
    ULONG NumberParameters;
    uintptr_t ExceptionInformation[2];   // access violations: read/write, address
} EXCEPTION_RECORD;

typedef struct {
    EXCEPTION_RECORD *ExceptionRecord;
    void *ContextRecord;                 // the processor state at the fault
} EXCEPTION_POINTERS;

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0

typedef long (*PEXCEPTION_FILTER)(NTSTATUS code, EXCEPTION_POINTERS *pointers, void *context);
BOOLEAN KeTryExcept(void (*body)(void *), void *body_context,
                    PEXCEPTION_FILTER filter, void *filter_context, NTSTATUS *code);
// Raises an exception with the given code in the current thread.
void ExRaiseStatus(NTSTATUS code);

// ---------------------------------------------------------------------------
// Memory.

typedef enum { NonPagedPool = 0, PagedPool = 1, NonPagedPoolExecute = 0 } POOL_TYPE;

// Non-paged pool is executable. Blocks of a page or more are page aligned.
void *ExAllocatePoolWithTag(POOL_TYPE type, size_t bytes, ULONG tag);
void ExFreePoolWithTag(void *block, ULONG tag);
void ExFreePool(void *block);

typedef struct _MDL {
    struct _MDL *Next;
    int16_t Size;
    int16_t MdlFlags;
    void *Process;
    void *MappedSystemVa;
    void *StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL;    // followed by one PFN_NUMBER per page

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_PARTIAL 0x0010
#define MDL_PAGES_FROM_MDL_ALLOC 0x2000

static inline PFN_NUMBER *MmGetMdlPfnArray(MDL *mdl) { return (PFN_NUMBER *)(mdl + 1); }

MDL *IoAllocateMdl(void *virtual_address, ULONG length, BOOLEAN secondary,
                   BOOLEAN charge_quota, IRP *irp);
void IoFreeMdl(MDL *mdl);
void MmBuildMdlForNonPagedPool(MDL *mdl);

// Physical pages anywhere in [low, high] (not contiguous) as one MDL; may
// return fewer bytes than asked, or null.
MDL *MmAllocatePagesForMdl(PHYSICAL_ADDRESS low, PHYSICAL_ADDRESS high,
                           PHYSICAL_ADDRESS skip, size_t total_bytes);
void MmFreePagesFromMdl(MDL *mdl);

typedef enum { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;
#define NormalPagePriority 16

// Maps the MDL's pages. UserMode: into the calling process at an address
// this layer chooses; failure raises an exception. KernelMode: returns null
// on failure.
void *MmMapLockedPagesSpecifyCache(MDL *mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE cache,
                                   void *requested_address, ULONG bug_check_on_failure,
                                   ULONG priority);
// Removes a mapping made above; a range that is not such a mapping raises
// an exception.
void MmUnmapLockedPages(void *base, MDL *mdl);
// The physical address behind a mapped (pool or view) address; 0 when none.
PHYSICAL_ADDRESS MmGetPhysicalAddress(void *address);

// ---------------------------------------------------------------------------
// Processors and interrupt level.

KAFFINITY KeQueryActiveProcessors(void);
// Binds the calling thread to the lowest processor of the mask.
void KeSetSystemAffinityThread(KAFFINITY affinity);
void KeRevertToUserAffinityThread(void);
ULONG KeGetCurrentProcessorNumber(void);

// Raising to dispatch level takes the processor: one thread at a time runs at
// dispatch level on a processor, and its DPCs wait until it lowers.
void KeRaiseIrql(KIRQL new_irql, KIRQL *old_irql);
void KeLowerIrql(KIRQL new_irql);
KIRQL KeGetCurrentIrql(void);

// ---------------------------------------------------------------------------
// DPCs and timers.

struct _KDPC;
typedef void (*PKDEFERRED_ROUTINE)(struct _KDPC *dpc, void *context, void *argument1,
                                   void *argument2);

typedef enum { LowImportance, MediumImportance, HighImportance } KDPC_IMPORTANCE;

typedef struct _KDPC {
    PKDEFERRED_ROUTINE DeferredRoutine;
    void *DeferredContext;
    void *SystemArgument1;
    void *SystemArgument2;
    int32_t TargetProcessor;     // -1: the processor that queues it
    uint8_t Importance;
    volatile uint8_t Queued;
    struct _KDPC *NextQueued;
} KDPC;

void KeInitializeDpc(KDPC *dpc, PKDEFERRED_ROUTINE routine, void *context);
void KeSetTargetProcessorDpc(KDPC *dpc, int8_t processor);
void KeSetImportanceDpc(KDPC *dpc, KDPC_IMPORTANCE importance);
// Queues the DPC to run at dispatch level on its processor. Returns FALSE,
// dropping the arguments, when it is already queued.
BOOLEAN KeInsertQueueDpc(KDPC *dpc, void *argument1, void *argument2);
BOOLEAN KeRemoveQueueDpc(KDPC *dpc);
// Returns when every DPC queued before the call has run.
void KeFlushQueuedDpcs(void);

typedef struct _KTIMER {
    int64_t DueTime;       // absolute system time, 100 ns
    KDPC *Dpc;
    volatile uint8_t Inserted;
    struct _KTIMER *Next;
} KTIMER;

void KeInitializeTimer(KTIMER *timer);
// Negative due time: relative, in 100 ns units; positive: absolute system
// time; zero is due at once. Re-arming replaces the pending expiry; returns
// whether the timer was pending.
BOOLEAN KeSetTimer(KTIMER *timer, LARGE_INTEGER due_time, KDPC *dpc);
BOOLEAN KeCancelTimer(KTIMER *timer);

// ---------------------------------------------------------------------------
// Events, waits, threads.

typedef enum { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;

// Dispatcher header shared by waitable objects. Waiters sleep on a queue
// this layer picks by the object's address: the object holds nothing else.
typedef struct {
    uint8_t Type;
    volatile int32_t SignalState;
} DISPATCHER_HEADER;

typedef struct {
    DISPATCHER_HEADER Header;
} KEVENT;

void KeInitializeEvent(KEVENT *event, EVENT_TYPE type, BOOLEAN state);
int32_t KeSetEvent(KEVENT *event, int32_t increment, BOOLEAN wait);
int32_t KeResetEvent(KEVENT *event);
void KeClearEvent(KEVENT *event);
int32_t KeReadStateEvent(KEVENT *event);

typedef enum { Executive = 0 } KWAIT_REASON;

// Waits on an event or a thread object. A null timeout waits for ever;
// negative: relative 100 ns. Returns STATUS_SUCCESS or STATUS_TIMEOUT.
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102)
NTSTATUS KeWaitForSingleObject(void *object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, LARGE_INTEGER *timeout);
// Negative interval: relative 100 ns; positive: absolute system time.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable,
                                LARGE_INTEGER *interval);

typedef void (*PKSTART_ROUTINE)(void *context);
typedef struct _KTHREAD KTHREAD;

#define THREAD_ALL_ACCESS 0x1FFFFF
NTSTATUS PsCreateSystemThread(HANDLE *thread_handle, ULONG access, void *attributes,
                              HANDLE process, void *client_id, PKSTART_ROUTINE routine,
                              void *context);
NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status);
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ULONG access, void *type,
                                   KPROCESSOR_MODE mode, void **object, void *info);
void ObDereferenceObject(void *object);
NTSTATUS ZwClose(HANDLE handle);

// ---------------------------------------------------------------------------
// Time: 100 ns units since 1601-01-01.

void KeQuerySystemTime(LARGE_INTEGER *time);

// ---------------------------------------------------------------------------
// Code images loaded by a driver outside the module loader (the hypervisor
// image): the host is told where such an image lies, where its table of
// expected faults is ({faulting address, resume address} pairs of 32-bit
// addresses) and, for images that reach machine memory through a vmap table,
// their host-services block. Returns a failure status when the host cannot
// run such code at all (it then prints why). A null base forgets the image.
NTSTATUS KeRegisterCodeImage(const void *base, ULONG size, const void *fault_table,
                             const void *fault_table_end, const void *services);

// ---------------------------------------------------------------------------
// The processor reset a driver may ask for: logs and ends the process here.
__attribute__((noreturn)) void HalResetMachine(void);

}  // extern "C"
