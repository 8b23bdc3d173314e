# Reading a mutable view with many changed cells: the sum of a view of n
# rows unchanged, as a mutable view with one changed cell, and with `edits`
# cells changed at random rows.  Prints the three times and the ratio of
# the last to the first (target: at most 3).
# Usage: TCLLIBPATH=build/lib tclsh8.6 bench/changed_cells.tcl ?rows? ?edits?
package require tavrel

lassign [concat $argv {1000000 100000}] n edits
set n [expr {int($n)}]
set edits [expr {int($edits)}]
expr {srand(20261221)}

# Best of several runs: the machine may be busy with other work.
proc best {script} {
    set t [lindex [time {uplevel 1 $script} 1] 0]
    for {set i 0} {$i < 9} {incr i} {
        set t [expr {min($t, [lindex [time {uplevel 1 $script} 1] 0])}]
    }
    return [format %.2f [expr {$t / 1000.0}]]
}

set vs {}
for {set i 0} {$i < $n} {incr i} { lappend vs $i }
set plain [tavrel data [tavrel mdef v:I] [tavrel coerce $vs I]]
tavrel size $plain
set one [tavrel set $plain 0 v 1]
set many [tavrel set $plain 0 v 1]
lset vs 0 1
for {set i 0} {$i < $edits} {incr i} {
    set r [expr {int(rand() * $n)}]
    lset vs $r $i
    tavrel set $many $r v $i
}
if {[tavrel sum $many v] != [tcl::mathop::+ {*}$vs]} { error "sum of the changed view is wrong" }

set t0 [best { tavrel sum $plain v }]
set t1 [best { tavrel sum $one v }]
set t2 [best { tavrel sum $many v }]
puts "rows $n, changed cells $edits"
puts [format "%-44s %9s ms" "sum, unchanged view" $t0]
puts [format "%-44s %9s ms" "sum, mutable view with 1 changed cell" $t1]
puts [format "%-44s %9s ms   %.1fx unchanged (target 3x)" "sum, mutable view with $edits changed cells" \
          $t2 [expr {$t2 / max($t0, 0.001)}]]
