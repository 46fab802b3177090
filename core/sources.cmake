# Sources of core/ itself (the common part of the hypervisor core).
zalt_core_sources(
  bitmap.cpp
  console.cpp
  parse_size.cpp
  rangeset.cpp
  vsprintf.cpp
  vsscanf.cpp
  string.cpp
)

# Core runtime: domains and virtual CPUs, the run entry, soft interrupts,
# timers, scheduling bookkeeping.
zalt_core_sources(
  domain.cpp
  guest_log_limit.cpp
  rcupdate.cpp
  run_vm.cpp
  schedule.cpp
  softirq.cpp
  timer.cpp
)
# Placeholders for subsystems not in the image yet; tests bring their own.
zalt_image_only_sources(pending_ops.cpp)

# Console, debug keys, counters, heaps, frame table.
zalt_core_sources(
  frame_table.cpp
  heap_info_key.cpp
  keyhandler.cpp
  page_alloc.cpp
  page_refs.cpp
  perfc.cpp
  special_domains.cpp
  xmalloc.cpp
)
zalt_add_test(console_test SOURCES console_test.cpp LIBS zalt_core_host zalt_fake_host)
zalt_add_test(debug_test SOURCES perfc_test.cpp keyhandler_test.cpp LIBS zalt_core_host zalt_fake_host)
zalt_add_test(console_runtime_test SOURCES runtime_fixture.cpp console_runtime_test.cpp
  LIBS zalt_core_host zalt_fake_host)
zalt_add_test(heap_test SOURCES page_alloc_test.cpp xmalloc_test.cpp frame_table_test.cpp
  LIBS zalt_core_host zalt_fake_host)

# The core library.
zalt_add_test(core_library_test
  SOURCES bitmap_test.cpp rangeset_test.cpp string_test.cpp vsprintf_test.cpp vsscanf_test.cpp
  LIBS zalt_core_host zalt_fake_host)

# Core runtime: timers, soft interrupts and signals, control entries,
# scheduling, domains and time on a fake host with several CPUs.
zalt_add_test(core_runtime_test
  SOURCES runtime_fixture.cpp timer_test.cpp runtime_test.cpp
  LIBS zalt_core_host zalt_fake_host)

# The run entry's phases keep state for the whole load: a program of its own.
zalt_add_test(run_vm_test
  SOURCES runtime_fixture.cpp run_vm_test.cpp
  LIBS zalt_core_host zalt_fake_host)

# Control operations (domctl, version, memory_op) and event channels.
zalt_core_sources(
  domctl.cpp
  event_channel.cpp
  grant_table.cpp
  memory.cpp
  version.cpp
  version_hypercall.cpp
)
# Control operations on a core started once on a fake host.
zalt_add_test(control_ops_test
  SOURCES control_fixture.cpp domctl_test.cpp version_test.cpp memory_test.cpp
          event_channel_test.cpp arch/usercopy_test.cpp arch/traps_test.cpp
  LIBS zalt_core_host zalt_fake_host)
