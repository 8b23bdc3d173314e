# relalg.tcl -- relalg has its own folder, lib/relalg4 (package require
# relalg); this file stays for the scripts that source it by this path.
package require Tcl 8.6
source [file join [file dirname [file dirname [info script]]] relalg4 relalg.tcl]
