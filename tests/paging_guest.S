/*
 * Guest programs that run on their own page tables, for the image tests and
 * benchmarks of shadow paging. The guest is entered at guest address 0 in
 * flat protected mode with paging off; it loads its descriptor tables and
 * TSS, fills each frame from 0x500000 to 0xBFF000 with its own address (so a
 * read through any mapping says which frame it reached), then runs the
 * program the test put in paging_guest_program. Programs record what they
 * see in paging_guest_results, in order; the #PF handler records CR2 and the
 * error code of each fault it takes and resumes at the address the faulting
 * step named. Every program ends with HLT with interrupts off.
 *
 * Physical layout: code and data from 0, stack below 0x70000, page
 * directories A and B at 0x100000 and 0x101000, the identity l1 table for
 * 0-4 MB at 0x102000, l1 tables TA and TB (for 0x40000000) at 0x103000 and
 * 0x104000, the benchmark's l1 tables from 0x110000.
 */
#define AT(x) ((x) - paging_guest)

#define PD_A 0x100000
#define PD_B 0x101000
#define L1_ID 0x102000
#define TA 0x103000
#define TB 0x104000
#define BENCH_L1 0x110000
#define WINDOW 0x40000000
#define FRAMES 0x500000
#define FRAMES_END 0xC00000
#define SELF 0xFFC00000

#define P 1
#define RW 2
#define US 4
#define PS 0x80
#define PRW (P | RW)
#define PRWU (P | RW | US)

#define CR0_WP 0x10000
#define CR0_PG 0x80000000
#define CR4_PSE 0x10

#define STOP_PORT 0x3F8

	.section .rodata
	.globl paging_guest, paging_guest_end, paging_guest_program
	.globl paging_guest_results, paging_guest_count, paging_guest_arg
	.code32

/* Stores %eax as the next result. */
.macro record
	call record_eax
.endm
.macro record_mem addr
	movl \addr, %eax
	record
.endm
/* Runs one instruction that must fault, then records the error code and
 * CR2 the handler saw (~0 and ~0 when nothing faulted). */
.macro expect_fault insn:vararg
	movl $AT(9f), AT(resume)
	movl $-1, AT(fault_err)
	movl $-1, AT(fault_cr2)
	\insn
9:	record_mem AT(fault_err)
	record_mem AT(fault_cr2)
.endm
/* Tells the test (as the device model) that a step is done: the guest
 * waits until the test answers. */
.macro stop_here code
	movw $STOP_PORT, %dx
	movb $\code, %al
	outb %al, %dx
.endm

paging_guest:
	cli
	lgdt AT(gdt_desc)
	ljmp $0x08, $AT(1f)
1:	movw $0x10, %ax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %ss
	movw %ax, %fs
	movw %ax, %gs
	movl $0x70000, %esp
	lidt AT(idt_desc)
	movl $AT(tss), %eax
	movw %ax, AT(gdt) + 0x28 + 2
	shrl $16, %eax
	movb %al, AT(gdt) + 0x28 + 4
	movw $0x28, %ax
	ltr %ax
	/* Every frame of the window holds its own address. */
	movl $FRAMES, %edi
1:	movl %edi, (%edi)
	addl $0x1000, %edi
	cmpl $FRAMES_END, %edi
	jb 1b
	movl AT(paging_guest_program), %eax
	jmp *AT(programs)(, %eax, 4)

done:
	cli
	hlt
	jmp done

record_eax:
	pushl %ecx
	movl AT(paging_guest_count), %ecx
	movl %eax, AT(paging_guest_results)(, %ecx, 4)
	incl AT(paging_guest_count)
	popl %ecx
	ret

/* Page directory A: 0-4 MB through L1_ID, 4-8 MB and 8-12 MB as 4 MB pages,
 * 0x80000000 as a 4 MB page onto 4 MB, WINDOW through TA; B the same with
 * WINDOW through TB. TA maps WINDOW page i to frame FRAMES + i, TB to
 * FRAMES + 0x100 + i, writable and user. */
build_tables:
	movl $L1_ID, %edi
	xorl %eax, %eax
1:	leal PRWU(%eax), %edx
	movl %edx, (%edi)
	addl $4, %edi
	addl $0x1000, %eax
	cmpl $0x400000, %eax
	jb 1b
	movl $TA, %edi
	movl $FRAMES, %eax
	movl $FRAMES + 0x100000, %ebx
	xorl %ecx, %ecx
