# Makes the file of colstore.tcl's "opensub" case in a process of its own,
# so that the grouping and the save leave the worker's heap as the other
# cases found it: the same rows as FLAT, ten to a subview row.
# Usage: tclsh8.6 colstore_opensub.tcl FLAT OUT
package require tavrel
lassign $argv flat out
set f [tavrel open $flat]
set n [tavrel size $f]
set g {}
for {set i 0} {$i < $n} {incr i} { lappend g [expr {$i / 10}] }
set v [tavrel data [tavrel mdef {g:I k:I a:I s}] [tavrel coerce $g I] \
    [tavrel getcol $f k] [tavrel getcol $f a] [tavrel getcol $f s]]
tavrel save [tavrel group $v g rows] $out
