# Derived views and loop: prints the time of a loop reading one column of a
# 1-million-row view against a Tcl foreach over the same values (for bodies
# of one incr, lappend, set or append, which the loop runs directly, and for
# a body of two commands, which it evaluates with traced reads), and of a
# chain of 20 derivations read row by row against the plain view.
# Usage: TCLLIBPATH=build/lib tclsh8.6 bench/derived_loop.tcl ?rows?
package require tavrel

set n [expr {[llength $argv] ? [lindex $argv 0] : 1000000}]
set values {}
for {set i 0} {$i < $n} {incr i} { lappend values [expr {($i * 7919) % 1000}] }
set plain [tavrel data [tavrel mdef {a:I}] [tavrel coerce $values I]]
set idmap [tavrel coerce [tavrel iota $n] I]

proc usec {script} {
    set t [lindex [time {uplevel 1 $script} 1] 0]
    return $t
}

proc loopSum {view} {
    set sum 0
    tavrel loop $view { incr sum $(a) }
    return $sum
}
proc foreachSum {list} {
    set sum 0
    foreach x $list { incr sum $x }
    return $sum
}
# Every cell of column a through its getters, without a script per row.
proc columnText {view} { string length [tavrel get $view * a] }

# 20 levels, each keeping n rows: reverse, slice, take and remap in turn.
proc chain {view n idmap} {
    for {set level 0} {$level < 20} {incr level} {
        switch [expr {$level % 4}] {
            0 { set view [tavrel reverse $view] }
            1 { set view [tavrel slice $view 0 1 $n] }
            2 { set view [tavrel take $view $n] }
            3 { set view [tavrel remap $view $idmap] }
        }
    }
    return $view
}

set tBuild [usec { set derived [chain $plain $n $idmap] }]
if {[loopSum $plain] != [foreachSum $values] || [loopSum $derived] != [foreachSum $values]} {
    error "sums differ"
}
set tLoop [usec { loopSum $plain }]
set tForeach [usec { foreachSum $values }]
set tLoopChain [usec { loopSum $derived }]
set tText [usec { columnText $plain }]
set tTextChain [usec { columnText $derived }]

# Each body form as a loop over the view and as a foreach over the list;
# best of 3.
set forms {
    incr    {incr sum $(a)}           {incr sum $x}
    lappend {lappend r $(a)}          {lappend r $x}
    set     {set r $(a)}              {set r $x}
    append  {append r $(a),}          {append r $x,}
    two     {set y $(a); incr sum $y} {set y $x; incr sum $y}
}
proc best {script} {
    set t 1e12
    for {set i 0} {$i < 3} {incr i} { set t [expr {min($t, [usec [list uplevel 1 $script]])}] }
    return $t
}
set formLines {}
foreach {form loopBody foreachBody} $forms {
    proc loopForm {view} "set sum 0; set r {}; tavrel loop \$view [list $loopBody]; list \$sum \$r"
    proc foreachForm {list} "set sum 0; set r {}; foreach x \$list [list $foreachBody]; list \$sum \$r"
    if {[loopForm $plain] ne [foreachForm $values]} { error "$form: results differ" }
    lappend formLines $form [best { loopForm $plain }] [best { foreachForm $values }]
}

proc ms {us} { format %.1f [expr {$us / 1000.0}] }
proc ratio {a b} { format %.2f [expr {double($a) / $b}] }
puts "rows: $n"
puts "loop reading one column:           [ms $tLoop] ms"
foreach {form tl tf} $formLines {
    puts [format "  body of %-8s loop %7.1f ms  foreach %6.1f ms  (loop/foreach %.2f)" \
              $form: [expr {$tl / 1000.0}] [expr {$tf / 1000.0}] [expr {double($tl) / $tf}]]
}
puts "foreach over a list of the values: [ms $tForeach] ms  (loop/foreach [ratio $tLoop $tForeach])"
puts "building 20 derivations:           [ms $tBuild] ms"
puts "loop over the 20-level chain:      [ms $tLoopChain] ms  (chain/plain [ratio $tLoopChain $tLoop])"
puts "column string, plain view:         [ms $tText] ms"
puts "column string, 20-level chain:     [ms $tTextChain] ms  (chain/plain [ratio $tTextChain $tText])"
