# The standard VGA (with -std-vga): its PCI function, and the kernel's bochs
# driver binding it with a framebuffer console.
# modules: bochs
framebuffer_console 1234:1111 fail
pass "${vga##*/} $id bound by $driver; $(head -n 1 /proc/fb) with a framebuffer console"
