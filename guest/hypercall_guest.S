# A firmware that hands the core's hypercalls arguments a guest may give:
# records at its own addresses, addresses outside its RAM, and mapping
# requests for pages that are not its to map. Each call's result goes out
# as one line ("name value" in hex) on the log port; the run then ends.

    .set HC_MEMORY_OP, 12
    .set HC_VERSION, 17
    .set VYRVER_extraversion, 1
    .set VYRVER_get_features, 6
    .set VYRMEM_add_to_physmap, 7
    .set VYRMEM_translate_gpfn_list, 8
    .set DOMID_SELF, 0x7FF0
    # The request page is the second frame from the top of low memory,
    # whatever the machine's size: the E820 map's reserved entry at that top
    # (its fifth, at 0x902D0 + 4 x 20) starts two pages below it.
    .set E820_TOP_RESERVED, 0x902D0 + 4 * 20
    .set OUTSIDE_RAM, 0x7F000000

    .code32
    .section .text
    .globl _start
_start:
    cli
    mov $stack_top, %esp
    mov E820_TOP_RESERVED, %eax
    add $0x2000, %eax
    shr $12, %eax
    mov %eax, ioreq_gpfn

    # get_features: the record is read from and written to guest memory.
    movl $0, features
    movl $0xFFFFFFFF, features + 4
    mov $VYRVER_get_features, %ebx
    mov $features, %ecx
    call version
    mov $t_features_rc, %esi
    call log_value
    mov features + 4, %eax
    mov $t_features_map, %esi
    call log_value

    # extraversion: 16 bytes, the last one the string's end.
    movl $0xFFFFFFFF, extra + 12
    mov $VYRVER_extraversion, %ebx
    mov $extra, %ecx
    call version
    mov $t_extra_rc, %esi
    call log_value
    movzbl extra + 15, %eax
    mov $t_extra_end, %esi
    call log_value

    # An address where the guest has no RAM is no address at all.
    mov $VYRVER_get_features, %ebx
    mov $OUTSIDE_RAM, %ecx
    call version
    mov $t_outside_rc, %esi
    call log_value

    # A Viridian call number, with Viridian never enabled.
    mov $0x80000002, %eax
    vmcall
    mov $t_viridian_rc, %esi
    call log_value

    # The core's own pages and frames named by machine number.
    mov $0, %eax                    # shared information
    mov $0x3F0, %edx
    call add_to_physmap_space
    mov $t_map_shared, %esi
    call log_value
    mov $3, %eax                    # the local APIC's registers
    call add_to_physmap_space
    mov $t_map_vlapic, %esi
    call log_value
    mov $2, %eax                    # a machine frame
    call add_to_physmap_space
    mov $t_map_mfn, %esi
    call log_value

    # The request page may be neither covered nor moved.
    movl $0x3F0, physmap + 8
    mov ioreq_gpfn, %eax
    mov %eax, physmap + 12
    call add_to_physmap_own
    mov $t_map_over, %esi
    call log_value
    mov ioreq_gpfn, %eax
    mov %eax, physmap + 8
    movl $0x3F1, physmap + 12
    call add_to_physmap_own
    mov $t_map_away, %esi
    call log_value
    # Its own RAM a guest may move.
    movl $0x3F2, physmap + 8
    movl $0x3F3, physmap + 12
    call add_to_physmap_own
    mov $t_map_own, %esi
    call log_value

    # Machine frame numbers are not the guest's to learn.
    movw $DOMID_SELF, translate
    movl $1, translate + 4
    movl $gpfns, translate + 8
    movl $gpfns, translate + 12
    movl $0x100, gpfns
    mov $HC_MEMORY_OP, %eax
    mov $VYRMEM_translate_gpfn_list, %ebx
    mov $translate, %ecx
    vmcall
    mov $t_translate_rc, %esi
    call log_value
    mov gpfns, %eax
    mov $t_translate_frame, %esi
    call log_value

    jmp shutdown

# version(%ebx, %ecx) -> %eax
version:
    mov $HC_VERSION, %eax
    vmcall
    ret

# add_to_physmap of space %eax, index 0, at guest frame %edx -> %eax
add_to_physmap_space:
    movw $DOMID_SELF, physmap
    mov %eax, physmap + 4
    movl $0, physmap + 8
    mov %edx, physmap + 12
    jmp 1f
# add_to_physmap of the guest's own frame physmap+8 at physmap+12 -> %eax
add_to_physmap_own:
    movw $DOMID_SELF, physmap
    movl $0x80000001, physmap + 4
1:  mov $HC_MEMORY_OP, %eax
    mov $VYRMEM_add_to_physmap, %ebx
    mov $physmap, %ecx
    vmcall
    ret

#include "log_port.inc"

    .section .data
t_features_rc:     .asciz "version get_features"
t_features_map:    .asciz "version get_features submap"
t_extra_rc:        .asciz "version extraversion"
t_extra_end:       .asciz "version extraversion last byte"
t_outside_rc:      .asciz "version outside RAM"
t_viridian_rc:     .asciz "viridian call"
t_map_shared:      .asciz "add_to_physmap shared info"
t_map_vlapic:      .asciz "add_to_physmap local APIC"
t_map_mfn:         .asciz "add_to_physmap machine frame"
t_map_over:        .asciz "add_to_physmap over the request page"
t_map_away:        .asciz "add_to_physmap of the request page"
t_map_own:         .asciz "add_to_physmap own frame"
t_translate_rc:    .asciz "translate_gpfn_list"
t_translate_frame: .asciz "translate_gpfn_list frame"

    .balign 16
features:   .long 0, 0
extra:      .fill 16, 1, 0
physmap:    .long 0, 0, 0, 0
translate:  .long 0, 0, 0, 0
gpfns:      .long 0

    .section .data
    .balign 4
ioreq_gpfn: .long 0

    .section .bss
    .balign 16
    .skip 4096
stack_top:
