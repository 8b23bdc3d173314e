# Plain Tcl's side of colstore.tcl: the data as lists, the operations with
# lsort, dict and lsearch.
proc load {n} { generateLists $n }

proc run_sort {} {
    global L
    set byS [lsort -indices $L(s)]
    set aByS [lmap i $byS {lindex $L(a) $i}]
    lmap j [lsort -indices -integer $aByS] {lindex $byS $j}
}
proc check_sort {r} { orderSum $r }
proc run_distinct {} {
    global L
    set seen {}
    foreach c $L(c) d $L(d) { dict set seen "$c $d" {} }
    dict keys $seen
}
proc check_distinct {r} { pairSum [concat {*}$r] }
proc setRows {not} {
    global L
    set inU {}
    foreach a $L(ua) s $L(us) { dict set inU $a,$s {} }
    set rows {}
    set i 0
    foreach a $L(a) s $L(s) {
        if {[dict exists $inU $a,$s] != $not} { lappend rows $i }
        incr i
    }
    set rows
}
proc run_intersect {} { setRows 0 }
proc check_intersect {r} { rowsSum $r }
proc run_except {} { setRows 1 }
proc check_except {r} { rowsSum $r }
proc run_group {} {
    set counts {}
    foreach k $::L(k) { dict incr counts $k }
    set counts
}
proc check_group {r} { groupSum $r }
proc run_join {} {
    global L
    set w {}
    foreach k $L(bk) x $L(bw) { dict set w $k $x }
    set n 0
    set sum 0
    foreach k $L(k) {
        if {[dict exists $w $k]} { incr n; incr sum [dict get $w $k] }
    }
    list $n $sum
}
proc check_join {r} { set r }
proc run_filter {} { lsearch -all -exact -integer $::L(k) 4242 }
proc check_filter {r} { lrange [rowsSum $r] 0 1 }
proc run_save {} {
    global L
    set f [open $::saveFile w]
    puts $f $L(k)
    puts $f $L(a)
    puts $f $L(s)
    close $f
}
proc check_save {r} { llength $::L(k) }
