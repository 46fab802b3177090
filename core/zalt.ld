/*
 * Layout of the hypervisor image. The output stays relocatable (ld -r), but
 * every allocated section gets a fixed address that lays the image out from 0,
 * so the driver's loader can place it as one block. All code is in .text, so
 * the placeholder site lists hold offsets that are image offsets as they stand.
 */
SECTIONS
{
  .text 0 : {
    *(.text.head)
    *(.text .text.* .init.text .init.text.*)
  }
  .rodata ALIGN(ADDR(.text) + SIZEOF(.text), 64) : {
    *(.rodata .rodata.*)
  }
  __ex_table ALIGN(ADDR(.rodata) + SIZEOF(.rodata), 16) : {
    __start___ex_table = .;
    *(__ex_table)
    __stop___ex_table = .;
  }
  .data ALIGN(ADDR(__ex_table) + SIZEOF(__ex_table), 4096) : {
    *(.data .data.*)
  }
  .init.data ALIGN(ADDR(.data) + SIZEOF(.data), 64) : {
    *(.init.data .init.data.*)
    __initcall_start = .;
    *(.initcall.init)
    __initcall_end = .;
  }
  .data.percpu ALIGN(ADDR(.init.data) + SIZEOF(.init.data), 4096) : {
    __per_cpu_start = .;
    *(.data.percpu)
    __per_cpu_data_end = .;
  }
  .bss ALIGN(ADDR(.data.percpu) + SIZEOF(.data.percpu), 4096) : {
    *(.bss .bss.*)
  }

  /* The image's start and end, as absolute values. */
  _zalt_start = ABSOLUTE(ADDR(.text));
  _zalt_end = ABSOLUTE(ADDR(.bss) + SIZEOF(.bss));

  /* Global constructors are not supported in the image. */
  .init_array 0 : { *(.init_array .init_array.* .ctors .ctors.*) }
  /DISCARD/ : { *(.eh_frame .comment .note.GNU-stack .note.gnu.property) }
}
