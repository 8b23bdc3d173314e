# Deep chains of derived views: building them and the string form of the
# result.  Each figure is printed for two depths, so a cost that grows with
# the square of the depth shows as a ratio near the square of the depth
# ratio (a linear one as the depth ratio itself).
# Usage: TCLLIBPATH=build/lib tclsh8.6 bench/deep_chains.tcl ?depth? ?sortdepth?
package require tavrel

lassign [concat $argv {100000 10000}] depth sortDepth
set depth [expr {int($depth)}]
set sortDepth [expr {int($sortDepth)}]

proc ms {script} {
    set t [lindex [time {uplevel 1 $script} 1] 0]
    return [expr {$t / 1000.0}]
}

# Alternating concat (one row more) and reverse, n levels.
proc concat_reverse {n} {
    set v [tavrel def n:I {1 2 3}]
    set one [tavrel def n:I {4}]
    for {set i 0} {$i < $n} {incr i} {
        if {$i % 2} { set v [tavrel reverse $v] } else { set v [tavrel concat $v $one] }
    }
    return $v
}

proc chain {op n} {
    set v [tavrel def {n:I s} {3 c 1 a 2 b 1 a}]
    set x [tavrel def x:I {1 2 3 4}]
    for {set i 0} {$i < $n} {incr i} {
        switch $op {
            sort { set v [tavrel sort $v] }
            unique { set v [tavrel unique $v] }
            pair { set v [tavrel pair $v $x] }
        }
    }
    return $v
}

proc line {what small big a b} {
    puts [format "%-40s %7d levels %10.1f ms   %7d levels %10.1f ms   ratio %5.1f (depth ratio %.0f)" \
              $what $small $a $big $b [expr {$b / max($a, 0.01)}] [expr {double($big) / $small}]]
}

foreach n [list [expr {$depth / 5}] $depth] {
    set build($n) [ms { set v [concat_reverse $n] }]
    set str($n) [ms { string length $v }]
    unset v
}
set small [expr {$depth / 5}]
line "concat/reverse chain, build" $small $depth $build($small) $build($depth)
line "concat/reverse chain, string form" $small $depth $str($small) $str($depth)

# Pairs widen the view by a column per level: the columns themselves are
# copied at each level, so the pair chain runs to a fifth of the depth.
foreach op {sort unique pair} {
    set big [expr {$op eq "pair" ? $sortDepth / 5 : $sortDepth}]
    set small [expr {$big / 5}]
    set a [ms { chain $op $small }]
    set b [ms { chain $op $big }]
    line "$op chain, build" $small $big $a $b
}