1:	leal PRWU(%eax), %edx
	movl %edx, (%edi, %ecx, 4)
	leal PRWU(%ebx), %edx
	movl %edx, TB - TA(%edi, %ecx, 4)
	addl $0x1000, %eax
	addl $0x1000, %ebx
	incl %ecx
	cmpl $1024, %ecx
	jb 1b
	movl $PD_A, %edi
	movl $L1_ID + PRWU, %eax
	movl $0x400000 + PRWU + PS, %ebx
	movl $0x800000 + PRWU + PS, %ecx
	movl %eax, (%edi)
	movl %eax, PD_B - PD_A(%edi)
	movl %ebx, 4(%edi)
	movl %ebx, PD_B - PD_A + 4(%edi)
	movl %ecx, 8(%edi)
	movl %ecx, PD_B - PD_A + 8(%edi)
	movl $0x400000 + PRW + PS, 0x800(%edi)
	movl $TA + PRWU, 0x400(%edi)
	movl $TB + PRWU, PD_B - PD_A + 0x400(%edi)
	ret

/* TA's exceptions: page 1 read-only, 2 supervisor only, 3 not present. */
restrict_entries:
	movl $FRAMES + 0x1000 + (P | US), TA + 4
	movl $FRAMES + 0x2000 + PRW, TA + 8
	movl $0, TA + 12
	ret

paging_on:
	movl %cr4, %eax
	orl $CR4_PSE, %eax
	movl %eax, %cr4
	movl $PD_A, %eax
	movl %eax, %cr3
	movl %cr0, %eax
	orl $CR0_PG | CR0_WP, %eax
	movl %eax, %cr0
	ret

/* --- program 0: mappings, faults, page-table writes, CR3 switches --- */
prog_paging:
	/* Paging off: guest-physical addresses. */
	movl $0x11111111, 0x300000
	record_mem 0x300000
	call build_tables
	call restrict_entries
	call paging_on
	record_mem 0x300000                /* through L1_ID */
	record_mem WINDOW                  /* FRAMES */
	record_mem WINDOW + 0x1000         /* FRAMES + 1, read-only */
	movl $0x22222222, 0x80001234       /* the 4 MB page... */
	record_mem 0x401234                /* ...seen through the other */
	/* Not present: read, then write. */
	expect_fault movl WINDOW + 0x3000, %eax
	expect_fault movl %eax, WINDOW + 0x3004
	/* Read-only: a supervisor write faults with CR0.WP, passes without. */
	expect_fault movl %eax, WINDOW + 0x1008
	movl %cr0, %eax
	andl $~CR0_WP, %eax
	movl %eax, %cr0
	movl $0x33333333, WINDOW + 0x1008
	record_mem FRAMES + 0x1008
	movl %cr0, %eax
	orl $CR0_WP, %eax
	movl %eax, %cr0
	expect_fault movl %eax, WINDOW + 0x1008
	/* One entry written: not present to present. */
	movl $FRAMES + 0x3000 + PRWU, TA + 12
	record_mem WINDOW + 0x3000
	/* Removed, then restored onto another frame, each with INVLPG. */
	movl $0, TA
	invlpg WINDOW
	expect_fault movl WINDOW, %eax
	movl $FRAMES + 0x4000 + PRWU, TA
	invlpg WINDOW
	record_mem WINDOW
	/* An unaligned write across entries 4 and 5: the high half of 4 and
	 * the low half of 5 (whose frame bits are already 0x00A...). */
	movl $0x505000 + PRWU, TA + 16
	movl $0x00A00000, TA + 20
	record_mem WINDOW + 0x4000         /* 0x505000 */
	movl $((0x9000 + PRWU) << 16) | 0x0060, TA + 18
	invlpg WINDOW + 0x4000
	record_mem TA + 16
	record_mem TA + 20
	record_mem WINDOW + 0x4000         /* 0x605000 */
	record_mem WINDOW + 0x5000         /* 0xA09000 */
	/* Two entries in one 8-byte write. */
	movl TA + 24, %eax
	movl TA + 28, %edx
	movl $0x700000 + PRWU, %ebx
	movl $0x701000 + PRWU, %ecx
	lock cmpxchg8b TA + 24
	invlpg WINDOW + 0x6000
	invlpg WINDOW + 0x7000
	record_mem WINDOW + 0x6000
	record_mem WINDOW + 0x7000
	/* Two address spaces: B's table is written while A is current. */
	movl $3, %esi
