# The runtime's own packages: the engine (statically linked) and the
# column-archive mount driver.
package ifneeded tavrel 4.1 [list load {} tavrel]
package ifneeded vfs::tbcl 1.5 [list source [file join $dir tbclvfs.tcl]]
