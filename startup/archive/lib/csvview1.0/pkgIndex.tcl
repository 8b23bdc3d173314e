# csvview: CSV text to views and back, and views as lists of dicts (over
# tcllib's csv module, which the archive carries beside it).
if {![package vsatisfies [package provide Tcl] 8.6]} {return}
package ifneeded csvview 1.0 [list source [file join $dir csvview.tcl]]
