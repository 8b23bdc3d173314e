# tblite: a compatibility layer of database commands over tavrel.
if {![package vsatisfies [package provide Tcl] 8.6]} {return}
package ifneeded tblite 0.5 [list source [file join $dir tblite.tcl]]
