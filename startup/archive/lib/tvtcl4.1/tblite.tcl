# tblite.tcl -- tblite has its own folder, lib/tblite0.5 (package require
# tblite); this file stays for the scripts that source it by this path.
package require Tcl 8.6
source [file join [file dirname [file dirname [info script]]] tblite0.5 tblite.tcl]
