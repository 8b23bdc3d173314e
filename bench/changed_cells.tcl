# Reading a mutable view with many changed cells: the sum of a view of n
# rows unchanged, as a mutable view with one changed cell, and with `edits`
# cells changed at random rows.  Prints the three times and the ratio of
# the last to the first (target: at most 3).  Then the same view read
# right after an edit (the changes are ordered again), its max, and the
# sum of a Double column, which must add in row order.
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

# One edit before each sum: the order of the changes kept between reads is
# dropped and made again.  The edit alone is timed too.
set te [best { tavrel set $many [expr {int(rand() * $n)}] v 5 }]
set t3 [best { tavrel set $many [expr {int(rand() * $n)}] v 5; tavrel sum $many v }]
puts [format "%-44s %9s ms   (the set alone %s ms)" "set one cell, then sum" $t3 $te]
set t4 [best { tavrel max $plain v }]
set t5 [best { tavrel max $many v }]
puts [format "%-44s %9s ms" "max, unchanged view" $t4]
puts [format "%-44s %9s ms   %.1fx unchanged" "max, mutable view with $edits changed cells" \
          $t5 [expr {$t5 / max($t4, 0.001)}]]

set ds {}
for {set i 0} {$i < $n} {incr i} { lappend ds [expr {$i * 0.5}] }
set plainD [tavrel data [tavrel mdef d:D] [tavrel coerce $ds D]]
set manyD [tavrel set $plainD 0 d 0.25]
for {set i 0} {$i < $edits} {incr i} { tavrel set $manyD [expr {int(rand() * $n)}] d [expr {$i * 0.125}] }
set t6 [best { tavrel sum $plainD d }]
set t7 [best { tavrel sum $manyD d }]
puts [format "%-44s %9s ms" "sum of a Double column, unchanged view" $t6]
puts [format "%-44s %9s ms   %.1fx unchanged" "sum of a Double column, $edits changed cells" \
          $t7 [expr {$t7 / max($t6, 0.001)}]]