1:	movl $PD_B, %eax
	movl %eax, %cr3
	record_mem WINDOW + 0x8000         /* FRAMES + 0x108 */
	movl $PD_A, %eax
	movl %eax, %cr3
	record_mem WINDOW + 0x8000         /* FRAMES + 8 */
	decl %esi
	jnz 1b
	movl $0xB00000 + PRWU, TB + 0x20
	movl $PD_B, %eax
	movl %eax, %cr3
	record_mem WINDOW + 0x8000         /* 0xB00000 */
	movl $PD_A, %eax
	movl %eax, %cr3
	/* A directory that maps itself: its l1 view of TA, written. */
	movl $PD_A + PRW, PD_A + 0xFFC
	record_mem SELF + 0x3FF400         /* PDE of WINDOW */
	record_mem SELF + 0x100000 + 0x24  /* TA[9] */
	movl $0xB01000 + PRWU, SELF + 0x100000 + 0x24
	invlpg WINDOW + 0x9000
	record_mem WINDOW + 0x9000         /* 0xB01000 */
	movl $0, PD_A + 0xFFC
	invlpg SELF + 0x3FF000
	invlpg SELF + 0x100000
	expect_fault movl SELF + 0x100000, %eax
	/* The whole of TA at once, then each entry rewritten in turn. */
	movl $TA, %edi
	xorl %eax, %eax
	movl $1024, %ecx
	cld
	rep stosl
	movl $PD_A, %eax
	movl %eax, %cr3
	expect_fault movl WINDOW + 0x2000, %eax
	xorl %ecx, %ecx
	movl $0x800000 + PRWU, %eax
1:	movl %eax, TA(, %ecx, 4)
	addl $0x1000, %eax
	incl %ecx
	cmpl $1024, %ecx
	jb 1b
	movl $PD_A, %eax
	movl %eax, %cr3
	record_mem WINDOW                  /* 0x800000 */
	record_mem WINDOW + 0x1FF000       /* 0x9FF000 */
	record_mem WINDOW + 0x3FF000       /* 0xBFF000 */
	/* User mode: the handler sees U/S in the error code. */
	call restrict_entries
	movl $PD_A, %eax
	movl %eax, %cr3
	movl $AT(2f), AT(kernel_resume)
	pushl $0x23
	pushl $0x6F000
	pushfl
	pushl $0x1B
	pushl $AT(user_steps)
	iret
2:	movw $0x10, %ax
	movw %ax, %ds
	movw %ax, %es
	/* A directory entry turned into a 4 MB page, then back into a table. */
	movl $0x400000 + PRWU + PS, PD_A + 0x400
	movl $PD_A, %eax
	movl %eax, %cr3
	record_mem WINDOW + 0x100000       /* 0x500000 */
	movl $TA + PRWU, PD_A + 0x400
	movl $PD_A, %eax
	movl %eax, %cr3
	record_mem WINDOW + 0x100000       /* 0x900000 */
	/* Paging off and on again. */
	movl %cr0, %eax
	andl $~CR0_PG, %eax
	movl %eax, %cr0
	movl $0x44444444, 0x300000
	record_mem 0x300000
	movl %cr0, %eax
	orl $CR0_PG, %eax
	movl %eax, %cr0
	record_mem WINDOW + 0x100000       /* 0x900000 */
	jmp done

user_steps:
	movw $0x23, %ax
	movw %ax, %ds
	movw %ax, %es
	record_mem WINDOW                  /* user page */
	expect_fault movl WINDOW + 0x2000, %eax
	expect_fault movl %eax, WINDOW + 0x1000
	expect_fault movl WINDOW + 0x3000, %eax
	expect_fault movl %eax, WINDOW + 0x3000
	int $0x80

/* --- program 1: bad page tables --- */
prog_bad:
	call build_tables
	/* WINDOW + 4 MB through an l1 table outside guest RAM; a page
	 * outside guest RAM; a page of the I/O APIC; a table that is its own
	 * l1 and maps itself. */
	movl $0x10000000 + PRWU, PD_A + 0x404
	movl $0x10000000 + PRWU, TA + 0x40
	movl $0xFEC00000 + PRWU, TA + 0x44
	movl $0x105000 + PRWU, PD_A + 0x408
	movl $0x105000 + PRWU, 0x105000
	movl $0x105000 + PRWU, 0x105004
	movl $0x106000, 0x106000
	call paging_on
	expect_fault movl WINDOW + 0x400000, %eax
	record_mem WINDOW + 0x10000        /* the test answers as the device */
	movl $1, WINDOW + 0x11000          /* I/O APIC: select its version */
	record_mem WINDOW + 0x11010
	record_mem WINDOW + 0x800000       /* the table itself */
	movl $0x55555555, WINDOW + 0x801008
	record_mem 0x105008
	movl $0x106000 + PRWU, WINDOW + 0x800004
	invlpg WINDOW + 0x801000
	record_mem WINDOW + 0x801000       /* now 0x106000 */
	jmp done

/* --- program 2: video memory writes, in steps the test observes ---
 * paging_guest_arg: a list of (count, frame indices...) per step, ended
 * by count ~0; each frame index i is written at WINDOW + i pages. */
prog_vram:
	call build_tables
	call paging_on
	movl $AT(paging_guest_arg), %esi
