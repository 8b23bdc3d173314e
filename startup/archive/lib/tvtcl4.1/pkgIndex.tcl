# The runtime's own packages: the engine (statically linked), the in-memory
# archive writer, the column-archive mount driver and the wrap and inspect
# tool.  relalg and tblite have folders of their own beside this one;
# columnfile.tcl is sourced directly, without an entry.
package ifneeded tavrel 4.1 [list load {} tavrel]
package ifneeded vfs::wrix 1.8 [list source [file join $dir wrixvfs.tcl]]
package ifneeded vfs::tbcl 1.5 [list source [file join $dir tbclvfs.tcl]]
package ifneeded zorbix::wrap 1.0 [list source [file join $dir wrap.tcl]]
