/* One loadable segment, readable, writable and executable, at 1 MB: the
   domain builder loads only segments that are executable or writable. */
ENTRY(_start)
PHDRS { image PT_LOAD FLAGS(7); }
SECTIONS
{
    . = 0x100000;
    .text : { *(.text*) } :image
    .data : { *(.data*) *(.rodata*) } :image
    .bss : { *(.bss*) *(COMMON) } :image
    image_end = .;
    /DISCARD/ : { *(.note*) *(.comment*) *(.eh_frame*) }
}