1:	lodsl
	cmpl $-1, %eax
	je done
	movl %eax, %ecx
	jecxz 3f
2:	lodsl
	shll $12, %eax
	movl %esi, WINDOW + 0x10(%eax)
	loop 2b
3:	stop_here 'V'
	jmp 1b

/* --- program 3: benchmark --- paging_guest_arg: pages, switches, batches.
 * Touches `pages` (a multiple of 1024) fresh pages once each, between two
 * stops; then `batches` times switches CR3 between A and B `switches`
 * times, with a stop before each batch and after the last. Both spaces
 * have 64 mapped pages in the window. */
prog_bench:
	call build_tables
	movl AT(paging_guest_arg), %ecx
	shrl $10, %ecx
	movl $BENCH_L1, %edi
	movl $PD_A + 0x800, %ebx
1:	leal PRWU(%edi), %eax              /* the PDEs from 2 GB */
	movl %eax, (%ebx)
	addl $4, %ebx
	pushl %ecx
	movl $1024, %ecx
	movl $FRAMES + PRWU, %eax          /* accessed clear: no prefetch */
2:	movl %eax, (%edi)                  /* onto 1024 frames in turn */
	addl $4, %edi
	addl $0x1000, %eax
	cmpl $FRAMES + 0x400000, %eax
	jb 3f
	subl $0x400000, %eax
3:	loop 2b
	popl %ecx
	loop 1b
	/* 64 mapped pages in each space: entries 64 and up not present. */
	movl $TA + 0x100, %edi
	xorl %eax, %eax
	movl $1024 - 64, %ecx
	rep stosl
	movl $TB + 0x100, %edi
	movl $1024 - 64, %ecx
	rep stosl
	call paging_on
	/* Both spaces' pages are shadowed before timing starts. */
	movl $PD_B, %eax
	movl %eax, %cr3
	call touch_window
	movl $PD_A, %eax
	movl %eax, %cr3
	call touch_window
	stop_here 'F'
	movl AT(paging_guest_arg), %ecx
	movl $0x80000000, %edi
1:	movl (%edi), %eax
	addl $0x1000, %edi
	loop 1b
	stop_here 'f'
	movl AT(paging_guest_arg) + 8, %esi
1:	stop_here 'C'
	movl AT(paging_guest_arg) + 4, %ecx
	movl $PD_A, %eax
	movl $PD_B, %ebx
2:	movl %ebx, %cr3
	xchgl %eax, %ebx
	loop 2b
	decl %esi
	jnz 1b
	stop_here 'C'
	jmp done

touch_window:
	movl $WINDOW, %edi
1:	movl (%edi), %eax
	addl $0x1000, %edi
	cmpl $WINDOW + 0x40000, %edi
	jb 1b
	ret

/* --- the handlers --- */
page_fault:
	pushl %eax
	movl 4(%esp), %eax
	movl %eax, AT(fault_err)
	movl %cr2, %eax
	movl %eax, AT(fault_cr2)
	movl AT(resume), %eax
	movl %eax, 8(%esp)
	popl %eax
	addl $4, %esp
	iret

/* Back to the kernel from user mode. */
syscall:
	movl $0x70000, %esp
	jmp *AT(kernel_resume)

	.balign 4
programs:
	.long AT(prog_paging), AT(prog_bad), AT(prog_vram), AT(prog_bench)
paging_guest_program:
	.long 0
resume:
	.long 0
kernel_resume:
	.long 0
fault_err:
	.long 0
fault_cr2:
	.long 0
paging_guest_count:
	.long 0
paging_guest_results:
	.fill 96, 4, 0
paging_guest_arg:
	.fill 64, 4, 0

	.balign 8
gdt:
	.quad 0
	.quad 0x00CF9A000000FFFF           /* 0x08 kernel code */
	.quad 0x00CF92000000FFFF           /* 0x10 kernel data */
	.quad 0x00CFFA000000FFFF           /* 0x18 user code */
	.quad 0x00CFF2000000FFFF           /* 0x20 user data */
	.quad 0x0000890000000067           /* 0x28 TSS, base filled in */
gdt_desc:
	.word 0x2F
	.long AT(gdt)
idt_desc:
	.word 0x81 * 8 - 1
	.long AT(idt)
tss:
	.long 0, 0x70000, 0x10
	.fill 23, 4, 0
	.balign 8
idt:
	.fill 14, 8, 0
	.word AT(page_fault) & 0xFFFF, 0x08, 0x8E00, AT(page_fault) >> 16
	.fill 0x80 - 15, 8, 0
	.word AT(syscall) & 0xFFFF, 0x08, 0xEE00, AT(syscall) >> 16
paging_guest_end:
