# relalg: relational operators for tavrel pipelines and the global command
# `view` (which stays undefined until the package is required).
if {![package vsatisfies [package provide Tcl] 8.6]} {return}
package ifneeded relalg 4 [list source [file join $dir relalg.tcl]]
